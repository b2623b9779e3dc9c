#!/bin/sh
# Installs the browser driver from the committed lock file into the build tree (once, and
# again when the lock file changes), then runs the browser test with the system's Chromium.
#   run_browser_test.sh WORK_DIR SOURCE_DIR ZKCTL CHROMIUM SCREENSHOT
set -eu
work=$1
src=$2
shift 2
for program in node npm "$2"; do
  if ! command -v "$program" >/dev/null 2>&1; then
    echo "panel browser test: $program not found; bash scripts/install-deps.sh installs it" >&2
    exit 1
  fi
done
mkdir -p "$work"
if ! cmp -s "$src/package-lock.json" "$work/package-lock.json" || [ ! -f "$work/node_modules/playwright-core/package.json" ]; then
  cp "$src/package.json" "$src/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
# Next to its node_modules, so that the import of the driver finds it.
cp "$src/panel_browser_test.mjs" "$work/"
exec node "$work/panel_browser_test.mjs" "$@"
