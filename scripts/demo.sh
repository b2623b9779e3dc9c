#!/usr/bin/env bash
# The main job: a short host session against the built-in device simulators.
#
# From a fresh clone on Debian: installs the few packages the tools need if they are
# missing, configures and builds what is not built yet (build/demo), then runs
# `zkctl demo --trace`: laser on, a single focus that succeeds and one that fails,
# system information, a three-axis move inside the limits and one beyond them, and an
# upload read showing the new position, each call with its result and the frames on the
# wire.
#
#   bash scripts/demo.sh            the session
#   bash scripts/demo.sh --json     further arguments go to zkctl demo
#   ZK_JOBS=3 bash scripts/demo.sh  builds with 3 jobs (default: one per core)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh

bash scripts/install-deps.sh tools

build=build/demo
mkdir -p "$build"
# quietly: the output is shown only when a step fails
quiet() {
  if ! "$@" >"$build/step.log" 2>&1; then
    cat "$build/step.log"
    echo "failed: $*"
    exit 1
  fi
}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  echo "=== configuring ${build} ==="
  quiet cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZK_BUILD_TESTS=OFF -DZK_BUILD_TOOLS=ON
fi
start=$SECONDS
echo "=== building zkctl (what is not built yet; about a minute the first time) ==="
quiet cmake --build "$build" --target zkctl --parallel "$jobs"
echo "=== zkctl built in $((SECONDS - start)) s ==="
echo "=== zkctl demo --trace ==="
exec "$build/tools/zkctl/zkctl" demo --trace "$@"
