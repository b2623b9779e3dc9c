#!/usr/bin/env bash
# check_packages.sh CHECK PACKAGE_DIR VERSION WORK_DIR [ZKDEV ZKCTL]
#
# The release packages that scripts/package.sh puts in PACKAGE_DIR (build/packages), used
# as their users use them:
#   lintian  every .deb passes lintian with no error and no warning;
#   wheel    each wheel carries the libraries of its platform; the Linux one, installed
#            with pip --no-index into a plain venv, drives the simulators (ZKDEV) with no
#            environment variable set and loads the library it carries;
#   nuget    the .nupkg's layout and manifest; its assembly, with its Linux library, runs
#            the .NET binding's checks under Mono against the simulators (ZKDEV, ZKCTL);
#   zip      the Windows zips carry the wheel and the assembly of their architecture.
# Exit status 77 (skipped, with the reason) when the packages are not there.
set -u
check=$1 packages=$(cd "$2" 2>/dev/null && pwd || echo "$2") version=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

rm -rf "$work"
mkdir -p "$work"
. "$here/consume_common.sh"

# skip REASON: the test is skipped; the reason goes to the test log.
skip() {
    echo "skipped: $*"
    exit 77
}
finish() {
    if ((failures > 0)); then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "$check: all passed"
    exit 0
}
need() {
    [[ -f "$packages/$1" ]] || skip "no $1 in $packages: run scripts/package.sh ${2:-}"
}

case $check in
lintian)
    arch=$(dpkg --print-architecture)
    for p in libzorvane0 libkelmir0 libzorvane-dev libkelmir-dev zorvane-kelmir-tools; do
        need "${p}_${version}_${arch}.deb" deb
    done
    need "python3-zorvane-kelmir_${version}_all.deb" deb
    debs=("$packages"/*_"${version}"_{"$arch",all}.deb)
    # Informational tags are shown; an error or a warning fails.
    if lintian --info --display-info --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1; then
        ok "lintian: no error, no warning in ${#debs[@]} packages"
        grep -E '^[IP]: ' "$work/lintian.log" | sed 's/^/    /'
    else
        fail "lintian:"
        grep -v 'root privileges' "$work/lintian.log" | sed 's/^/    /'
    fi
    finish
    ;;
wheel)
    zkdev=$5
    for tag in linux_x86_64 win_amd64 win32; do need "zorvane_kelmir-$version-py3-none-$tag.whl" wheel; done
    # What each wheel carries: its platform's two libraries, of the right machine.
    for pair in linux_x86_64:libzorvane.so:libkelmir.so:ELF64 win_amd64:zorvane.dll:kelmir.dll:pei-x86-64 \
        win32:zorvane.dll:kelmir.dll:pei-i386; do
        IFS=: read -r tag a b format <<<"$pair"
        whl=$packages/zorvane_kelmir-$version-py3-none-$tag.whl
        mkdir -p "$work/$tag"
        (cd "$work/$tag" && unzip -q "$whl")
        grep -q -x "Tag: py3-none-$tag" "$work/$tag/zorvane_kelmir-$version.dist-info/WHEEL" ||
            fail "$tag wheel: WHEEL says $(grep Tag: "$work/$tag/zorvane_kelmir-$version.dist-info/WHEEL")"
        grep -q -x "Version: $version" "$work/$tag/zorvane_kelmir-$version.dist-info/METADATA" ||
            fail "$tag wheel: METADATA version is not $version"
        for lib in "$a" "$b"; do
            f=$work/$tag/zorvane_kelmir/$lib
            if [[ ! -f "$f" ]]; then
                fail "$tag wheel carries no zorvane_kelmir/$lib"
            elif [[ $format == ELF64 ]]; then
                readelf -h "$f" | grep -q 'Class:.*ELF64' && readelf -h "$f" | grep -q 'X86-64' &&
                    ok "$tag wheel: $lib, x86-64 ELF" || fail "$tag wheel: $lib is not an x86-64 ELF"
            else
                got=$(objdump -f "$f" 2>/dev/null | sed -n 's/.*file format //p')
                [[ -z "$got" ]] && got=$(x86_64-w64-mingw32-objdump -f "$f" 2>/dev/null | sed -n 's/.*file format //p')
                [[ "$got" == "$format" ]] && ok "$tag wheel: $lib, $format" || fail "$tag wheel: $lib is '$got', expected $format"
            fi
        done
    done

    # The Linux wheel in a plain venv: no system site packages, no index, no ZK_LIB_DIR.
    whl=$packages/zorvane_kelmir-$version-py3-none-linux_x86_64.whl
    if ! quiet "$work/venv.log" /usr/bin/python3 -m venv "$work/venv"; then
        fail "python3 -m venv"
        finish
    fi
    if quiet "$work/pip.log" env -i PATH=/usr/bin:/bin HOME="$work" "$work/venv/bin/python" -m pip install \
        --no-index --disable-pip-version-check --quiet "$whl"; then
        ok "pip install --no-index ${whl##*/} in a fresh venv"
    else
        fail "pip install --no-index ${whl##*/} in a fresh venv"
        finish
    fi
    start_simulators "$zkdev"
    # The example host, away from the source tree so that only the installed package serves.
    cp "$source_dir/examples/python/host.py" "$work/host.py"
    clean_env=(env -i PATH=/usr/bin:/bin HOME="$work")
    if "${clean_env[@]}" "$work/venv/bin/python" "$work/host.py" "$work/focus" "$work/axis" >"$work/host.log" 2>&1; then
        ok "examples/python/host.py drove the simulators from the venv"
    else
        fail "examples/python/host.py in the venv:"
        sed 's/^/    /' "$work/host.log"
    fi
    site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
    got=$("${clean_env[@]}" "$work/venv/bin/python" -c '
import zorvane_kelmir as zk
from zorvane_kelmir import _library
with zk.Focus("'"$work/focus"'") as focus:
    focus.laser_on(50)
    focus.laser_off()
print(_library.load("zorvane")._name)
print(_library.load("kelmir")._name)
print(zk.__version__)' 2>&1)
    expected="$site/zorvane_kelmir/libzorvane.so"$'\n'"$site/zorvane_kelmir/libkelmir.so"$'\n'"$version"
    [[ "$got" == "$expected" ]] && ok "the venv's package loads the libraries it carries, version $version" ||
        fail "the venv's package printed: $got (expected: $expected)"
    finish
    ;;
nuget)
    zkdev=$5 zkctl=$6
    nupkg=ZorvaneKelmir.$version.nupkg
    need "$nupkg" nuget
    listing=$(unzip -Z1 "$packages/$nupkg" | sort)
    expected=$(sort <<EOF
LICENSE.txt
README.md
ZorvaneKelmir.nuspec
[Content_Types].xml
_rels/.rels
lib/net45/ZorvaneKelmir.dll
lib/net45/ZorvaneKelmir.xml
runtimes/linux-x64/native/libkelmir.so
runtimes/linux-x64/native/libzorvane.so
runtimes/win-x64/native/kelmir.dll
runtimes/win-x64/native/zorvane.dll
runtimes/win-x86/native/kelmir.dll
runtimes/win-x86/native/zorvane.dll
EOF
    )
    got=$(grep -v '^package/services/metadata/core-properties/[0-9a-f]*\.psmdcp$' <<<"$listing")
    if [[ "$got" == "$expected" ]] && grep -q '^package/services/metadata/core-properties/' <<<"$listing"; then
        ok "$nupkg holds the manifest, the OPC parts, lib/net45 and runtimes/{linux-x64,win-x64,win-x86}/native"
    else
        fail "$nupkg listing differs:"
        diff <(echo "$expected") <(echo "$got") | sed -n 's/^[<>]/    &/p'
    fi
    mkdir -p "$work/pkg"
    (cd "$work/pkg" && unzip -q "$packages/$nupkg")
    grep -q "<version>$version</version>" "$work/pkg/ZorvaneKelmir.nuspec" && ok "nuspec version $version" ||
        fail "nuspec version is not $version"
    grep -q 'Target="/ZorvaneKelmir.nuspec"' "$work/pkg/_rels/.rels" || fail "_rels/.rels does not name the manifest"
    for pair in win-x64:pei-x86-64 win-x86:pei-i386; do
        for lib in zorvane kelmir; do
            got=$(x86_64-w64-mingw32-objdump -f "$work/pkg/runtimes/${pair%%:*}/native/$lib.dll" 2>/dev/null | sed -n 's/.*file format //p')
            [[ "$got" == "${pair#*:}" ]] || fail "runtimes/${pair%%:*}/native/$lib.dll is '$got', expected ${pair#*:}"
        done
    done
    # The binding's checks, built against the package's assembly and run next to a copy of
    # it, with the package's Linux libraries.
    mkdir -p "$work/run"
    cp "$work/pkg/lib/net45/ZorvaneKelmir.dll" "$work/run/"
    if quiet "$work/mcs.log" mcs -nologo -warnaserror+ -r:"$work/run/ZorvaneKelmir.dll" -out:"$work/run/test.exe" \
        "$source_dir/bindings/dotnet/tests/BindingTest.cs"; then
        if LD_LIBRARY_PATH="$work/pkg/runtimes/linux-x64/native" mono "$work/run/test.exe" "$zkdev" "$zkctl" "$version" \
            >"$work/mono.log" 2>&1; then
            ok "the package's assembly and Linux libraries pass the binding's checks under Mono: $(tail -n 1 "$work/mono.log")"
        else
            fail "the binding's checks under Mono with the package's assembly:"
            tail -n 40 "$work/mono.log" | sed 's/^/    /'
        fi
    else
        fail "BindingTest.cs did not build against the package's assembly"
    fi
    finish
    ;;
zip)
    # What scripts/package.sh adds to cpack's zip (whose own listing consume_windows.sh
    # checks): the wheel and the .NET assembly of the zip's architecture, and the examples.
    for pair in x64:win_amd64 x86:win32; do
        name=zorvane-kelmir-$version-windows-${pair%%:*}
        need "$name.zip" "${pair%%:*}"
        listing=$(unzip -Z1 "$packages/$name.zip")
        for f in bindings/python/zorvane_kelmir-$version-py3-none-${pair#*:}.whl bindings/dotnet/ZorvaneKelmir.dll \
            bindings/dotnet/source/Native.cs bindings/dotnet/source/ZorvaneKelmir.csproj README.md CHANGELOG.md \
            bin/zorvane.dll lib/zorvane.def lib/cmake/Zorvane/ZorvaneConfig.cmake doc/panel.png doc/hosts.md \
            examples/c/host.c examples/cpp/host.cpp examples/csharp/Host.cs examples/python/host.py; do
            grep -q -x -F "$name/$f" <<<"$listing" || fail "$name.zip has no $f"
        done
        n=$(grep -c '\.whl$' <<<"$listing")
        ((n == 1)) || fail "$name.zip holds $n wheels, expected 1"
        ((failures > 0)) || ok "$name.zip holds the ${pair#*:} wheel, the .NET assembly, examples and docs"
    done
    finish
    ;;
*)
    echo "usage: $0 lintian|wheel|nuget|zip PACKAGE_DIR VERSION WORK_DIR [ZKDEV ZKCTL]" >&2
    exit 2
    ;;
esac
