#!/usr/bin/env bash
# The release packages, made from release builds of the libraries and tools alone (no
# tests), each in a build tree of its own, and collected in build/packages:
#   zorvane-kelmir_<version>_<arch>.deb          libraries, headers, CMake and pkg-config
#                                                files, zkctl, zkdev, docs, LICENSE
#   zorvane-kelmir-<version>-windows-x64.zip     64-bit DLLs (stripped), import libraries,
#   zorvane-kelmir-<version>-windows-x86.zip     .def files, headers, CMake files, tools,
#                                                docs, LICENSE; 32-bit in the x86 zip
#
#   scripts/package.sh [deb] [x64] [x86]        all three when none is named
#
# The packages carry the project version of CMakeLists.txt and nothing from git, so a tree
# with uncommitted changes would not mislabel them: packaging runs there too, and says so.
set -euo pipefail
cd "$(dirname "$0")/.."

kinds=("$@")
((${#kinds[@]} > 0)) || kinds=(deb x64 x86)
deps=(native)
for kind in "${kinds[@]}"; do
  case $kind in
  deb) ;;
  x64) deps+=(windows) ;;
  x86) deps+=(win32) ;;
  *)
    echo "package: unknown package '$kind' (deb, x64, x86)" >&2
    exit 2
    ;;
  esac
done
bash scripts/install-deps.sh "${deps[@]}"

if [[ -n "$(git status --porcelain 2>/dev/null || true)" ]]; then
  echo "package: note: the working tree has uncommitted changes (the version label does not depend on them)"
fi

out=build/packages
mkdir -p "$out"
made=()
for kind in "${kinds[@]}"; do
  case $kind in
  deb) build=build/package-linux toolchain=() ;;
  x64) build=build/package-windows-x64 toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake) ;;
  x86) build=build/package-windows-x86 toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake) ;;
  esac
  echo "=== package ${kind}: ${build} ==="
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZK_BUILD_TESTS=OFF -DZK_BUILD_TOOLS=ON "${toolchain[@]}" >/dev/null
  cmake --build "$build" --parallel "$(nproc)" >/dev/null
  rm -rf "$build/cpack"
  cpack --config "$build/CPackConfig.cmake" -B "$build/cpack" >/dev/null
  for f in "$build"/cpack/*.deb "$build"/cpack/*.zip; do
    [[ -f "$f" ]] || continue
    cp "$f" "$out/"
    made+=("$out/${f##*/}")
  done
done
echo "=== packages in ${out} ==="
(cd "$out" && sha256sum "${made[@]##*/}")
