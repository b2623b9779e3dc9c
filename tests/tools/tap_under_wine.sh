#!/bin/sh
# tap_under_wine.sh ZKDEV_EXE ZKCTL_EXE ZKDEV DIR DLL_DIR...
#
# zkdev.exe tap under Wine as on Windows, with a virtual null-modem pair for the host: the
# native zkdev serves a focus controller on a pseudo-terminal (DIR/focus), socat joins two
# more back to back as the pair (DIR/pair-tap, DIR/pair-host). The tap relays the controller
# to DIR/pair-tap (--host-port), and zkctl.exe, the host, opens DIR/pair-host. Stopping the
# controller, as unplugging it would, ends the tap with its summary. Before that, a command
# line it cannot use and a trace it cannot play end it with status 2.
set -u
tap_exe=$1
shift
wine_simulators=focus
. "$(dirname "$0")/wine_prologue.sh"
device_pid=$focus_pid
socat pty,raw,echo=0,link="$dir/pair-tap" pty,raw,echo=0,link="$dir/pair-host" 2>"$dir/socat.log" &
background_pids="$background_pids $!"
wait_for_links pair-tap pair-host

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Command lines it cannot use and traces it cannot play exit 2, naming the problem.
wine "$tap_exe" tap --port "$(win "$dir/focus")" --max-size 4 >"$dir/usage.out" 2>&1
status=$?
[ "$status" -eq 2 ] || fail "tap --max-size without --trace-file: status $status, expected 2"
printf '    nan  dev>host  ack  | 2: 5A 00\n' >"$dir/bad.trace"
wine "$tap_exe" replay "$(win "$dir/bad.trace")" >"$dir/replay.out" 2>&1
status=$?
[ "$status" -eq 2 ] || fail "replay of a line timed nan: status $status, expected 2"
grep -q 'bad.trace:1: the time nan is not a time' "$dir/replay.out" || fail "replay: $(cat "$dir/replay.out")"

timeout 120 wine "$tap_exe" tap --port "$(win "$dir/focus")" --host-port "$(win "$dir/pair-tap")" \
    --trace-file "$(win "$dir/tap.trace")" --max-size 1 >"$dir/tap.out" 2>"$dir/tap.err" &
tap_pid=$!
for _ in $(seq 300); do
    [ -s "$dir/tap.out" ] && break
    sleep 0.1
done

host=$(win "$dir/pair-host")
wine "$zkctl" focus --port "$host" --json laser-on 50 >"$dir/call1" 2>&1
grep -q '"result":0,' "$dir/call1" || fail "laser-on through the tap: $(cat "$dir/call1")"
wine "$zkctl" focus --port "$host" --json sys-info >"$dir/call2" 2>&1
grep -q '"word11":10775' "$dir/call2" || fail "sys-info through the tap: $(cat "$dir/call2")"

kill -INT $device_pid
wait $device_pid 2>/dev/null
wait $tap_pid
tap_status=$?
[ "$tap_status" -eq 1 ] || fail "the tap ended with status $tap_status, expected 1 (the device went)"
trace=$(tr -d '\r' <"$dir/tap.trace" 2>/dev/null)
for part in "host>dev  laser-on  hdr 5A dir 01 len 2  payload 01 32  crc ok  | 8: 5A 01 02 A6 01 32 50 FF" \
    "dev>host  sys-info answer  hdr 5A dir 00 len 15" "# tap ended: the device's port has gone away"; do
    printf '%s\n' "$trace" | grep -q -F -- "$part" || fail "the trace lacks: $part"
done
if [ "$failures" -ne 0 ]; then
    sed 's/^/    trace: /' "$dir/tap.trace" 2>/dev/null
    sed 's/^/    tap: /' "$dir/tap.out" "$dir/tap.err"
    exit 1
fi
printf '%s\n' "$trace" | sed 's/^/    /'
echo "zkdev.exe tap under wine: all passed"
