#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests the debug and
# release configurations natively, then again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and the Windows build under Wine.
#   scripts/test.sh                     everything
#   ZK_SKIP_WINDOWS=1 scripts/test.sh   native only
#   ZK_SKIP_WIN32=1 scripts/test.sh     without the 32-bit Windows build
# Every suite runs even when another fails. The last line counts the tests of all of
# them; the exit status is non-zero when any suite failed or did not build.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${ZK_SKIP_WINDOWS:-0}" == "1" ]]; then
  bash scripts/install-deps.sh native
elif [[ "${ZK_SKIP_WIN32:-0}" == "1" ]]; then
  bash scripts/install-deps.sh native windows
else
  # 32-bit Wine before any Wine prefix is made, so that every prefix is made with both.
  bash scripts/install-deps.sh native windows win32
fi

logs=build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.log

# run_suite NAME COMMAND...: one suite, its output also in $logs/NAME.log. A suite that
# fails, or does not build, does not stop the others; it is named at the end.
suites=() broken=()
run_suite() {
  local name=$1
  shift
  echo "=== ${name} ==="
  suites+=("$name")
  "$@" 2>&1 | tee "$logs/${name}.log" || broken+=("$name")
}
jobs=$(nproc)
native() { cmake --preset "$1" && cmake --build --preset "$1" --parallel "${jobs}" && ctest --preset "$1"; }

for preset in debug release asan tsan; do
  run_suite "${preset}" native "${preset}"
done
if [[ "${ZK_SKIP_WINDOWS:-0}" != "1" ]]; then
  run_suite windows bash scripts/test-windows.sh
  if [[ "${ZK_SKIP_WIN32:-0}" != "1" ]]; then
    run_suite windows-x86 bash scripts/test-windows.sh x86
  fi
fi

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
