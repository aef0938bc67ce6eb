#!/usr/bin/env bash
# Usage: scripts/with-rgw.sh CMD [ARGS...]
# Starts the local S3 server (scripts/rgw-start.sh), runs CMD with the
# server's env file exported (KB_S3_ENDPOINT, KB_S3_ACCESS_KEY,
# KB_S3_SECRET_KEY and, with TLS, KB_S3_TLS_ENDPOINT), and stops the server
# afterwards whatever happens (normal end, failure, INT, TERM). Exits with
# CMD's exit status (128+N when this script was killed by signal N).
# Settings: the same environment variables as rgw-start.sh. The start
# script's report goes to stderr, so CMD's stdout stays its own.
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/rgw-common.sh
. "$here/rgw-common.sh"

child=""
stopped=0
stop_server() {
  ((stopped)) && return 0
  stopped=1
  "$here/rgw-stop.sh" || rgw_say "warning: rgw-stop.sh failed"
}
# shellcheck disable=SC2317 # called from the traps below
on_signal() {
  local sig="$1" code="$2"
  trap - INT TERM
  if [[ -n "$child" ]]; then
    kill -"$sig" "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  stop_server
  exit "$code"
}
trap stop_server EXIT
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM

"$here/rgw-start.sh" >&2

set -a
# shellcheck source=/dev/null
. "$KB_RGW_DIR/env"
set +a

# In the background so that a signal reaches the traps at once. A background
# job of a script would read /dev/null and ignore INT and QUIT: pass stdin on
# and restore the default signal actions.
set +e
(
  trap - INT QUIT
  exec "$@"
) <&0 &
child=$!
wait "$child"
rc=$?
set -e
child=""
stop_server
exit "$rc"
