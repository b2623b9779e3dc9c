#!/usr/bin/env bash
# jobs_test.sh SOURCE_DIR: every script that builds or runs tests takes its number of jobs
# from ZK_JOBS (one per core without it) and refuses a number that is none. Each script
# runs from a copy of scripts/ in a scratch tree, with cmake, ctest, dpkg-buildpackage,
# git, nproc and the Wine programs replaced by stubs that log their command lines; the
# numbers after --parallel, -j and parallel= in that log are what the script asked for.
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

tree=$work/tree stubs=$work/stubs log=$work/calls.log
mkdir -p "$tree/scripts" "$stubs"
cp "$src"/scripts/*.sh "$tree/scripts/"
grep '^project(zorvane_kelmir VERSION' "$src/CMakeLists.txt" >"$tree/CMakeLists.txt"
# demo.sh runs the zkctl it built.
mkdir -p "$tree/build/demo/tools/zkctl"
printf '#!/bin/sh\nexit 0\n' >"$tree/build/demo/tools/zkctl/zkctl"
chmod +x "$tree/build/demo/tools/zkctl/zkctl"

stub() {
  printf '#!/bin/sh\n%s\n' "$2" >"$stubs/$1"
  chmod +x "$stubs/$1"
}
for tool in cmake ctest wineserver wineboot; do
  stub "$tool" "echo \"$tool \$*\" >>'$log'"
done
# The Debian build leaves a package beside the source folder, as dpkg-buildpackage does.
stub dpkg-buildpackage "echo \"dpkg-buildpackage \$DEB_BUILD_OPTIONS\" >>'$log'; : >../stub_0_all.deb"
stub nproc 'echo 13'
stub git 'exit 1'  # not a checkout: package.sh copies the tree without git

# run SCRIPT ARGS...: the script in the scratch tree, its calls in $log, its output in $work/out.
run() {
  : >"$log"
  rm -rf "$tree/build/packages" "$tree/build/package-deb"
  PATH="$stubs:$PATH" ZK_SKIP_INSTALL=1 bash "$tree/scripts/$1" "${@:2}" >"$work/out" 2>&1
}
# The number of jobs each logged build, test run and package build asked for, one per
# line ("none" for one that named no number: it would take the preset's or its own).
asked() {
  grep -E '^(cmake --build|ctest|dpkg-buildpackage)' "$log" | while read -r call; do
    grep -oE -- '(--parallel |-j |parallel=)[0-9]+' <<<"$call" | grep -oE '[0-9]+$' || echo none
  done
}

scripts=("test.sh debug" "test-windows.sh x64" "demo.sh" "package.sh deb")

# ZK_JOBS as given; without it, nproc's up to 8 (package.sh keeps to 6 unless told).
#  ZK_JOBS  expected: test.sh test-windows.sh demo.sh package.sh
cases=(
  "9        9 9 9 9"
  "1        1 1 1 1"
  "-        8 8 8 6"
)
for row in "${cases[@]}"; do
  read -r jobs expected <<<"$row"
  read -r -a expected <<<"$expected"
  for i in "${!scripts[@]}"; do
    read -r -a command <<<"${scripts[$i]}"
    if [[ $jobs == - ]]; then
      (unset ZK_JOBS; run "${command[@]}") || { fail "${scripts[$i]} without ZK_JOBS failed:"; cat "$work/out"; continue; }
    else
      ZK_JOBS=$jobs run "${command[@]}" || { fail "${scripts[$i]} with ZK_JOBS=$jobs failed:"; cat "$work/out"; continue; }
    fi
    numbers=$(asked | sort -u | tr '\n' ' ')
    if [[ $numbers != "${expected[$i]} " ]]; then
      fail "${scripts[$i]} with ZK_JOBS=$jobs asked for jobs '${numbers}', not '${expected[$i]}'; its calls:"
      cat "$log"
    fi
  done
done

# What is not a number of jobs is refused before anything is built.
for bad in 0 3x -2 ' 4'; do
  for i in "${!scripts[@]}"; do
    read -r -a command <<<"${scripts[$i]}"
    rc=0
    ZK_JOBS=$bad run "${command[@]}" || rc=$?
    if ((rc != 2)) || ! grep -q "ZK_JOBS: '${bad}' is not a number of jobs" "$work/out" || [[ -s $log ]]; then
      fail "${scripts[$i]} with ZK_JOBS='$bad': exit $rc, output and calls:"
      cat "$work/out" "$log"
    fi
  done
done

((failures == 0)) || exit 1
echo "every script took its jobs from ZK_JOBS"
