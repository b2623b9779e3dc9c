#!/usr/bin/env bash
# The release packages, made from release builds of the libraries and tools alone (no
# tests), each in a build tree of its own, and collected in build/packages:
#   deb    the Debian packages, built by dpkg-buildpackage from debian/ on a copy of the
#          tree: libzorvane0, libkelmir0, libzorvane-dev, libkelmir-dev,
#          zorvane-kelmir-tools, python3-zorvane-kelmir, the transitional zorvane-kelmir
#          and the -dbgsym packages with the debug information of the libraries and the
#          tools (<name>_<version>_<arch>.deb)
#   wheel  the Python wheels carrying the libraries, one per platform:
#          zorvane_kelmir-<version>-py3-none-{manylinux_2_24_x86_64,win_amd64,win32}.whl
#          (the oldest manylinux policy the libraries fit), and the sdist
#          zorvane_kelmir-<version>.tar.gz (with the generated tables, no libraries)
#   nuget  ZorvaneKelmir.<version>.nupkg, packed by the .NET SDK (dotnet pack; skipped,
#          saying so, without it), and its symbols package ZorvaneKelmir.<version>.snupkg
#          (the assemblies' PDBs): the assemblies (lib/netstandard2.0, lib/net45), the
#          native libraries under runtimes/{win-x64,win-x86,linux-x64}/native, and
#          build/net45 and buildTransitive/net45 targets that copy them for .NET Framework
#   x64    zorvane-kelmir-<version>-windows-x64.zip: DLLs (stripped, their debug
#          information in bin/<dll>.debug, named by a .gnu_debuglink), import libraries,
#   x86    .def files, headers, CMake packages, tools, the Python wheel and the .NET
#          assembly, examples, docs; 32-bit in the x86 zip
#
#   scripts/package.sh [deb] [wheel] [nuget] [x64] [x86]     all of them when none is named
#
# One line per step, with its time; a step that fails shows its log. The packages carry
# the project version of CMakeLists.txt and nothing from git, so a tree with uncommitted
# changes would not mislabel them: packaging runs there too, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

kinds=("$@")
((${#kinds[@]} > 0)) || kinds=(deb wheel nuget x64 x86)
deps=(native)
for kind in "${kinds[@]}"; do
  case $kind in
  deb) ;;
  wheel | nuget) deps+=(windows win32) ;;
  x64) deps+=(windows) ;;
  x86) deps+=(win32) ;;
  *)
    echo "package: unknown package '$kind' (deb, wheel, nuget, x64, x86)" >&2
    exit 2
    ;;
  esac
done
bash scripts/install-deps.sh "${deps[@]}"

if [[ -n "$(git status --porcelain 2>/dev/null || true)" ]]; then
  echo "package: note: the working tree has uncommitted changes (the version label does not depend on them)"
fi

version=$(sed -n 's/^project(zorvane_kelmir VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }
out=$root/build/packages
logs=$root/build/package-logs
mkdir -p "$out" "$logs"
source scripts/jobs.sh
[[ -n "${ZK_JOBS:-}" ]] || ((jobs <= 6)) || jobs=6  # unless told, at most 6

# Where the bindings' files are taken from. A file the build generates for a binding is
# looked for in the Linux build tree first (build/package-linux/bindings/...), then in the
# sources.
binding_build=$root/build/package-linux/bindings

# step NAME COMMAND...: runs one step, its output in $logs/NAME.log; prints the step and
# its time on one line, and the log when it fails.
step() {
  local name=$1 start=$SECONDS
  shift
  printf 'package: %-28s ' "$name"
  # A subshell outside any condition, so that the step stops at its first failing command.
  set +e
  (
    set -e
    "$@"
  ) >"$logs/$name.log" 2>&1
  local rc=$?
  set -e
  if ((rc == 0)); then
    printf 'done in %3d s\n' $((SECONDS - start))
  else
    printf 'FAILED after %d s (%s)\n' $((SECONDS - start)) "$logs/$name.log"
    tail -n 60 "$logs/$name.log" | sed 's/^/    /'
    exit 1
  fi
}

# --- native builds: staged installs that the wheels, the NuGet package and the zips take --
# natives PLATFORM: build/package-PLATFORM/stage, stripped (linux: the libraries alone;
# windows-x64, windows-x86: libraries and tools).
declare -A built=()
natives() {
  local platform=$1 build=$root/build/package-$1 args=()
  [[ -z "${built[$platform]+set}" ]] || return 0
  case $platform in
  linux) args=(-DZK_BUILD_TOOLS=ON) ;; # with the tools: the bindings' tables come from their build
  windows-x64) args=(-DZK_BUILD_TOOLS=ON -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake") ;;
  windows-x86) args=(-DZK_BUILD_TOOLS=ON -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake") ;;
  esac
  # The Windows builds keep their debug information (-g leaves the code as it is): the
  # zips' DLLs are stripped, with it in separate files beside them.
  [[ $platform == linux ]] || args+=("-DCMAKE_C_FLAGS_RELEASE=-O3 -DNDEBUG -g" "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g")
  build_natives() {
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZK_BUILD_TESTS=OFF "${args[@]}" &&
      cmake --build "$build" --parallel "$jobs" &&
      rm -rf "$build/stage" &&
      cmake --install "$build" --prefix "$build/stage" --strip
  }
  step "build-$platform" build_natives
  built[$platform]=1
}
stage_of() { echo "$root/build/package-$1/stage"; }
# The shared libraries of a staged platform, as the bindings load them.
native_libs() {
  local stage
  stage=$(stage_of "$1")
  case $1 in
  linux)
    for lib in zorvane kelmir; do
      echo "$(readlink -f "$stage/lib/lib$lib.so")=lib$lib.so"
    done
    ;;
  *) for lib in zorvane kelmir; do echo "$stage/bin/$lib.dll=$lib.dll"; done ;;
  esac
}

# --- Debian packages ----------------------------------------------------------------------
make_debs() {
  local work=$root/build/package-deb src
  src=$work/zorvane-kelmir-$version
  rm -rf "$work"
  mkdir -p "$src"
  # The tree as it is (committed or not), without build trees or anything git ignores; or,
  # outside a git checkout, everything but build/.
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | grep -z -v '^build/' |
      (while IFS= read -r -d '' f; do [[ -e "$f" ]] && printf '%s\0' "$f"; done) |
      xargs -0 cp --parents -t "$src"
  else
    tar -c --exclude=./build . | tar -x -C "$src"
  fi
  (cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc)
  rm -f "$out"/*.deb
  cp "$work"/*.deb "$out/"
}

# --- Python wheels and the sdist -------------------------------------------------------------
# python_tree DIR: the binding as it is distributed, with its generated tables and the
# project's LICENSE, without tests or build leftovers.
python_tree() {
  local dir=$1
  cp -r "$root/bindings/python" "$dir"
  rm -rf "$dir/tests" "$dir/build" "$dir"/*.egg-info "$dir/dist"
  find "$dir" -name __pycache__ -prune -exec rm -rf {} +
  cp "$binding_build/python/zorvane_kelmir/_tables.py" "$dir/zorvane_kelmir/"
  cp "$root/LICENSE" "$dir/LICENSE"
}
# wheel PLATFORM TAG: the binding with the platform's libraries in its package folder. The
# Linux tag is the oldest manylinux policy that the libraries' symbol versions fit.
make_wheel() {
  local platform=$1 tag=$2 work=$root/build/package-wheel-$2
  rm -rf "$work"
  mkdir -p "$work"
  python_tree "$work/src"
  local pair
  while read -r pair; do
    cp "${pair%%=*}" "$work/src/zorvane_kelmir/${pair#*=}"
  done < <(native_libs "$platform")
  if [[ $tag == manylinux ]]; then
    tag=$(/usr/bin/python3 "$root/scripts/manylinux.py" "$work"/src/zorvane_kelmir/lib*.so)
    echo "the libraries fit $tag"
  fi
  # Debian's interpreter with Debian's setuptools and wheel: nothing from an index.
  (cd "$work/src" && /usr/bin/python3 -m build --wheel --no-isolation --outdir "$work/dist" \
    "-C--build-option=--plat-name=$tag")
  local whl=$work/dist/zorvane_kelmir-$version-py3-none-$tag.whl
  [[ -f "$whl" ]] || { echo "no $whl:"; ls "$work/dist"; return 1; }
  case $tag in
  manylinux*) rm -f "$out"/zorvane_kelmir-*-py3-none-{manylinux,linux}*.whl ;;
  *) rm -f "$out"/zorvane_kelmir-*-py3-none-"$tag".whl ;;
  esac
  cp "$whl" "$out/"
}
# The sdist: the package with its generated tables, no libraries; built into a pure wheel
# that uses the system's libraries.
make_sdist() {
  local work=$root/build/package-sdist
  rm -rf "$work"
  mkdir -p "$work"
  python_tree "$work/src"
  (cd "$work/src" && /usr/bin/python3 -m build --sdist --no-isolation --outdir "$work/dist")
  local sdist=$work/dist/zorvane_kelmir-$version.tar.gz
  [[ -f "$sdist" ]] || { echo "no $sdist:"; ls "$work/dist"; return 1; }
  rm -f "$out"/zorvane_kelmir-*.tar.gz
  cp "$sdist" "$out/"
}
wheels() {
  natives linux
  step wheel-manylinux make_wheel linux manylinux
  step sdist make_sdist
  natives windows-x64
  step wheel-win_amd64 make_wheel windows-x64 win_amd64
  natives windows-x86
  step wheel-win32 make_wheel windows-x86 win32
}

# --- the .NET assembly and the NuGet package -----------------------------------------------
dotnet_dll=$root/build/package-dotnet/ZorvaneKelmir.dll
# The binding's C# files, one a line: those the build tree generates, and the source ones
# that no generated file of the same name stands in for.
dotnet_sources() {
  local f generated=$binding_build/dotnet
  for f in "$generated"/*.cs; do
    [[ -f "$f" ]] && echo "$f"
  done
  for f in "$root"/bindings/dotnet/ZorvaneKelmir/*.cs; do
    [[ -f "$generated/${f##*/}" ]] || echo "$f"
  done
}
make_assembly() {
  local sources=()
  mapfile -t sources < <(dotnet_sources)
  mkdir -p "${dotnet_dll%/*}"
  # Mono's 4.5 profile (its default): the assembly references mscorlib 4.0, as .NET
  # Framework 4.5 does.
  mcs -nologo -target:library -optimize+ -warnaserror+ -nowarn:1591 \
    -doc:"${dotnet_dll%.dll}.xml" -out:"$dotnet_dll" "${sources[@]}"
}
assembly() {
  [[ -z "${built[assembly]+set}" ]] || return 0
  natives linux # the generated tables
  step dotnet-assembly make_assembly
  built[assembly]=1
}
# The package, built and packed by the .NET SDK from the binding's project, with the
# generated tables and the staged native libraries; restores take NETStandard.Library and
# the .NET Framework 4.5 reference assemblies from the configured NuGet source. Without the
# SDK the step says so and the other packages are made all the same. (TablesDir ends in a
# slash: the dotnet command misreads a -p value that ends in "/dotnet".)
make_nupkg() {
  local work=$root/build/package-nuget pair
  rm -rf "$work"
  for pair in linux:linux-x64 windows-x64:win-x64 windows-x86:win-x86; do
    mkdir -p "$work/runtimes/${pair#*:}/native"
    while read -r lib; do
      cp "${lib%%=*}" "$work/runtimes/${pair#*:}/native/${lib#*=}"
    done < <(native_libs "${pair%%:*}")
  done
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet pack "$root/bindings/dotnet/ZorvaneKelmir/ZorvaneKelmir.csproj" -c Release --nologo \
    --artifacts-path "$work/artifacts" -o "$work/out" \
    -p:TablesDir="$binding_build/dotnet/" -p:NativeDir="$work/runtimes"
  local nupkg=$work/out/ZorvaneKelmir.$version.nupkg snupkg=$work/out/ZorvaneKelmir.$version.snupkg
  [[ -f "$nupkg" && -f "$snupkg" ]] || { echo "no $nupkg or no $snupkg:"; ls "$work/out"; return 1; }
  rm -f "$out"/ZorvaneKelmir.*.nupkg "$out"/ZorvaneKelmir.*.snupkg
  cp "$nupkg" "$snupkg" "$out/"
}
nuget() {
  if ! command -v dotnet >/dev/null; then
    printf 'package: %-28s skipped: it needs the .NET SDK (dotnet), which is not on PATH\n' nuget
    return 0
  fi
  natives linux
  natives windows-x64
  natives windows-x86
  step nuget make_nupkg
}

# --- Windows zips: cpack's zip of the install tree, with the wheel and the assembly added --
make_zip() {
  local arch=$1 tag=$2 build=$root/build/package-windows-$1 name
  name=zorvane-kelmir-$version-windows-$arch
  rm -rf "$build/cpack" "$build/extra"
  cpack --config "$build/CPackConfig.cmake" -B "$build/cpack"
  mkdir -p "$build/extra/$name/bindings/python" "$build/extra/$name/bindings/dotnet"
  cp "$out/zorvane_kelmir-$version-py3-none-$tag.whl" "$build/extra/$name/bindings/python/"
  cp "$dotnet_dll" "${dotnet_dll%.dll}.xml" "$build/extra/$name/bindings/dotnet/"
  # The binding's project as in the source tree, so that `dotnet pack` works there: its
  # sources and tables, targets/, the README above it, runtimes/ with this zip's DLLs (the
  # LICENSE is the zip's own, three folders up).
  local source=$build/extra/$name/bindings/dotnet/source
  mkdir -p "$source/targets" "$source/runtimes/win-$arch/native"
  dotnet_sources | xargs -d '\n' cp -t "$source/"
  cp "$root/bindings/dotnet/ZorvaneKelmir/ZorvaneKelmir.csproj" "$source/"
  cp "$root/bindings/dotnet/ZorvaneKelmir/targets/ZorvaneKelmir.targets" "$source/targets/"
  cp "$root/bindings/dotnet/README.md" "$build/extra/$name/bindings/dotnet/"
  # The DLLs' debug information in bin/<dll>.debug, and the stripped DLLs, as cpack made
  # them, with a .gnu_debuglink naming it (where gdb looks for it: beside the DLL).
  local objcopy lib
  local -A folder=([zorvane]=focus [kelmir]=axis)
  objcopy=$(sed -n 's/^CMAKE_OBJCOPY:FILEPATH=//p' "$build/CMakeCache.txt")
  mkdir -p "$build/extra/$name/bin"
  for lib in zorvane kelmir; do
    "$objcopy" --only-keep-debug "$build/${folder[$lib]}/$lib.dll" "$build/extra/$name/bin/$lib.dll.debug"
    unzip -p "$build/cpack/$name.zip" "$name/bin/$lib.dll" >"$build/extra/$name/bin/$lib.dll"
    (cd "$build/extra/$name/bin" && "$objcopy" --add-gnu-debuglink="$lib.dll.debug" "$lib.dll")
    cp "$build/extra/$name/bin/$lib.dll" "$source/runtimes/win-$arch/native/"
  done
  cp "$build/cpack/$name.zip" "$build/$name.zip"
  (cd "$build/extra" && zip -q -r "$build/$name.zip" "$name")
  rm -f "$out"/zorvane-kelmir-*-windows-"$arch".zip
  mv "$build/$name.zip" "$out/"
}
zip_of() {
  local arch=$1 tag=$2
  natives linux # the bindings' generated tables
  natives "windows-$arch"
  [[ -n "${built[wheel-$tag]+set}" ]] || step "wheel-$tag" make_wheel "windows-$arch" "$tag"
  built[wheel-$tag]=1
  assembly
  step "zip-$arch" make_zip "$arch" "$tag"
}

total=$SECONDS
for kind in "${kinds[@]}"; do
  case $kind in
  deb) step deb make_debs ;;
  wheel)
    wheels
    built[wheel-win_amd64]=1 built[wheel-win32]=1
    ;;
  nuget) nuget ;;
  x64) zip_of x64 win_amd64 ;;
  x86) zip_of x86 win32 ;;
  esac
done
echo "package: all done in $((SECONDS - total)) s; in ${out#"$root"/}:"
(cd "$out" && shopt -s nullglob && printf '    %s\n' *.deb *.whl *.tar.gz *.nupkg *.snupkg *.zip)
