#!/usr/bin/env bash
# Installs the Debian packages the project needs, then checks that every command the
# scripts and tests call is there.
#   scripts/install-deps.sh [GROUP ...]
#     native    the native build, tests, tools, benchmarks and packages (the default), and
#               the browser test of zkctl panel: Chromium, Node.js with npm, a CJK font;
#               the Debian packages (debhelper, dh-python, lintian), the Python
#               wheels (build, wheel, a venv to test them in, mypy to check the
#               package's types), the zips, and cffi for the test that reads the
#               headers as a C-declaration tool does
#     tools     just what the demo needs: a compiler, CMake, CLI11, nlohmann-json and Boost
#     windows   the 64-bit Windows build: MinGW-w64 (posix threads), Wine and socat
#     win32     the 32-bit Windows build: MinGW-w64 for i686 and 32-bit Wine (adds the
#               i386 architecture to dpkg)
#     fuzz      the libFuzzer build of the fuzz targets: clang and its fuzzer and
#               sanitizer runtimes
#
# Each group has one line per Debian package: the package, then what it must provide,
# each a command that must be on PATH or a file (an absolute path). A package is installed
# when it is missing or when something it provides is missing, so a package that counts as
# installed cannot hide a missing command (Debian's wine64, for one, puts no wine,
# wineserver or wineboot on PATH: the package wine does). After installing, everything is
# checked again, and the run fails naming what is missing and the package that provides it.
#
# ZK_SKIP_INSTALL=1 skips it all, for a machine known to have the packages (scripts/test.sh
# --no-install sets it for the scripts it runs).
set -euo pipefail
if [[ "${ZK_SKIP_INSTALL:-0}" == "1" ]]; then
  exit 0
fi

declare -A group=(
  [tools]="
    cmake                        cmake
    make                         make
    g++                          g++
    libcli11-dev                 /usr/include/CLI/CLI.hpp
    nlohmann-json3-dev           /usr/include/nlohmann/json.hpp
    libboost-dev                 /usr/include/boost/beast.hpp"
  [native]="
    cmake                        cmake ctest cpack
    make                         make
    g++                          g++
    pkgconf                      pkg-config
    python3                      python3
    binutils                     nm objdump readelf
    clang-format                 clang-format
    dpkg-dev                     dpkg-shlibdeps
    libgtest-dev                 /usr/include/gtest/gtest.h
    libgmock-dev                 /usr/include/gmock/gmock.h
    libbenchmark-dev             /usr/include/benchmark/benchmark.h
    libcli11-dev                 /usr/include/CLI/CLI.hpp
    nlohmann-json3-dev           /usr/include/nlohmann/json.hpp
    libboost-dev                 /usr/include/boost/beast.hpp
    python3-setuptools           /usr/lib/python3/dist-packages/setuptools/__init__.py
    python3-pip                  /usr/lib/python3/dist-packages/pip/__init__.py
    python3-wheel                /usr/lib/python3/dist-packages/wheel/__init__.py
    python3-build                /usr/lib/python3/dist-packages/build/__init__.py
    python3-venv                 /usr/share/doc/python3-venv/copyright
    mypy                         mypy
    python3-cffi                 /usr/lib/python3/dist-packages/cffi/__init__.py
    debhelper                    dh dh_makeshlibs
    dh-python                    dh_python3 pybuild
    fakeroot                     fakeroot
    lintian                      lintian
    zip                          zip
    unzip                        unzip
    mono-mcs                     mcs
    mono-runtime                 mono
    chromium                     chromium
    nodejs                       node
    npm                          npm
    fonts-wqy-microhei           /usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
  [windows]="
    cmake                        cmake
    make                         make
    googletest                   /usr/src/googletest/CMakeLists.txt
    g++-mingw-w64-x86-64-posix   x86_64-w64-mingw32-g++-posix
    binutils-mingw-w64-x86-64    x86_64-w64-mingw32-objdump x86_64-w64-mingw32-windres
    wine64                       /usr/lib/wine/wine64
    libwine                      /usr/lib/wine/wineserver
    wine                         wine wineserver wineboot
    socat                        socat
    procps                       pgrep"
  [win32]="
    cmake                        cmake
    make                         make
    googletest                   /usr/src/googletest/CMakeLists.txt
    g++-mingw-w64-i686-posix     i686-w64-mingw32-g++-posix
    binutils-mingw-w64-i686      i686-w64-mingw32-objdump i686-w64-mingw32-windres
    wine32:i386                  /usr/lib/wine/wine
    libwine                      /usr/lib/wine/wineserver
    wine                         wine wineserver wineboot
    socat                        socat
    procps                       pgrep"
  [fuzz]="
    cmake                        cmake
    make                         make
    clang                        clang clang++
    libclang-rt-14-dev           /usr/lib/clang/14/lib/linux/libclang_rt.fuzzer-$(uname -m).a"
)

# present NEED: a command on PATH, or an existing file when NEED is an absolute path.
present() {
  if [[ $1 == /* ]]; then
    [[ -e $1 ]]
  else
    command -v "$1" >/dev/null 2>&1
  fi
}

# A name that an installed package provides counts as installed: a Node.js build that
# brings its own npm provides npm, and Debian's npm package would conflict with it.
provided=" $(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null |
  awk -F'|' '$1 ~ /^ii/ { print $2 }' | tr ',' '\n' | awk '{ print $1 }' | tr '\n' ' ') "
installed() {
  [[ "$provided" == *" $1 "* ]] || dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

needs=()
for name in "${@:-native}"; do
  if [[ -z "${group[$name]+set}" ]]; then
    echo "install-deps: unknown group '$name' (native, tools, windows, win32, fuzz)" >&2
    exit 2
  fi
  # Each line: a package, then what it provides; kept as NEED=PACKAGE pairs.
  while read -r package provides; do
    [[ -n $package ]] || continue
    for what in $provides; do
      needs+=("$what=$package")
    done
  done <<<"${group[$name]}"
done

# Packages to install: missing ones, and those whose command or file is missing.
declare -A chosen=()
for need in "${needs[@]}"; do
  what=${need%%=*} package=${need#*=}
  if ! installed "$package" || ! present "$what"; then
    chosen[$package]=1
  fi
done

if ((${#chosen[@]} > 0)); then
  packages=("${!chosen[@]}")
  echo "installing: ${packages[*]}"
  run=()
  if [[ $(id -u) -ne 0 ]]; then
    if command -v sudo >/dev/null 2>&1; then
      run=(sudo)
    else
      echo "install-deps: these Debian packages are needed: ${packages[*]}" >&2
      echo "install-deps: not root and no sudo here; install them as root:" >&2
      [[ " ${packages[*]} " == *":i386 "* ]] && echo "  dpkg --add-architecture i386" >&2
      echo "  apt-get update && apt-get install --no-install-recommends ${packages[*]}" >&2
      echo "then run this again." >&2
      exit 1
    fi
  fi
  # 32-bit packages need the i386 architecture first.
  if [[ " ${packages[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "adding the i386 architecture to dpkg (for 32-bit Wine)"
    "${run[@]}" dpkg --add-architecture i386
  fi
  "${run[@]}" apt-get update -qq
  # A package already installed but missing a file it provides is installed again.
  again=()
  for p in "${packages[@]}"; do
    installed "$p" && again+=("$p")
  done
  DEBIAN_FRONTEND=noninteractive "${run[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}"
  if ((${#again[@]} > 0)); then
    DEBIAN_FRONTEND=noninteractive "${run[@]}" apt-get install -y -qq --no-install-recommends --reinstall "${again[@]}"
  fi
fi

# Everything the scripts and tests call must now be there.
lacking=0
declare -A told=()
for need in "${needs[@]}"; do
  what=${need%%=*} package=${need#*=}
  if ! present "$what" && [[ -z "${told[$what]+set}" ]]; then
    told[$what]=1
    kind="command"
    [[ $what == /* ]] && kind="file"
    if installed "$package"; then
      echo "install-deps: missing ${kind} ${what}, although its package ${package} is installed" >&2
    else
      echo "install-deps: missing ${kind} ${what}: install the Debian package ${package}" >&2
    fi
    lacking=$((lacking + 1))
  fi
done
if ((lacking > 0)); then
  exit 1
fi
