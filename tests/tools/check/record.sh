#!/bin/sh
# record.sh ZKDEV ZKCTL NAME ROUNDS focus|axis [SIMULATOR OPTIONS...]
#
# Records a golden trace of zkctl check: zkdev plays the device with the options given,
# zkdev tap relays its line and records both directions to NAME.trace, and zkctl check
# --rounds ROUNDS runs through the tap. NAME.verdicts gets what the check found, one rule a
# line, for check_test.cpp to expect when zkdev replay plays NAME.trace as the device.
# A field engineer's trace is kept the same way: tap the real port while zkctl check runs
# (docs/field.md), and write its .verdicts from that run.
set -u
zkdev=$1
zkctl=$2
name=$3
rounds=$4
device=$5
shift 5
dir=$(mktemp -d)
trap 'kill -INT $tap_pid $sim_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT

"$zkdev" "$device" "$@" >"$dir/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ -s "$dir/sim.out" ] && break; sleep 0.1; done
port=$(head -n 1 "$dir/sim.out")
"$zkdev" tap --port "$port" --link "$dir/line" --trace-file "$name.trace" --stay >"$dir/tap.out" 2>&1 &
tap_pid=$!
for _ in $(seq 50); do [ -L "$dir/line" ] && break; sleep 0.1; done

"$zkctl" check "--$device-port" "$dir/line" --rounds "$rounds" --json --quiet >"$dir/check.json"
status=$?
kill -INT "$tap_pid"
wait "$tap_pid"
{
    printf '# zkctl check --%s-port PORT --rounds %s, recorded against: zkdev %s %s\n' "$device" "$rounds" "$device" "$*"
    printf 'device %s\nrounds %s\nexit %s\n' "$device" "$rounds" "$status"
    python3 -c '
import json, sys
for r in json.load(sys.stdin)["devices"][0]["rules"]:
    print({True: "kept ", False: "departs ", None: "unmeasured "}[r["kept"]] + r["rule"])' <"$dir/check.json"
} >"$name.verdicts"
cat "$name.verdicts"
