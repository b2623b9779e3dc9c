#!/usr/bin/env bash
# check_versions.sh VERSION PACKAGE_DIR: the project version (CMake's) is the one that the
# Debian changelog, the Python package, the .NET assembly and project (the NuGet package's) and
# CHANGELOG.md's newest entry say, and the one the packages in PACKAGE_DIR carry (those
# that have been made).
set -u
version=$1 packages=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
# same WHAT FOUND: FOUND must be the project version.
same() {
    if [[ "$2" == "$version" ]]; then
        echo "ok: $1: $2"
    else
        echo "FAIL: $1 says '$2', the project version is $version"
        failures=$((failures + 1))
    fi
}
cd "$source_dir"
same debian/changelog "$(dpkg-parsechangelog -S Version 2>/dev/null || sed -n '1s/.*(\(.*\)).*/\1/p' debian/changelog)"
same bindings/python/pyproject.toml "$(sed -n 's/^version = "\(.*\)"/\1/p' bindings/python/pyproject.toml)"
same "bindings/python/zorvane_kelmir/__init__.py __version__" \
    "$(sed -n 's/^__version__ = "\(.*\)"/\1/p' bindings/python/zorvane_kelmir/__init__.py)"
same "bindings/dotnet AssemblyVersion" \
    "$(sed -n 's/.*AssemblyVersion("\(.*\)\.0").*/\1/p' bindings/dotnet/ZorvaneKelmir/AssemblyInfo.cs)"
same "bindings/dotnet AssemblyFileVersion" \
    "$(sed -n 's/.*AssemblyFileVersion("\(.*\)\.0").*/\1/p' bindings/dotnet/ZorvaneKelmir/AssemblyInfo.cs)"
same "bindings/dotnet AssemblyInformationalVersion" \
    "$(sed -n 's/.*AssemblyInformationalVersion("\(.*\)").*/\1/p' bindings/dotnet/ZorvaneKelmir/AssemblyInfo.cs)"
same bindings/dotnet/ZorvaneKelmir/ZorvaneKelmir.csproj \
    "$(sed -n 's/.*<Version>\(.*\)<\/Version>.*/\1/p' bindings/dotnet/ZorvaneKelmir/ZorvaneKelmir.csproj)"
same "CHANGELOG.md newest entry" "$(sed -n 's/^## \([0-9][0-9.]*\) .*/\1/p' CHANGELOG.md | head -n 1)"

# The packages made so far.
shopt -s nullglob
for deb in "$packages"/*.deb; do
    same "${deb##*/} Version" "$(dpkg-deb -f "$deb" Version)"
done
for whl in "$packages"/zorvane_kelmir-*.whl; do
    same "${whl##*/} METADATA" "$(unzip -p "$whl" '*.dist-info/METADATA' | sed -n 's/^Version: //p')"
done
for sdist in "$packages"/zorvane_kelmir-*.tar.gz; do
    same "${sdist##*/} PKG-INFO" "$(tar -xzOf "$sdist" --wildcards '*/PKG-INFO' | sed -n 's/^Version: //p' | head -n 1)"
done
for nupkg in "$packages"/*.nupkg "$packages"/*.snupkg; do
    same "${nupkg##*/} nuspec" "$(unzip -p "$nupkg" '*.nuspec' | sed -n 's/.*<version>\(.*\)<\/version>.*/\1/p')"
done
for zip in "$packages"/*.zip; do
    name=${zip##*/}
    same "$name name" "$(sed -n 's/^zorvane-kelmir-\(.*\)-windows-x[0-9]*\.zip$/\1/p' <<<"$name")"
done
exit $((failures > 0))
