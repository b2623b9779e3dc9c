#!/usr/bin/env bash
# The Windows build, tested under Wine, for one architecture:
#   1. installs what is missing: the MinGW-w64 cross compiler (posix threads), Wine, socat
#      (for x86 also 32-bit Wine, adding the i386 architecture to dpkg);
#   2. makes a private Wine prefix in build/<preset>/wineprefix (a 32-bit one for x86);
#   3. configures and builds the preset (windows for x64, windows-x86 for x86): zorvane.dll
#      and kelmir.dll with their import libraries, the tools and the test executables, all
#      run from build/<preset>/bin;
#   4. runs the test suite under wine through ctest; among its tests the checks of the
#      binaries (cmake/check_pe_binary.cmake with objdump -p): both DLLs of the architecture,
#      importing only from KERNEL32.dll and the system C runtime, with an export table of
#      exactly the names in focus/exports.txt and axis/exports.txt, undecorated; and the
#      tools importing nothing beyond those and the two DLLs (zkctl.exe also Winsock, the
#      shell, SetupAPI and the registry). With ctest arguments that leave them out, they
#      run as well.
#
#   scripts/test-windows.sh [x64|x86] [ctest arguments, for example -R SerialPort]
#   ZK_JOBS=3 scripts/test-windows.sh   3 compile jobs and 3 tests at a time (default: one
#                                       per core)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
root=$PWD
began=$(date +%s)

arch=x64
if [[ "${1:-}" == x64 || "${1:-}" == x86 ]]; then
  arch=$1
  shift
fi
if [[ $arch == x64 ]]; then
  preset=windows deps=windows
else
  preset=windows-x86 deps=win32
fi
build=$root/build/$preset

# --- 1. packages ----------------------------------------------------------------------
bash scripts/install-deps.sh tools "$deps"  # tools: the native simulator the Windows tool is tested against

# --- 2. Wine prefix -------------------------------------------------------------------
# The same settings as the windows preset's environment. No Mono or Gecko: nothing here
# needs them, and their installers would ask.
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# The prefix's own system folders, and the test programs' folder, are all a program needs:
# the DLLs link their runtimes statically. A folder of the MinGW sysroot on WINEPATH would
# put its DLLs ahead of Wine's own.
unset WINEPATH
if [[ $arch == x86 ]]; then
  export WINEARCH=win32
fi
# A prefix is made for the Wine packages installed at the time (a 64-bit prefix made
# before 32-bit Wine was installed lacks its 32-bit half); when they change, it is made
# again.
made_with="$arch $(dpkg-query -W -f='${Package}:${Architecture} ${Version} ' wine wine64 wine32:i386 2>/dev/null || true)"
if [[ -d "$WINEPREFIX" && "$(cat "$WINEPREFIX/.made-with" 2>/dev/null)" != "$made_with" ]]; then
  echo "=== the Wine packages differ from those that made ${WINEPREFIX}: making it again ==="
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
fi
mkdir -p "$WINEPREFIX"

# One persistent Wine server for the whole run, its output in a log of its own: every test
# case is a wine process of its own, and without it each could start (and wait for) a
# server, whose output would also end up in that test's.
wineserver -k 2>/dev/null || true   # a server left over in this private prefix
wineserver -p </dev/null >>"$build/wineserver.log" 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT
# The prefix's background programs (services, device manager, desktop) come up with the
# first wine program and then live as long as the server; wineboot starts them here, with
# their output in the log. Left to the first test program, they would inherit its output
# and hold it open, and test discovery and ctest wait for that output to close.
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "=== initialising the Wine prefix ${WINEPREFIX} ==="
  boot=(wineboot --init)
else
  boot=(wineboot)
fi
if ! "${boot[@]}" </dev/null >>"$build/wineserver.log" 2>&1; then
  tail -n 20 "$build/wineserver.log"
  if [[ $arch == x86 ]]; then
    echo "windows x86: 32-bit Wine cannot start on this machine (${boot[*]} failed; log above and in" \
      "${build}/wineserver.log). It needs the package wine32:i386 and a kernel that runs 32-bit programs." \
      "ZK_SKIP_WIN32=1 leaves the 32-bit run out."
  else
    echo "windows: Wine cannot start on this machine (${boot[*]} failed; log above and in ${build}/wineserver.log)"
  fi
  exit 1
fi
echo "$made_with" >"$WINEPREFIX/.made-with"

# --- 3. build -------------------------------------------------------------------------
echo "=== ${preset}: configure and build ==="
cmake --preset "$preset"
# Test discovery runs each test program under Wine right after it is linked. Now and then
# a Wine process fails to start or hangs there (Wine's doing, not the program's); the
# failed step removes the program, and building again makes it anew.
if ! cmake --build --preset "$preset" --parallel "$jobs"; then
  echo "=== ${preset}: building again (a test discovery under wine failed) ==="
  cmake --build --preset "$preset" --parallel "$jobs"
fi

# --- 4. tests under wine --------------------------------------------------------------
echo "=== ${preset}: tests under wine ==="
rm -rf "$build/tests/support/ptys"   # pty pairs an interrupted run may have left
start=$(date +%s)
tests_rc=0
# A case whose Wine process failed to start or hung is run again, up to three times in
# all; a real failure fails every time.
ctest --preset "$preset" -j "$jobs" --repeat until-pass:3 "$@" || tests_rc=$?
echo "${preset} suite: $(($(date +%s) - start)) s"
# What Wine cannot show is skipped there with a reason; list them.
awk '/: Skipped$/ { getline reason; next }
     /^\[  SKIPPED \] / && $5 ~ /^\(/ { print "skipped under wine: " $4 ": " reason }' \
  "$build/Testing/Temporary/LastTest.log" 2>/dev/null || true

# The binaries' checks run whatever the ctest arguments chose.
binary_checks='^(zorvane_exports|kelmir_exports|zkctl_imports|zkdev_imports)$'
if (($# > 0)); then
  ctest --preset "$preset" -R "$binary_checks" || tests_rc=$?
fi

if ((tests_rc != 0)); then
  echo "${preset}: the test suite failed under wine"
  exit 1
fi
echo "${preset}: all passed in $(($(date +%s) - began)) s"
