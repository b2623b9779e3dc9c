#!/bin/sh
# pty_pair.sh DIR
#
# One virtual serial line for the Windows test suite under Wine, which has no openpty:
# socat joins two pseudo-terminals back to back, DIR/device (the test plays the device
# there) and DIR/port (the library opens it). Windows code opens both as Z:\...\DIR\name.
# Both start raw, without echo and without XON/XOFF, as a Windows port does; a test that
# needs what another program may leave on a port (XON/XOFF, say) sets it itself.
#
# The pair lives while DIR/alive exists. The fixture holds that file open with
# delete-on-close, so the pair also goes when the test process ends in any way (the
# fixture starts this script in a session of its own, out of reach of signals meant for
# the test). The script then stops socat and removes DIR, which tells the fixture the
# line is down.
set -u
PATH=/usr/bin:/bin:${PATH:-}
dir=$1

socat pty,raw,echo=0,link="$dir/device" pty,raw,echo=0,link="$dir/port" 2>"$dir/socat.log" &
pid=$!
trap 'kill "$pid" 2>/dev/null; rm -rf "$dir"; exit 1' HUP INT TERM
while [ -e "$dir/alive" ] && kill -0 "$pid" 2>/dev/null; do
    sleep 0.05
done
if ! kill "$pid" 2>/dev/null; then
    cp "$dir/socat.log" "$dir.log" 2>/dev/null  # socat ended on its own: keep its reason
fi
wait "$pid" 2>/dev/null
rm -rf "$dir"
