#!/usr/bin/env bash
# wine_prefix.sh up|down STATE_DIR: the Wine prefix for a test run (the test fixture
# wine_prefix; WINEPREFIX and the rest as the preset's environment sets them).
#   up    makes the prefix when there is none, then brings up its background programs
#         (services, device manager, desktop) under a persistent Wine server, their output
#         in STATE_DIR/wine.log. A test's first Wine process would otherwise make the
#         prefix while the others wait (long enough to time out on a busy machine), and the
#         background programs it starts would hold its output open, so that ctest waits
#         for them until the test times out.
#   down  stops the server, when up started it (a server someone else started, such as
#         the one scripts/test-windows.sh starts, is left running).
set -euo pipefail
action=$1 state=$2
mkdir -p "$state"
log=$state/wine.log ours=$state/server-started-here
prefix=${WINEPREFIX:-$HOME/.wine}
case $action in
up)
  mkdir -p "$prefix" # the server starts in it
  # start_server: a persistent server; true when it was started here, false when one was
  # running already.
  start_server() {
    local rc=0
    wineserver -p </dev/null >>"$log" 2>&1 || rc=$?
    case $rc in
    0) return 0 ;;
    2) return 1 ;;
    *)
      echo "wine_prefix: wineserver -p failed (exit ${rc}); ${log}:"
      tail -n 20 "$log"
      exit 1
      ;;
    esac
  }
  # boot ARGS...: wineboot, its output and that of the programs it starts in the log.
  boot() {
    if ! wineboot "$@" </dev/null >>"$log" 2>&1; then
      echo "wine_prefix: wineboot $* failed; ${log}:"
      tail -n 20 "$log"
      exit 1
    fi
  }
  if start_server; then
    : >"$ours"
    # A new prefix is made under a server of its own instead, waited for until every
    # program of the making has ended and that server with them: tests started right after
    # the making now and then could not start their programs. (With a server running
    # already, the registry may be made but not yet written out: that prefix is not new.)
    if [[ ! -f "$prefix/system.reg" ]]; then
      echo "wine_prefix: making ${prefix}"
      wineserver -k 2>/dev/null || true
      wineserver -w
      boot --init
      wineserver -w
      start_server || rm -f "$ours"
    fi
  fi
  boot
  echo "wine_prefix: ${prefix} is up"
  ;;
down)
  if [[ -f "$ours" ]]; then
    rm -f "$ours"
    wineserver -k 2>/dev/null || true
  fi
  ;;
*)
  echo "usage: wine_prefix.sh up|down STATE_DIR" >&2
  exit 2
  ;;
esac
