#!/usr/bin/env bash
# panel_stop_under_wine.sh [POINTS] ZKCTL_EXE ZKDEV DIR DLL_DIR...
#
# How soon zkctl.exe panel under Wine gets laser off to the controller during the longest
# call it makes, a single focus of 3000 ms, against the native simulators on
# pseudo-terminals (zkdev focus with a focus that never ends by itself, so that every
# single focus runs to its deadline; zkdev axis uploading, so that the platform's thread is
# busy too):
#   - laser off asked for by request at POINTS points (default 10) from 0.05 s to 2.8 s
#     into the focus: the time from the request to its answer, and to the laser-off frame
#     at the controller;
#   - Ctrl-C (SIGINT to the Windows process, which Wine hands to the program as a console
#     Ctrl-C) at (POINTS + 2) / 3 points from 0.1 s to 2.8 s into the focus: the time to
#     the panel's "switched the laser off" on its error output, to the laser-off frame at
#     the controller and to the panel's end.
# Each kind's min, median and max, and the Ctrl-C figures' margin against the 4.5 s that
# the handler of the console's closing waits for the same clean-up (the closing itself
# cannot be made without a console window).
#
# The controller's times come from the simulator's trace, whose clock starts with it: a
# read of the script's own on the port, before any panel opens it, places them on this
# script's clock to within the spread the figures print. Beside them, the laser on before
# each point shows what one exchange costs. Only a functional failure ends with status 1
# (the panel did not start, did not arm, laser off never reached the controller, the
# panel did not end after Ctrl-C); a figure never does.
# Plain HTTP over bash's /dev/tcp, like tests/tools/panel/panel_under_wine.sh, so nothing
# beyond the Windows test set-up is needed. With the windows preset's environment
# (WINEPREFIX, WINEDEBUG=-all), from its build:
#   bash bench/panel_stop_under_wine.sh 10 build/windows/bin/zkctl.exe \
#     build/windows/native-tools/tools/zkdev/zkdev /tmp/zk-stop build/windows/bin
set -euo pipefail

points=10
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  points=$1
  shift
fi
if ((points < 1 || $# < 3)); then
  echo "usage: $0 [POINTS] ZKCTL_EXE ZKDEV DIR DLL_DIR..." >&2
  exit 2
fi
stops=$(((points + 2) / 3))
# The longest single focus the panel runs (it refuses a longer one), and how long the
# console's closing waits for the clean-up.
focus_ms=3000
close_wait_ms=4500
goal_ms=5000
# The focus outcome never comes by itself: every single focus lasts its deadline.
wine_focus_options="--focus-time 600000"
. "$(dirname "$0")/../tests/tools/wine_prologue.sh"

panel_pid=""
exe_pid=""
stream_pid=""
lease_pid=""
stamper_pid=""
focus_job=""
cleanup() {
  # A signal may come during a read with IFS emptied for it; the lists of ids need it.
  local IFS=$' \t\n' p
  for p in $focus_job $stream_pid $lease_pid; do
    kill "$p" 2>/dev/null || true
  done
  if [[ -n "$panel_pid" ]]; then
    kill -KILL ${exe_pid:-} "$panel_pid" 2>/dev/null || true
  fi
  [[ -n "$stamper_pid" ]] && kill "$stamper_pid" 2>/dev/null || true
  stop_background || true
}
trap cleanup EXIT

# A pause without a new process: a read that nothing ever answers, on a FIFO of our own.
mkfifo "$dir/idle"
exec {idle_fd}<>"$dir/idle"
pause() { read -r -t "$1" -u "$idle_fd" _ || true; }

# Times are microseconds on this script's clock.
began=${EPOCHREALTIME/[.,]/}
stamp() { local t=${EPOCHREALTIME/[.,]/}; printf -v "$1" '%d' $((t - began)); }
# pause_until T: until the time T.
pause_until() {
  local now left seconds
  stamp now
  left=$(($1 - now))
  if ((left > 0)); then
    printf -v seconds '%d.%06d' $((left / 1000000)) $((left % 1000000))
    pause "$seconds"
  fi
}

fail() {
  echo "FAIL: $*"
  echo "  the controller's trace: $dir/focus.log; the panels' output: $dir/panel-*"
  exit 1
}

# ask BODY: posts the action BODY to the panel; its status line in status, the rest of
# the answer in answer (read with builtins alone, so that the time around it is the
# exchange's).
status=""
answer=""
ask() {
  local fd line
  status="" answer=""
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 0
  printf 'POST /api/action HTTP/1.1\r\nHost: %s\r\nX-Panel-Token: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$authority" "$token" "${#1}" "$1" >&"$fd"
  IFS= read -r -u "$fd" status || true
  while IFS= read -r -u "$fd" line; do
    answer+=$line$'\n'
  done
  answer+=$line
  exec {fd}<&-
}

# ask_lease: the page's renewal of its lease.
ask_lease() {
  local fd body='{"page":"wine-bench-page","visible":true}'
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || return 0
  printf 'POST /api/lease HTTP/1.1\r\nHost: %s\r\nX-Panel-Token: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$authority" "$token" "${#body}" "$body" >&"$fd"
  cat <&"$fd" >/dev/null
  exec {fd}<&-
}

# start_panel RUN: zkctl.exe panel on both simulators, its error output in DIR/panel-RUN.err
# with this clock's time before every line; sets port, authority, token, panel_pid (the
# wine launcher), exe_pid (the Windows process), stream_pid (a page's event stream) and
# lease_pid (its lease, renewed twice a second, which arming needs), and arms.
start_panel() {
  local run=$1 url=""
  rm -f "$dir/err.fifo"
  mkfifo "$dir/err.fifo"
  while IFS= read -r line; do
    stamp at
    printf '%s %s\n' "$at" "${line%$'\r'}"
  done <"$dir/err.fifo" >"$dir/panel-$run.err" &
  stamper_pid=$!
  wine "$zkctl" panel --focus-port "$(win "$dir/focus")" --axis-port "$(win "$dir/axis")" \
    >"$dir/panel-$run.out" 2>"$dir/err.fifo" &
  panel_pid=$!
  for _ in $(seq 600); do
    url=$(head -n 1 "$dir/panel-$run.out" 2>/dev/null | tr -d '\r' || true)
    [[ "$url" == http* ]] && break
    kill -0 "$panel_pid" 2>/dev/null || break
    pause 0.1
  done
  if [[ "$url" != http* ]]; then
    sed 's/^[0-9]* /    stderr: /' "$dir/panel-$run.err"
    fail "zkctl.exe panel printed no URL (run $run)"
  fi
  authority=${url#http://}
  authority=${authority%%/*}
  port=${authority##*:}
  token=${url##*token=}
  # The Windows process itself (not the wine launcher), known by this run's port names.
  exe_pid=$(pgrep -f "^[A-Z]:.*zkctl\.exe panel --focus-port $(win "$dir/focus" | sed 's/\\/\\\\/g')" | head -n 1 || true)
  exec 4<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /api/events?token=%s HTTP/1.1\r\nHost: %s\r\n\r\n' "$token" "$authority" >&4
  cat <&4 >/dev/null &
  stream_pid=$!
  exec 4<&-
  (while :; do ask_lease; sleep 0.5; done) &
  lease_pid=$!
  # Arming needs the lease seen: a loaded machine may take a while.
  for _ in $(seq 20); do
    pause 0.5
    ask '{"action":"arm","armed":true,"page":"wine-bench-page"}'
    [[ "$answer" == *'"armed":true'* ]] && break
  done
  [[ "$answer" == *'"armed":true'* ]] || fail "the panel did not arm: $status $answer"
}

# begin_focus: laser on (its exchange times in on_sent and on_answered), then a single
# focus of focus_ms in the background (sent at focus_sent, its answer in DIR/focus-answer).
begin_focus() {
  stamp on_sent
  ask '{"action":"laser_on","power":10}'
  stamp on_answered
  [[ "$answer" == *'"meaning":"acknowledged"'* ]] || fail "laser on was not acknowledged: $status $answer"
  stamp focus_sent
  { ask "{\"action\":\"single_focus\",\"deadline_ms\":$focus_ms}" && printf '%s\n%s\n' "$status" "$answer"; } \
    >"$dir/focus-answer" &
  focus_job=$!
}
end_focus() {
  wait "$focus_job" || true
  focus_job=""
}

# spread I N FIRST LAST: the I-th of N points from FIRST to LAST (ms).
spread() { echo $(($2 > 1 ? $3 + $1 * ($4 - $3) / ($2 - 1) : $3)); }

# Every point, one line each: kind, ms into the focus it was meant for, laser on sent and
# answered, focus sent, stop asked for, and what came of it (the answer; the report, the
# end), in this clock's microseconds.
: >"$dir/points"

# The simulator's trace has a clock of its own: a system-information read of this script's,
# on the controller's port before any panel opens it, places it on this one (the frame came
# between the two stamps; the simulator made the line raw). The frame as the library sends it.
exec 5<>"$dir/focus"
stamp probe_sent
printf '\x5a\x01\x01\xf5\x01\xaa\xa1' >&5
timeout 5 head -c 21 <&5 >/dev/null || fail "the simulator did not answer a system-information read"
stamp probe_answered
exec 5<&-

# The prefix's background programs come up with the first wine program and inherit its
# output: this one's, not a panel's.
wine cmd /c exit </dev/null >"$dir/wine-start.log" 2>&1 || true

start_panel 1
ask "{\"action\":\"single_focus\",\"deadline_ms\":$((focus_ms + 1))}"
if [[ "$status" != *" 400 "* ]]; then
  echo "note: the panel did not refuse a single focus of $((focus_ms + 1)) ms ($status): its longest focus" \
    "is longer than the $focus_ms ms measured here"
fi

echo "measuring laser off by request at $points point(s) through a single focus of $focus_ms ms"
for ((i = 0; i < points; i++)); do
  into=$(spread "$i" "$points" 50 2800)
  begin_focus
  pause_until $((focus_sent + into * 1000))
  stamp asked
  ask '{"action":"laser_off"}'
  stamp answered
  [[ "$status" == *" 200 "* && "$answer" == *'"meaning":"acknowledged"'* ]] ||
    fail "laser off at ${into} ms into the focus was not acknowledged: $status $answer"
  end_focus
  echo "request $into $on_sent $on_answered $focus_sent $asked $answered -" >>"$dir/points"
done

# report_time RUN: when panel RUN said it switched the laser off on its way out, if it did.
report_time() {
  grep -m 1 "switched the laser off: the panel ended" "$dir/panel-$1.err" | cut -d ' ' -f 1 || true
}
echo "measuring Ctrl-C at $stops point(s) through that focus"
for ((i = 0; i < stops; i++)); do
  into=$(spread "$i" "$stops" 100 2800)
  ((i == 0)) || start_panel $((i + 1))
  run=$((i + 1))
  begin_focus
  pause_until $((focus_sent + into * 1000))
  stamp asked
  kill -INT "${exe_pid:-$panel_pid}" 2>/dev/null || true
  # Its report (the time its line came, from the file) and its end, for up to 20 s.
  reported="" ended=""
  for _ in $(seq 2000); do
    [[ -n "$ended" ]] || kill -0 "$panel_pid" 2>/dev/null || stamp ended
    [[ -n "$reported" ]] || reported=$(report_time "$run")
    [[ -n "$reported" && -n "$ended" ]] && break
    if [[ -n "$ended" ]]; then
      # Ended without the report: a last look once all it wrote is surely in.
      pause 0.2
      reported=$(report_time "$run")
      break
    fi
    pause 0.01
  done
  [[ -n "$ended" ]] || fail "the panel did not end within 20 s of Ctrl-C ${into} ms into the focus"
  rc=0
  wait "$panel_pid" || rc=$?
  panel_pid="" exe_pid=""
  end_focus
  kill "$stream_pid" 2>/dev/null || true
  wait "$stream_pid" 2>/dev/null || true
  stream_pid=""
  kill "$lease_pid" 2>/dev/null || true
  wait "$lease_pid" 2>/dev/null || true
  lease_pid=""
lease_pid=""
  # Not its end of file: what Wine started along with the panel may hold the FIFO open.
  kill "$stamper_pid" 2>/dev/null || true
  wait "$stamper_pid" 2>/dev/null || true
  stamper_pid=""
  [[ -n "$reported" ]] || fail "Ctrl-C ${into} ms into the focus: the panel never said it switched the laser off"
  ((rc == 0)) || echo "note: after Ctrl-C ${into} ms into the focus the panel ended with status $rc"
  echo "ctrl-c $into $on_sent $on_answered $focus_sent $asked $reported $ended" >>"$dir/points"
done

# The controller's frames as it received them, on its clock (whole ms); then the figures.
awk -v close_wait="$close_wait_ms" -v goal="$goal_ms" -v focus_ms="$focus_ms" \
  -v probe_sent="$probe_sent" -v probe_answered="$probe_answered" '
  function sorted_line(name, values, n,    i, j, v, median, text) {
    for (i = 2; i <= n; i++) {
      v = values[i]
      for (j = i - 1; j >= 1 && values[j] > v; j--) values[j + 1] = values[j]
      values[j + 1] = v
    }
    median = n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
    printf "  %-50s min %5.0f ms, median %5.0f ms, max %5.0f ms\n", name ":", values[1], median, values[n]
    return values[n]
  }
  FILENAME == ARGV[1] {
    if ($2 != "host>dev") next
    t = $1 * 1e6
    if ($3 == "sys-info" && !probes++) probe = t
    else if ($3 == "laser-on") on[++ons] = t
    else if ($3 == "single-focus") focus[++focuses] = t
    else if ($3 == "laser-off") off[++offs] = t
    next
  }
  {
    n++
    kind[n] = $1; into[n] = $2; sent[n] = $3; answered[n] = $4; focus_sent[n] = $5
    asked[n] = $6; done[n] = $7; ended[n] = $8
  }
  END {
    if (!probes || ons < n || focuses < n) {
      printf "FAIL: the trace has %d sys-info, %d laser-on and %d single-focus frames for %d points\n", probes, ons, focuses, n
      exit 1
    }
    # The laser-off frame of each point: the first after its single focus.
    k = 0
    for (p = 1; p <= n; p++) {
      off_at[p] = -1
      for (; k < offs; ) {
        k++
        if (off[k] > focus[p]) { off_at[p] = off[k]; break }
      }
      if (off_at[p] < 0) {
        printf "FAIL: no laser-off frame reached the controller after the %s %d ms into focus %d\n", kind[p], into[p], p
        exit 1
      }
    }
    # The trace clock plus shift is this clock: the read of the script came between its two
    # stamps, within the whole ms that the trace shows.
    low = probe_sent - probe - 1000
    high = probe_answered - probe
    shift = (low + high) / 2
    for (p = 1; p <= n; p++) frame[p] = off_at[p] + shift
    for (p = 1; p <= n; p++) {
      at = (asked[p] - focus_sent[p]) / 1000
      if (kind[p] == "request") {
        r++; to_answer[r] = (done[p] - asked[p]) / 1000; r_frame[r] = (frame[p] - asked[p]) / 1000
        printf "  request %4.0f ms into the focus: answer %5.0f ms, frame at the controller %5.0f ms\n", at, to_answer[r], r_frame[r]
      } else {
        c++; to_report[c] = (done[p] - asked[p]) / 1000; c_frame[c] = (frame[p] - asked[p]) / 1000
        to_end[c] = (ended[p] - asked[p]) / 1000
        printf "  Ctrl-C  %4.0f ms into the focus: report %5.0f ms, frame at the controller %5.0f ms, end %5.0f ms\n", at, to_report[c], c_frame[c], to_end[c]
      }
    }
    printf "the times at the controller to within +-%.1f ms (its trace placed on this clock by a read)\n", (high - low) / 2000
    # What a lone exchange costs, for comparison: laser on before each point.
    for (p = 1; p <= n; p++) {
      on_frame[p] = (on[p] + shift - sent[p]) / 1000
      on_answer[p] = (answered[p] - sent[p]) / 1000
    }
    printf "laser on, the call before each point, %d of them:\n", n
    sorted_line("request to the frame at the controller", on_frame, n)
    sorted_line("request to its answer", on_answer, n)
    worst = 0
    if (r) {
      printf "laser off by request, %d point(s) from 0.05 s to 2.8 s into a %d ms single focus:\n", r, focus_ms
      sorted_line("request to its answer", to_answer, r)
      v = sorted_line("request to the laser-off frame at the controller", r_frame, r)
      if (v > worst) worst = v
    }
    if (c) {
      printf "Ctrl-C, %d point(s) from 0.1 s to 2.8 s into that focus:\n", c
      report = sorted_line("to \"switched the laser off\" on stderr", to_report, c)
      v = sorted_line("to the laser-off frame at the controller", c_frame, c)
      if (v > worst) worst = v
      last = sorted_line("to the end of the panel", to_end, c)
      printf "closing the console (its handler waits %d ms for this clean-up), the worst Ctrl-C against it:\n", close_wait
      printf "  margin to the report %.0f ms, to the frame %.0f ms, to the end %.0f ms\n", close_wait - report, close_wait - v, close_wait - last
    }
    printf "the latest laser-off frame: %.0f ms after it was asked for, %s the %d ms goal\n", worst, worst <= goal ? "within" : "BEYOND", goal
  }
' "$dir/focus.log" "$dir/points" || fail "the figures could not be made"
