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

[[ "$KB_RGW_STOP_TIMEOUT" =~ ^[0-9]+$ ]] || rgw_die "KB_RGW_STOP_TIMEOUT must be whole seconds"
if [[ ! -d "$RGW_RUN" ]]; then
  exit 0
fi
t0=$(date +%s.%N)
rgw_stop_all
rm -f "$KB_RGW_DIR/env"
t1=$(date +%s.%N)
rgw_say "stopped ($KB_RGW_DIR) in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')s"
