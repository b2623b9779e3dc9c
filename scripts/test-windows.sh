#!/usr/bin/env bash
# The Windows build, tested under Wine:
#   1. installs what is missing: the MinGW-w64 cross compiler (posix threads), Wine, socat;
#   2. makes a private Wine prefix in build/windows/wineprefix;
#   3. configures and builds the windows preset: zorvane.dll and kelmir.dll with their
#      import libraries, and the test executables, all run from build/windows/bin;
#   4. runs the test suite under wine through ctest;
#   5. checks both DLLs with objdump -p: imports only from KERNEL32.dll and the system C
#      runtime, and an export table of exactly the names in focus/exports.txt and
#      axis/exports.txt, undecorated.
#
#   scripts/test-windows.sh [ctest arguments, for example -R SerialPort]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/windows
bin=$build/bin

# --- 1. packages ----------------------------------------------------------------------
bash scripts/install-deps.sh tools windows  # tools: the native simulator the Windows tool is tested against

# --- 2. Wine prefix -------------------------------------------------------------------
# The same settings as the windows preset's environment. No Mono or Gecko: nothing here
# needs them, and their installers would ask.
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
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
  wineboot --init </dev/null >>"$build/wineserver.log" 2>&1
else
  wineboot </dev/null >>"$build/wineserver.log" 2>&1
fi

# --- 3. build -------------------------------------------------------------------------
echo "=== windows: configure and build ==="
cmake --preset windows
# Test discovery runs each test program under Wine right after it is linked. Now and then
# a Wine process fails to start or hangs there (Wine's doing, not the program's); the
# failed step removes the program, and building again makes it anew.
if ! cmake --build --preset windows --parallel "$(nproc)"; then
  echo "=== windows: building again (a test discovery under wine failed) ==="
  cmake --build --preset windows --parallel "$(nproc)"
fi

# --- 4. tests under wine --------------------------------------------------------------
echo "=== windows: tests under wine ==="
rm -rf "$build/tests/support/ptys"   # pty pairs an interrupted run may have left
start=$(date +%s)
tests_rc=0
# A case whose Wine process failed to start or hung is run again, up to three times in
# all; a real failure fails every time.
ctest --preset windows --repeat until-pass:3 "$@" || tests_rc=$?
echo "windows suite: $(($(date +%s) - start)) s"
# What Wine cannot show is skipped there with a reason; list them.
awk '/: Skipped$/ { getline reason; next }
     /^\[  SKIPPED \] / && $5 ~ /^\(/ { print "skipped under wine: " $4 ": " reason }' \
  "$build/Testing/Temporary/LastTest.log" 2>/dev/null || true

# --- 5. what the DLLs import and export ----------------------------------------------
objdump=x86_64-w64-mingw32-objdump
failures=0

# check_dll <dll> <list of export names>
check_dll() {
  local dll=$1 list=$2 dump
  echo "=== ${dll##*/}: imports and exports ==="
  if [[ ! -f "$dll" ]]; then
    echo "FAIL: ${dll} was not built"
    failures=$((failures + 1))
    return
  fi
  dump=$("$objdump" -p "$dll")

  local imports bad
  imports=$(awk '/DLL Name:/ { print $3 }' <<<"$dump" | sort -u)
  bad=$(grep -v -i -x -E 'KERNEL32\.dll|msvcrt\.dll|api-ms-win-crt-[a-z0-9-]+\.dll' <<<"$imports" || true)
  echo "imports: $(tr '\n' ' ' <<<"$imports")"
  if [[ -n "$bad" ]]; then
    echo "FAIL: imports beyond KERNEL32.dll and the C runtime: $(tr '\n' ' ' <<<"$bad")"
    failures=$((failures + 1))
  fi

  # The name table, and the number of entries of the address table: an export without a
  # name (by ordinal only) would show as a difference between the two.
  local names addresses expected
  names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
               on && /^[ \t]*\[ *[0-9]+\]/ { print $NF; next }
               on { on = 0 }' <<<"$dump" | sort)
  addresses=$(awk '/^\tExport Address Table[ \t]+[0-9a-fA-F]+$/ { print $NF; exit }' <<<"$dump")
  addresses=$((16#${addresses:-0}))
  expected=$(grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$list" | sort)
  if [[ "$names" != "$expected" ]]; then
    echo "FAIL: the export table differs from ${list#"$root"/}:"
    diff <(echo "$expected") <(echo "$names") | sed -n 's/^[<>]/  &/p' || true
    failures=$((failures + 1))
  elif ((addresses != $(wc -l <<<"$names"))); then
    echo "FAIL: ${addresses} exported addresses for $(wc -l <<<"$names") names"
    failures=$((failures + 1))
  else
    echo "exports: $(wc -l <<<"$names") names, exactly those of ${list#"$root"/}, undecorated"
  fi
}

check_dll "$bin/zorvane.dll" "$root/focus/exports.txt"
check_dll "$bin/kelmir.dll" "$root/axis/exports.txt"
if ((failures > 0)); then
  echo "windows: ${failures} DLL check(s) failed"
fi
if ((tests_rc != 0)); then
  echo "windows: the test suite failed under wine"
fi
if ((failures > 0 || tests_rc != 0)); then
  exit 1
fi
echo "windows: all passed"
