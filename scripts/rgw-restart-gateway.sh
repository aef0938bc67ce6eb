#!/usr/bin/env bash
# Usage: scripts/rgw-restart-gateway.sh kill|start|restart
# Stops or starts the radosgw daemon alone of the local S3 server that
# scripts/rgw-start.sh started in the same work folder, keeping the monitor,
# the OSD and so every stored object: for tests of a store that goes away in
# the middle of requests and comes back with its data.
#   kill     SIGKILL to the PID in radosgw's pid file; waits until it is gone
#   start    starts radosgw again with the same config; waits until the S3
#            port answers
#   restart  kill, then start
# Settings: the same environment variables as rgw-start.sh (KB_RGW_DIR, ...).
set -euo pipefail

# shellcheck source=scripts/rgw-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/rgw-common.sh"
PATH="$PATH:/usr/sbin:/sbin"

action="${1:-}"
case "$action" in
  kill | start | restart) ;;
  *)
    echo "usage: $0 kill|start|restart" >&2
    exit 2
    ;;
esac

[[ -r "$RGW_CONF" ]] || rgw_die "no server in $KB_RGW_DIR (start it with scripts/rgw-start.sh)"
for d in mon.a osd.0; do
  rgw_live_pid "$d" >/dev/null || rgw_die "$d does not run in $KB_RGW_DIR: restart the whole server instead"
done

kill_gateway() {
  local pid deadline
  if pid="$(rgw_live_pid client.rgw)"; then
    kill -KILL "$pid" 2>/dev/null || true
    deadline=$(($(date +%s) + 10))
    while rgw_pid_alive "$pid"; do
      (($(date +%s) < deadline)) || rgw_die "radosgw (PID $pid) survived KILL"
      sleep 0.02
    done
  fi
  rm -f "$RGW_RUN/client.rgw.pid"
}

start_gateway() {
  local deadline
  if rgw_live_pid client.rgw >/dev/null; then return 0; fi
  launch client.rgw radosgw -c "$RGW_CONF" -n client.rgw
  deadline=$(($(date +%s) + KB_RGW_START_TIMEOUT))
  until curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$KB_RGW_PORT/" 2>/dev/null; do
    (($(date +%s) < deadline)) || rgw_die "radosgw did not answer on 127.0.0.1:$KB_RGW_PORT within ${KB_RGW_START_TIMEOUT}s (see $RGW_LOG/client.rgw.log)"
    sleep 0.1
  done
}

case "$action" in
  kill) kill_gateway ;;
  start) start_gateway ;;
  restart)
    kill_gateway
    start_gateway
    ;;
esac
rgw_say "gateway $action done ($KB_RGW_DIR)"
