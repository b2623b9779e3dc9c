# What consume_linux.sh and consume_windows.sh share, sourced by both once $work exists:
# the checks' helpers and the simulators.

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
# quiet LOG COMMAND...: runs the command, shows its output only when it fails.
quiet() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        sed 's/^/    /' "$log"
        return 1
    fi
}

# start_simulators ZKDEV: the focus controller and the motion platform on pseudo-terminals,
# linked as $work/focus and $work/axis, until the script exits. Ends the script when they
# do not come up.
start_simulators() {
    local zkdev=$1
    "$zkdev" focus --link "$work/focus" >"$work/focus.log" 2>&1 &
    focus_pid=$!
    "$zkdev" axis --link "$work/axis" --upload-every 100 >"$work/axis.log" 2>&1 &
    axis_pid=$!
    trap 'kill -INT $focus_pid $axis_pid 2>/dev/null; wait $focus_pid $axis_pid 2>/dev/null' EXIT
    for _ in $(seq 100); do
        [[ -L "$work/focus" && -L "$work/axis" ]] && break
        sleep 0.1
    done
    if ! [[ -L "$work/focus" && -L "$work/axis" ]]; then
        echo "FAIL: ${zkdev} made no pseudo-terminals"
        cat "$work"/*.log
        exit 1
    fi
}
