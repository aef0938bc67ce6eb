#!/usr/bin/env bash
# Stops the local S3 server that scripts/rgw-start.sh started in the same work
# folder: TERM to the PIDs in its pid files, a bounded wait
# (KB_RGW_STOP_TIMEOUT seconds, default 5), then KILL. Only processes whose
# command line names this work folder's config are signalled. Idempotent:
# succeeds when nothing runs. Keeps the logs; the next start wipes the data.
# Settings: the same environment variables as rgw-start.sh (KB_RGW_DIR, ...).
set -euo pipefail

# shellcheck source=scripts/rgw-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/rgw-common.sh"

if [[ ! -d "$RGW_RUN" ]]; then
  exit 0
fi
exec 9>"$KB_RGW_DIR/lock"
# Waits (bounded) for a start in progress rather than racing with it.
flock -w "$((KB_RGW_START_TIMEOUT * 5 + 10))" 9 || rgw_die "$KB_RGW_DIR is locked by another rgw-start.sh or rgw-stop.sh"
running=0
for d in "${RGW_DAEMONS[@]}"; do
  if rgw_live_pid "$d" >/dev/null; then running=1; fi
done
if ((!running)); then
  for d in "${RGW_DAEMONS[@]}"; do rm -f "$RGW_RUN/$d.pid"; done
  rm -f "$KB_RGW_DIR/env"
  rgw_say "nothing runs in $KB_RGW_DIR"
  exit 0
fi
t0=$(date +%s.%N)
rgw_stop_all || rgw_die "some daemon could not be stopped"
rm -f "$KB_RGW_DIR/env"
t1=$(date +%s.%N)
rgw_say "stopped ($KB_RGW_DIR) in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')s"
