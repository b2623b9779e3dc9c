#!/usr/bin/env bash
# The test suites: installs what is missing, then builds and tests the debug and release
# configurations natively, then again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and the Windows build under Wine.
# Before the release suite, scripts/package.sh makes the release packages, which that
# suite's package tests check (without the Windows part: the Debian packages only).
#   scripts/test.sh                     every suite
#   scripts/test.sh debug tsan          the named suites only, in the usual order; the
#                                       suites: debug packages release asan tsan windows windows-x86
#   scripts/test.sh --no-install ...    without the package step (ZK_SKIP_INSTALL=1 alike),
#                                       for a machine known to have them
#   ZK_SKIP_WINDOWS=1 scripts/test.sh   native only
#   ZK_SKIP_WIN32=1 scripts/test.sh     without the 32-bit Windows build
#   ZK_JOBS=3 scripts/test.sh           3 compile jobs and 3 tests at a time, in every suite
#                                       (default: one per core)
# Every suite runs even when another fails. The last line counts the tests of all of
# them; the exit status is non-zero when any suite failed or did not build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh

all_suites=(debug packages release asan tsan windows windows-x86)
chosen=()
for arg in "$@"; do
  if [[ $arg == --no-install ]]; then
    export ZK_SKIP_INSTALL=1  # scripts/install-deps.sh then does nothing, here and in the suites' scripts
  elif [[ " ${all_suites[*]} " == *" ${arg} "* ]]; then
    chosen+=("$arg")
  else
    echo "test.sh: no suite named '${arg}'; the suites: ${all_suites[*]} (and --no-install)" >&2
    exit 2
  fi
done
# wanted SUITE: whether it runs: named, or none named; the Windows ones also as the
# ZK_SKIP_ variables allow.
wanted() {
  case $1 in
    windows) [[ "${ZK_SKIP_WINDOWS:-0}" != "1" ]] || return 1 ;;
    windows-x86) [[ "${ZK_SKIP_WINDOWS:-0}" != "1" && "${ZK_SKIP_WIN32:-0}" != "1" ]] || return 1 ;;
  esac
  ((${#chosen[@]} == 0)) || [[ " ${chosen[*]} " == *" $1 "* ]]
}

# The packages suite makes every package when both Windows builds may be made here, else
# the Debian ones; what it makes needs what the Windows suites need.
packages=(deb)
if [[ "${ZK_SKIP_WINDOWS:-0}" != "1" && "${ZK_SKIP_WIN32:-0}" != "1" ]]; then
  packages=()  # all of them
fi
groups=(native)
if wanted windows || wanted windows-x86 || (wanted packages && ((${#packages[@]} == 0))); then
  groups+=(windows)
fi
if wanted windows-x86 || (wanted packages && ((${#packages[@]} == 0))); then
  # 32-bit Wine before any Wine prefix is made, so that every prefix is made with both.
  groups+=(win32)
fi
bash scripts/install-deps.sh "${groups[@]}"

logs=build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.log

# run_suite NAME COMMAND...: one suite, its output also in $logs/NAME.log. A suite that
# fails, or does not build, does not stop the others; it is named at the end.
suites=() broken=()
run_suite() {
  local name=$1 start=$SECONDS
  shift
  echo "=== ${name} ==="
  suites+=("$name")
  "$@" 2>&1 | tee "$logs/${name}.log" || broken+=("$name")
  skip_reasons "$logs/${name}.log" "build/${name}" | tee -a "$logs/${name}.log"
  echo "=== ${name}: $((SECONDS - start)) s ===" | tee -a "$logs/${name}.log"
}
# skip_reasons LOG BUILD_DIR: for each test that ctest skipped (as LOG lists them), the last
# line it printed (a skipped test says why), from ctest's own log in BUILD_DIR; GoogleTest's
# own lines ("[  SKIPPED ] ...", "file:line: Skipped") are passed over for the reason.
skip_reasons() {
  local last=$2/Testing/Temporary/LastTest.log test
  [[ -f "$last" ]] || return 0
  sed -n -E 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$1" | while read -r test; do
    reason=$(awk -v t="$test" '
      $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); inside = ($0 == t); next }
      inside && /^Output:$/ { out = 1; getline; next }
      inside && out && /^<end of output>$/ { out = 0; inside = 0; next }
      inside && out && NF && !/^\[[ =A-Z-]+\]/ && !/: Skipped$/ { reason = $0 }
      END { print reason }' "$last")
    reason=${reason#skipped: }
    echo "skipped test ${test}: ${reason:-no reason printed}"
  done
}
native() { cmake --preset "$1" && cmake --build --preset "$1" --parallel "${jobs}" && ctest --preset "$1" -j "${jobs}"; }

for suite in "${all_suites[@]}"; do
  wanted "$suite" || continue
  case $suite in
    packages) run_suite packages bash scripts/package.sh "${packages[@]}" ;;
    windows) run_suite windows bash scripts/test-windows.sh ;;
    windows-x86) run_suite windows-x86 bash scripts/test-windows.sh x86 ;;
    *) run_suite "$suite" native "$suite" ;;
  esac
done

# One closing line over every suite that ran, each failed suite named above it. A suite
# that failed outside its tests (it did not build, or a check after them failed) counts
# as one failed test.
total=0 failed=0 skipped=0
for name in "${suites[@]}"; do
  log=$logs/${name}.log
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  suite_failed=0
  if [[ -n "$line" ]]; then
    suite_failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$((total + $(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")))
    skipped=$((skipped + $(grep -c '(Skipped)' "$log" || true)))
    # ctest leaves a disabled test out of its count: it counts here as skipped.
    disabled=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Disabled\)$' "$log" || true)
    total=$((total + disabled)) skipped=$((skipped + disabled))
  fi
  if [[ " ${broken[*]} " == *" ${name} "* ]]; then
    if [[ -z "$line" ]]; then
      echo "FAILED: ${name} did not build or did not run its tests, counted as 1 failed (${log})"
      suite_failed=1 total=$((total + 1))
    elif ((suite_failed == 0)); then
      echo "FAILED: ${name} failed after its tests passed, counted as 1 failed (${log})"
      suite_failed=1 total=$((total + 1))
    else
      echo "FAILED: ${name} (${log})"
    fi
  fi
  failed=$((failed + suite_failed))
done
echo "all suites: $((total - failed - skipped)) passed, ${failed} failed, ${skipped} skipped"
if ((${#broken[@]} > 0)); then
  exit 1
fi
