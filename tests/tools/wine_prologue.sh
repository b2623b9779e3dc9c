# wine_prologue.sh: the start of the scripts that run a Windows tool under Wine against the
# native simulators. Sourced (POSIX sh) once the script has taken its own leading arguments,
# with the rest of them still in "$@":
#
#   ZKCTL_EXE ZKDEV DIR DLL_DIR...
#
# It sets zkctl, zkdev and dir, puts the DLL folders on WINEPATH as Z: paths, defines
# win PATH (the Z: name Wine gives PATH), makes DIR afresh and starts zkdev serving a focus
# controller (its trace in DIR/focus.log) and a motion platform (DIR/axis.log) under the
# stable links DIR/focus and DIR/axis, their ids in focus_pid and axis_pid, and waits for
# both links. wine_simulators, when set before, names the ones to start ("focus" for the
# controller alone), and wine_focus_options more options of the controller, split into
# words ("--focus-time 600000"). On exit, everything whose id is in background_pids (the
# simulators, and what the script adds there) gets Ctrl-C and is waited for; a script that
# sets its own EXIT trap calls stop_background from it.
set -u
zkctl=$1
zkdev=$2
dir=$3
shift 3
wine_path=""
for d in "$@"; do
    wine_path="${wine_path:+$wine_path;}Z:$(printf '%s' "$d" | tr / '\\')"
done
export WINEPATH="$wine_path"
win() { printf 'Z:%s' "$1" | tr / '\\'; }

background_pids=""
stop_background() {
    # The id lists are split into words on purpose.
    kill -INT $background_pids 2>/dev/null
    wait $background_pids 2>/dev/null
}
trap stop_background EXIT

# wait_for_links NAME...: waits up to 10 s for the links DIR/NAME; without them the script
# ends with the logs in DIR.
wait_for_links() {
    for _ in $(seq 100); do
        missing=""
        for name in "$@"; do
            [ -L "$dir/$name" ] || missing="$missing $name"
        done
        [ -z "$missing" ] && return 0
        sleep 0.1
    done
    echo "FAIL: no link in $dir for:$missing"
    cat "$dir"/*.log
    exit 1
}

rm -rf "$dir"
mkdir -p "$dir"
focus_pid=""
axis_pid=""
for sim in ${wine_simulators:-focus axis}; do
    case $sim in
    focus)
        # The options are split into words on purpose.
        "$zkdev" focus --link "$dir/focus" --trace ${wine_focus_options:-} >"$dir/focus.log" 2>&1 &
        focus_pid=$!
        ;;
    axis)
        "$zkdev" axis --link "$dir/axis" --upload-every 100 >"$dir/axis.log" 2>&1 &
        axis_pid=$!
        ;;
    *)
        echo "wine_prologue.sh: no simulator named $sim"
        exit 2
        ;;
    esac
    background_pids="$background_pids $!"
done
wait_for_links ${wine_simulators:-focus axis}
