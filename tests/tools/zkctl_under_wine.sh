#!/bin/sh
# zkctl_under_wine.sh ZKCTL_EXE ZKDEV DIR DLL_DIR...
#
# zkctl.exe under Wine against the native simulators: zkdev (built for this machine) serves
# a focus controller and a motion platform on pseudo-terminals with stable links in DIR, and
# zkctl.exe opens them as Z:\...\DIR\focus and Z:\...\DIR\axis, as a Windows host opens a
# serial port. The platform keeps its position from one zkctl.exe to the next.
set -u
. "$(dirname "$0")/wine_prologue.sh"
focus_port=$(win "$dir/focus")
axis_port=$(win "$dir/axis")

failures=0
# expect STATUS TEXT -- ZKCTL_ARGUMENTS...: the exit status and a text the output holds.
expect() {
    status=$1
    text=$2
    shift 3
    wine "$zkctl" "$@" >"$dir/stdout" 2>"$dir/stderr"
    got=$?
    tr -d '\r' <"$dir/stdout" >"$dir/stdout.txt"
    if [ "$got" -ne "$status" ] || { [ -n "$text" ] && ! grep -q -F -- "$text" "$dir/stdout.txt"; }; then
        printf 'FAIL: zkctl.exe %s: status %s (expected %s), expected output with: %s\n' "$*" "$got" "$status" "$text"
        sed 's/^/    /' "$dir/stdout.txt"
        sed 's/^/    stderr: /' "$dir/stderr"
        failures=$((failures + 1))
    else
        printf 'ok: zkctl.exe %s: status %s, %s\n' "$*" "$got" "$text"
    fi
}

limits=10000,-10000,10000,-10000,5000,0
expect 0 "  -> 0  acknowledged" -- focus --port "$focus_port" laser-on 50
expect 0 "focus_single_focus()" -- focus --port "$focus_port" single-focus
expect 0 '"word11":10775' -- focus --port "$focus_port" --json sys-info
expect 0 "  -> 24  frame written, 24 bytes" -- axis --port "$axis_port" --limits "$limits" move-abs 1000 -2000 1500
expect 1 "Z轴超出限位 (Z axis beyond its limit)" -- axis --port "$axis_port" --limits "$limits" move-z 6000
expect 0 '"word1":1000,"word3":63536,"word5":1500' -- axis --port "$axis_port" --json read-upload
expect 3 '"reason":"no such port (ERROR_PATH_NOT_FOUND)' -- focus --json --port 'Z:\nonexistent\port' laser-off

# Probing through Wine's serial layer: the controller answers its system-information read,
# the platform is heard without a word sent to it.
expect 0 '"found":"controller"' -- probe --json --port "$focus_port"
expect 0 '"found":"platform, header 0x7A"' -- probe --json --port "$axis_port"
# No device found: 1, as grep's when nothing matched.
expect 1 '"found":"missing"' -- probe --json --port 'Z:\nonexistent\port'

# zkctl check through Wine's serial layer: the simulators keep every rule; a controller whose
# acknowledgements come late departs from its window; a port that is not there gives the
# init's reason.
"$zkdev" focus --link "$dir/late" --delay 1700 >"$dir/late.log" 2>&1 &
background_pids="$background_pids $!"
wait_for_links late
expect 0 '"kept":true' -- check --json --quiet --rounds 2 --focus-port "$focus_port" --axis-port "$axis_port"
expect 1 '"rule":"acknowledgement window","kept":false' -- check --json --quiet --rounds 1 --focus-port "$(win "$dir/late")"
expect 1 "departure, acknowledgement window: acknowledgements arrive up to 1.7" -- check --quiet --rounds 1 --focus-port "$(win "$dir/late")"
expect 3 '"open_failure":{"device":"focus","call":"focus_init"' -- check --json --focus-port 'Z:\nonexistent\port'

# The ports Wine reports (its COM ports, from SetupAPI and the SERIALCOMM map): whatever
# they are, a JSON array and exit status 0; shown in the log.
expect 0 '[' -- ports --json
sed 's/^/    wine ports: /' "$dir/stdout.txt"

# The simulator saw the frames as a Windows host wrote them.
if ! grep -q "host>dev  laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok" "$dir/focus.log"; then
    echo "FAIL: the focus simulator's trace lacks the laser-on frame"
    sed 's/^/    /' "$dir/focus.log"
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "zkctl.exe under wine: all passed"
