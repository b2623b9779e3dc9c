#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests the debug and
# release configurations natively, then again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and the Windows build under Wine.
#   scripts/test.sh                     everything
#   ZK_SKIP_WINDOWS=1 scripts/test.sh   native only
#   ZK_SKIP_WIN32=1 scripts/test.sh     without the 32-bit Windows build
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

jobs=$(nproc)
for preset in debug release asan tsan; do
  echo "=== native ${preset} ==="
  cmake --preset "${preset}"
  cmake --build --preset "${preset}" --parallel "${jobs}"
  ctest --preset "${preset}" 2>&1 | tee "$logs/${preset}.log"
done

if [[ "${ZK_SKIP_WINDOWS:-0}" != "1" ]]; then
  echo "=== windows (under wine) ==="
  bash scripts/test-windows.sh 2>&1 | tee "$logs/windows.log"
  if [[ "${ZK_SKIP_WIN32:-0}" != "1" ]]; then
    echo "=== windows x86 (under 32-bit wine) ==="
    bash scripts/test-windows.sh x86 2>&1 | tee "$logs/windows-x86.log"
  fi
fi

# One closing line over every suite that ran.
total=0 failed=0 skipped=0
for log in "$logs"/*.log; do
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  [[ -n "$line" ]] || continue
  failed=$((failed + $(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")))
  total=$((total + $(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")))
  skipped=$((skipped + $(grep -c '(Skipped)' "$log" || true)))
  # ctest leaves a disabled test out of its count: it counts here as skipped.
  disabled=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Disabled\)$' "$log" || true)
  total=$((total + disabled)) skipped=$((skipped + disabled))
done
echo "all suites: $((total - failed - skipped)) passed, ${failed} failed, ${skipped} skipped"
