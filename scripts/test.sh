#!/usr/bin/env bash
# The whole test suite: installs what is missing, then builds and tests the debug and
# release configurations natively and the Windows build under Wine.
#   scripts/test.sh            everything
#   ZK_SKIP_WINDOWS=1 scripts/test.sh   native only
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${ZK_SKIP_WINDOWS:-0}" == "1" ]]; then
  bash scripts/install-deps.sh native
else
  bash scripts/install-deps.sh native windows
fi

jobs=$(nproc)
for preset in debug release; do
  echo "=== native ${preset} ==="
  cmake --preset "${preset}"
  cmake --build --preset "${preset}" --parallel "${jobs}"
  ctest --preset "${preset}"
done

if [[ "${ZK_SKIP_WINDOWS:-0}" != "1" ]]; then
  echo "=== windows (under wine) ==="
  bash scripts/test-windows.sh
fi
