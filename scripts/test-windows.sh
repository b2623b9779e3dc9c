#!/usr/bin/env bash
# The Windows build, tested under Wine, for one architecture:
#   1. installs what is missing: the MinGW-w64 cross compiler (posix threads), Wine, socat
#      (for x86 also 32-bit Wine, adding the i386 architecture to dpkg);
#   2. makes a private Wine prefix in build/<preset>/wineprefix (a 32-bit one for x86);
#   3. configures and builds the preset (windows for x64, windows-x86 for x86): zorvane.dll
#      and kelmir.dll with their import libraries, the tools and the test executables, all
#      run from build/<preset>/bin;
#   4. runs the test suite under wine through ctest;
#   5. checks both DLLs with objdump -p: the architecture, imports only from KERNEL32.dll
#      and the system C runtime, and an export table of exactly the names in
#      focus/exports.txt and axis/exports.txt, undecorated; and that the tools import
#      nothing beyond those and the two DLLs (zkctl.exe also Winsock with MSWSOCK and the
#      shell, for its panel's server and --open).
#
#   scripts/test-windows.sh [x64|x86] [ctest arguments, for example -R SerialPort]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
began=$(date +%s)

arch=x64
if [[ "${1:-}" == x64 || "${1:-}" == x86 ]]; then
  arch=$1
  shift
fi
if [[ $arch == x64 ]]; then
  preset=windows deps=windows triplet=x86_64-w64-mingw32 pe_format=pei-x86-64
else
  preset=windows-x86 deps=win32 triplet=i686-w64-mingw32 pe_format=pei-i386
fi
build=$root/build/$preset
bin=$build/bin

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
if ! cmake --build --preset "$preset" --parallel "$(nproc)"; then
  echo "=== ${preset}: building again (a test discovery under wine failed) ==="
  cmake --build --preset "$preset" --parallel "$(nproc)"
fi

# --- 4. tests under wine --------------------------------------------------------------
echo "=== ${preset}: tests under wine ==="
rm -rf "$build/tests/support/ptys"   # pty pairs an interrupted run may have left
start=$(date +%s)
tests_rc=0
# A case whose Wine process failed to start or hung is run again, up to three times in
# all; a real failure fails every time.
ctest --preset "$preset" --repeat until-pass:3 "$@" || tests_rc=$?
echo "${preset} suite: $(($(date +%s) - start)) s"
# What Wine cannot show is skipped there with a reason; list them.
awk '/: Skipped$/ { getline reason; next }
     /^\[  SKIPPED \] / && $5 ~ /^\(/ { print "skipped under wine: " $4 ": " reason }' \
  "$build/Testing/Temporary/LastTest.log" 2>/dev/null || true

# --- 5. what the DLLs import and export ----------------------------------------------
objdump=${triplet}-objdump
failures=0

# check_binary <file> <list of export names, or none> [other DLLs it may import]
check_binary() {
  local file=$1 list=$2 dump
  shift 2
  echo "=== ${file##*/}: architecture, imports and exports ==="
  if [[ ! -f "$file" ]]; then
    echo "FAIL: ${file} was not built"
    failures=$((failures + 1))
    return
  fi
  dump=$("$objdump" -p "$file")

  local format
  format=$(sed -n 's/.*file format //p' <<<"$dump" | head -n 1)
  if [[ "$format" != "$pe_format" ]]; then
    echo "FAIL: ${file##*/} is ${format}, expected ${pe_format}"
    failures=$((failures + 1))
  fi

  local imports bad allowed='KERNEL32\.dll|msvcrt\.dll|api-ms-win-crt-[a-z0-9-]+\.dll'
  for other in "$@"; do
    allowed+="|${other//./\\.}"
  done
  imports=$(awk '/DLL Name:/ { print $3 }' <<<"$dump" | sort -u)
  bad=$(grep -v -i -x -E "$allowed" <<<"$imports" || true)
  echo "${format}, imports: $(tr '\n' ' ' <<<"$imports")"
  if [[ -n "$bad" ]]; then
    echo "FAIL: imports beyond KERNEL32.dll, the C runtime${*:+ and $*}: $(tr '\n' ' ' <<<"$bad")"
    failures=$((failures + 1))
  fi

  # The name table, and the number of entries of the address table: an export without a
  # name (by ordinal only) would show as a difference between the two.
  local names addresses expected=""
  names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
               on && /^[ \t]*\[ *[0-9]+\]/ { print $NF; next }
               on { on = 0 }' <<<"$dump" | sort)
  addresses=$(awk '/^\tExport Address Table[ \t]+[0-9a-fA-F]+$/ { print $NF; exit }' <<<"$dump")
  addresses=$((16#${addresses:-0}))
  if [[ "$list" != none ]]; then
    expected=$(grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$list" | sort)
  fi
  if [[ "$names" != "$expected" ]]; then
    echo "FAIL: the export table differs from ${list#"$root"/}:"
    diff <(echo "$expected") <(echo "$names") | sed -n 's/^[<>]/  &/p' || true
    failures=$((failures + 1))
  elif [[ -n "$names" ]] && ((addresses != $(wc -l <<<"$names"))); then
    echo "FAIL: ${addresses} exported addresses for $(wc -l <<<"$names") names"
    failures=$((failures + 1))
  elif [[ -n "$names" ]]; then
    echo "exports: $(wc -l <<<"$names") names, exactly those of ${list#"$root"/}, undecorated"
  else
    echo "exports: none"
  fi
}

check_binary "$bin/zorvane.dll" "$root/focus/exports.txt"
check_binary "$bin/kelmir.dll" "$root/axis/exports.txt"
# The panel serves over Winsock (Asio also takes AcceptEx from MSWSOCK) and opens the
# browser through the shell; zkctl ports asks SetupAPI and the registry for the COM ports.
check_binary "$bin/zkctl.exe" none zorvane.dll kelmir.dll WS2_32.dll MSWSOCK.dll SHELL32.dll SETUPAPI.dll ADVAPI32.dll
check_binary "$bin/zkdev.exe" none
if ((failures > 0)); then
  echo "${preset}: ${failures} binary check(s) failed"
fi
if ((tests_rc != 0)); then
  echo "${preset}: the test suite failed under wine"
fi
if ((failures > 0 || tests_rc != 0)); then
  exit 1
fi
echo "${preset}: all passed in $(($(date +%s) - began)) s"
