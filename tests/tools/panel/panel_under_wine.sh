#!/usr/bin/env bash
# panel_under_wine.sh ZKCTL_EXE ZKDEV DIR DLL_DIR...
#
# zkctl.exe panel under Wine against the native simulators on pseudo-terminals (opened as
# Z:\...\DIR\focus and Z:\...\DIR\axis): the page, the Host and token refusals, an
# action refused while disarmed and laser off allowed, arming refused with only an event
# stream and allowed for a page that renews its lease, laser on and a move once armed, a
# relative move beyond a limit refused, Ctrl-C switching the laser off; a stale launch
# folder removed at the start.
# Plain HTTP over bash's /dev/tcp, so nothing beyond the Windows test set-up is needed.
. "$(dirname "$0")/../wine_prologue.sh"
panel_pid=""
stream_pid=""
lease_pid=""
cleanup() {
  [[ -n "$panel_pid" ]] && kill -KILL "$panel_pid" 2>/dev/null
  [[ -n "$stream_pid" ]] && kill "$stream_pid" 2>/dev/null
  [[ -n "$lease_pid" ]] && kill "$lease_pid" 2>/dev/null
  stop_background
}
trap cleanup EXIT

# What a panel killed earlier left in the temporary folder, named by a process that is gone:
# the start removes it.
temp=$(winepath -u "$(wine cmd /c 'echo %TEMP%' </dev/null 2>/dev/null | tr -d '\r')" 2>/dev/null </dev/null)
stale="$temp/zkctl-panel-99999999-1"
mkdir -p "$stale" && echo "left by a killed panel" >"$stale/panel.html"

wine "$zkctl" panel --focus-port "$(win "$dir/focus")" --axis-port "$(win "$dir/axis")" \
  --limits 10000,-10000,10000,-10000,5000,0 >"$dir/panel.out" 2>"$dir/panel.err" &
panel_pid=$!
url=""
for _ in $(seq 600); do
  url=$(head -n 1 "$dir/panel.out" 2>/dev/null | tr -d '\r')
  [[ "$url" == http* ]] && break
  sleep 0.1
done
if [[ "$url" != http* ]]; then
  echo "FAIL: zkctl.exe panel printed no URL"
  cat "$dir/panel.err"
  exit 1
fi
echo "panel at $url"
if [[ -n "$temp" && ! -e "$stale" ]]; then
  echo "ok: the start removed the launch folder of a panel that is gone"
else
  echo "FAIL: the stale launch folder $stale is still there"
  stale_failed=1
fi
authority=${url#http://}
authority=${authority%%/*}
port=${authority##*:}
token=${url##*token=}

failures=${stale_failed:-0}
# http METHOD TARGET HOST [BODY]: the status line and body of the answer.
http() {
  local body=${4:-} answer
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf '%s %s HTTP/1.1\r\nHost: %s\r\nX-Panel-Token: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$1" "$2" "$3" "${TOKEN_SENT-$token}" "${#body}" "$body" >&3
  answer=$(cat <&3 | tr -d '\r')
  exec 3<&-
  printf '%s\n' "$answer" | head -n 1
  printf '%s\n' "$answer" | sed '1,/^$/d'
}
# expect WHAT TEXT -- HTTP ARGUMENTS: the answer holds TEXT.
expect() {
  local what=$1 text=$2 answer
  shift 3
  answer=$(http "$@")
  if [[ "$answer" == *"$text"* ]]; then
    echo "ok: $what"
  else
    echo "FAIL: $what: expected '$text' in:"
    printf '%s\n' "$answer" | sed 's/^/    /' | head -n 8
    failures=$((failures + 1))
  fi
}

expect "the page loads" '<title>zkctl panel</title>' -- GET "/" "$authority"
expect "a foreign Host gets 403" "403 Forbidden" -- GET "/?token=$token" "rebound.example:$port"
TOKEN_SENT="" expect "the state without the token gets 403" "403 Forbidden" -- GET "/api/state" "$authority"
expect "laser on while disarmed is refused" "not armed" -- POST /api/action "$authority" '{"action":"laser_on","power":50}'
expect "laser off while disarmed is sent" '"meaning":"acknowledged"' -- POST /api/action "$authority" '{"action":"laser_off"}'
# An event stream alone is no page.
exec 4<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /api/events?token=%s HTTP/1.1\r\nHost: %s\r\n\r\n' "$token" "$authority" >&4
cat <&4 >/dev/null &
stream_pid=$!
sleep 0.5
expect "arming for a page without a lease is refused" 'holds a live lease' -- \
  POST /api/action "$authority" '{"action":"arm","armed":true,"page":"wine-page-1"}'
# The page's script: its lease, renewed twice a second in the background.
(while :; do http POST /api/lease "$authority" '{"page":"wine-page-1","visible":true}' >/dev/null; sleep 0.5; done) &
lease_pid=$!
sleep 1
expect "the switch arms" '"armed":true' -- POST /api/action "$authority" '{"action":"arm","armed":true,"page":"wine-page-1"}'
expect "laser on is acknowledged" '"meaning":"acknowledged"' -- POST /api/action "$authority" '{"action":"laser_on","power":50}'
expect "a move beyond a limit is refused by the library" '"error_en":"Z axis beyond its limit"' -- \
  POST /api/action "$authority" '{"action":"move_xyz","mode":"abs","x":{"position":1},"y":{"position":2},"z":{"position":6000}}'
expect "a move inside the limits is written" '"result":24' -- \
  POST /api/action "$authority" '{"action":"move_xyz","mode":"abs","x":{"position":1000},"y":{"position":-2000},"z":{"position":1500}}'
seen=""
for _ in $(seq 50); do
  seen=$(http GET "/api/state?token=$token" "$authority" | grep -o '"x":1000,"y":-2000,"z":1500' | head -n 1)
  [[ -n "$seen" ]] && break
  sleep 0.1
done
if [[ -n "$seen" ]]; then echo "ok: the uploads show the new position"; else echo "FAIL: no upload shows the move"; failures=$((failures + 1)); fi
expect "a relative move beyond a limit is refused by the panel" 'X轴超出限位' -- \
  POST /api/action "$authority" '{"action":"move_xyz","mode":"rel","x":{"position":9500},"y":{"position":0},"z":{"position":0}}'

# Ctrl-C: Wine hands SIGINT to the program as a console Ctrl-C.
# The Windows process itself (not the wine launcher), known by this run's port names.
exe=$(pgrep -f "^[A-Z]:.*zkctl\.exe panel --focus-port $(win "$dir/focus" | sed 's/\\/\\\\/g')" | head -n 1)
kill -INT "${exe:-$panel_pid}" 2>/dev/null
status=timeout
for _ in $(seq 100); do
  if ! kill -0 "$panel_pid" 2>/dev/null; then
    wait "$panel_pid"
    status=$?
    panel_pid=""
    break
  fi
  sleep 0.1
done
if [[ "$status" == 0 ]]; then echo "ok: Ctrl-C ends the panel with status 0"; else echo "FAIL: after Ctrl-C: $status"; failures=$((failures + 1)); fi
if tr -d '\r' <"$dir/panel.err" | grep -q "switched the laser off: the panel ended"; then
  echo "ok: Ctrl-C switched the laser off first"
else
  echo "FAIL: no laser off at the end"
  failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "zkctl.exe panel: $failures check(s) failed"
  sed 's/^/    stderr: /' "$dir/panel.err" | tr -d '\r'
  exit 1
fi
echo "zkctl.exe panel: all passed"
