#!/bin/sh
# record.sh ZKDEV ZKCTL OUT ROUNDS focus|axis [SIMULATOR OPTIONS...]
#
# Records a trace of zkctl check into OUT.trace and OUT.verdicts (OUT a path without the
# endings, /tmp/late_ack for one): zkdev plays the device with the options given, zkdev
# tap relays its line and records both directions, and zkctl check --rounds ROUNDS runs
# through the tap. OUT.verdicts gets what the check found, one rule a line, for
# check_test.cpp to expect when zkdev replay plays OUT.trace as the device. The pair is
# written only where OUT says, once the check has run, and never over files that are
# there: a golden trace under tests/tools/check/ is replaced by removing it first.
# A field engineer's trace is kept the same way: tap the real port while zkctl check runs
# (docs/field.md), and write its .verdicts from that run.
set -u
if [ $# -lt 5 ]; then
    echo "usage: record.sh ZKDEV ZKCTL OUT ROUNDS focus|axis [SIMULATOR OPTIONS...]" >&2
    exit 2
fi
zkdev=$1
zkctl=$2
out=$3
rounds=$4
device=$5
shift 5
for f in "$out.trace" "$out.verdicts"; do
    if [ -e "$f" ]; then
        echo "record.sh: $f is there already; remove it first, or give another OUT" >&2
        exit 2
    fi
done
if ! [ -d "$(dirname "$out")" ]; then
    echo "record.sh: no folder $(dirname "$out") for $out" >&2
    exit 2
fi
dir=$(mktemp -d)
trap 'kill -INT $tap_pid $sim_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT

"$zkdev" "$device" "$@" >"$dir/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ -s "$dir/sim.out" ] && break; sleep 0.1; done
port=$(head -n 1 "$dir/sim.out")
"$zkdev" tap --port "$port" --link "$dir/line" --trace-file "$dir/trace" --stay >"$dir/tap.out" 2>&1 &
tap_pid=$!
for _ in $(seq 50); do [ -L "$dir/line" ] && break; sleep 0.1; done

"$zkctl" check "--$device-port" "$dir/line" --rounds "$rounds" --json --quiet >"$dir/check.json"
status=$?
kill -INT "$tap_pid"
wait "$tap_pid"
if ! {
    printf '# zkctl check --%s-port PORT --rounds %s, recorded against: zkdev %s %s\n' "$device" "$rounds" "$device" "$*"
    printf 'device %s\nrounds %s\nexit %s\n' "$device" "$rounds" "$status"
    python3 -c '
import json, sys
for r in json.load(sys.stdin)["devices"][0]["rules"]:
    print({True: "kept ", False: "departs ", None: "unmeasured "}[r["kept"]] + r["rule"])' <"$dir/check.json"
} >"$dir/verdicts"; then
    echo "record.sh: the check gave no report (exit $status):" >&2
    cat "$dir/sim.out" "$dir/tap.out" "$dir/check.json" >&2
    exit 1
fi
mv "$dir/trace" "$out.trace" && mv "$dir/verdicts" "$out.verdicts" || exit 1
cat "$out.verdicts"
