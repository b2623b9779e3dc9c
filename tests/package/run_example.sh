#!/usr/bin/env bash
# run_example.sh ZKDEV WORK_DIR COMMAND...: runs an example host, COMMAND FOCUS_PORT
# AXIS_PORT, against the simulators, and checks that every call of its session succeeded
# (exit status 0) and that it printed each call with its result.
set -u
zkdev=$1 work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
. "$here/consume_common.sh"
start_simulators "$zkdev"
if "$@" "$work/focus" "$work/axis" >"$work/host.log" 2>&1; then
    ok "${1##*/} ${2:-}: every call succeeded"
else
    fail "${1##*/} ${2:-} exited with $?"
fi
sed 's/^/    /' "$work/host.log"
for call in "focus_laser_on(50) = 0" "focus_single_focus() = 0" "focus_read_sys_info() = 0" \
    "axis_xyz_abs_move(1000, -2000, 1500) = 24" "axis_read_upload() = 0"; do
    grep -q -F -x -- "$call" "$work/host.log" || fail "the host did not print '$call'"
done
# The simulator's position after the move, as the upload reports it.
grep -q -E -- '^  .*x 1000 y -2000 z 1500$' "$work/host.log" || fail "the upload does not show the move"
exit $((failures > 0))
