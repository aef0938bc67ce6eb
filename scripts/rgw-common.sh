# shellcheck shell=bash
# Shared settings and helpers of rgw-start.sh, rgw-stop.sh and with-rgw.sh.
# Sourced, not run. See rgw-start.sh for the meaning of every setting.

KB_REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

KB_RGW_DIR="${KB_RGW_DIR:-$KB_REPO/build/rgw}"
KB_RGW_PORT="${KB_RGW_PORT:-18480}"
KB_RGW_MON_PORT="${KB_RGW_MON_PORT:-18479}"
KB_RGW_STORE="${KB_RGW_STORE:-memstore}"
KB_RGW_MEMSTORE_BYTES="${KB_RGW_MEMSTORE_BYTES:-2147483648}"    # 2 GiB
KB_RGW_BLUESTORE_BYTES="${KB_RGW_BLUESTORE_BYTES:-21474836480}" # 20 GiB, sparse
KB_RGW_ACCESS_KEY="${KB_RGW_ACCESS_KEY:-KBTESTACCESSKEY00001}"
KB_RGW_SECRET_KEY="${KB_RGW_SECRET_KEY:-kbtestsecretkey0000000000000000000000001}"
KB_RGW_SSL_PORT="${KB_RGW_SSL_PORT:-}"
KB_RGW_SSL_CERT="${KB_RGW_SSL_CERT:-}"
KB_RGW_SSL_KEY="${KB_RGW_SSL_KEY:-}"
KB_RGW_START_TIMEOUT="${KB_RGW_START_TIMEOUT:-60}"
KB_RGW_STOP_TIMEOUT="${KB_RGW_STOP_TIMEOUT:-5}"

# A relative work folder would change meaning once the daemons chdir to /.
case "$KB_RGW_DIR" in
  /*) ;;
  *) KB_RGW_DIR="$(pwd)/$KB_RGW_DIR" ;;
esac

RGW_CONF="$KB_RGW_DIR/ceph.conf"
RGW_RUN="$KB_RGW_DIR/run"
RGW_LOG="$KB_RGW_DIR/log"
RGW_DATA="$KB_RGW_DIR/data"
# Daemon names, in start order (stop goes the other way).
RGW_DAEMONS=(mon.a osd.0 client.rgw)

rgw_say() { printf 'rgw: %s\n' "$*" >&2; }
rgw_die() {
  rgw_say "error: $*"
  exit 1
}

# Prints the PID of daemon $1 if its pid file names a live process that runs
# with this instance's config file (so a reused PID is not mistaken for ours).
rgw_live_pid() {
  local f="$RGW_RUN/$1.pid" pid
  [[ -r "$f" ]] || return 1
  pid="$(tr -dc '0-9' <"$f")"
  [[ -n "$pid" && -r "/proc/$pid/cmdline" ]] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$RGW_CONF" || return 1
  printf '%s\n' "$pid"
}

# True while process $1 exists and is not a zombie (PID 1 of a container may
# not reap the daemons it inherits).
rgw_pid_alive() {
  local st
  st="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  st="${st##*) }"
  [[ -n "$st" && "${st:0:1}" != Z ]]
}

# Stops every daemon of this instance: TERM, a bounded wait, then KILL.
# Succeeds when nothing runs.
rgw_stop_all() {
  local d pid pids=() i
  for ((i = ${#RGW_DAEMONS[@]} - 1; i >= 0; i--)); do
    d="${RGW_DAEMONS[i]}"
    if pid="$(rgw_live_pid "$d")"; then
      kill -TERM "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done
  if ((${#pids[@]} > 0)); then
    local deadline=$((SECONDS + KB_RGW_STOP_TIMEOUT)) alive
    while :; do
      alive=()
      for pid in "${pids[@]}"; do
        if rgw_pid_alive "$pid"; then alive+=("$pid"); fi
      done
      ((${#alive[@]} == 0)) && break
      if ((SECONDS >= deadline)); then
        rgw_say "killing ${alive[*]} (still running after ${KB_RGW_STOP_TIMEOUT}s)"
        kill -KILL "${alive[@]}" 2>/dev/null || true
        local kdeadline=$((SECONDS + 5))
        while ((SECONDS < kdeadline)); do
          alive=()
          for pid in "${pids[@]}"; do
            if rgw_pid_alive "$pid"; then alive+=("$pid"); fi
          done
          ((${#alive[@]} == 0)) && break
          sleep 0.05
        done
        break
      fi
      sleep 0.05
    done
  fi
  for d in "${RGW_DAEMONS[@]}"; do rm -f "$RGW_RUN/$d.pid"; done
}
