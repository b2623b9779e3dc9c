#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
#   scripts/install-deps.sh [GROUP ...]
#     native    the native build, tests, tools and benchmarks (the default)
#     tools     just what the demo needs: a compiler, CMake and CLI11
#     windows   the MinGW-w64 cross compiler (posix threads), Wine and socat
set -euo pipefail

declare -A group=(
  [native]="cmake make g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev python3 binutils"
  [tools]="cmake make g++ libcli11-dev"
  [windows]="cmake make googletest g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 socat"
)

packages=()
for name in "${@:-native}"; do
  if [[ -z "${group[$name]+set}" ]]; then
    echo "install-deps: unknown group '$name' (native, tools, windows)" >&2
    exit 2
  fi
  read -r -a list <<<"${group[$name]}"
  packages+=("${list[@]}")
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
