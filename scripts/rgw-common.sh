# shellcheck shell=bash disable=SC2034 # variables used by the sourcing scripts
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
KB_RGW_STS_KEY="${KB_RGW_STS_KEY:-kbteststskey0001}"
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

[[ "$KB_RGW_STOP_TIMEOUT" =~ ^[0-9]+$ ]] || {
  echo "rgw: error: KB_RGW_STOP_TIMEOUT must be whole seconds" >&2
  exit 1
}
[[ "$KB_RGW_START_TIMEOUT" =~ ^[0-9]+$ ]] || {
  echo "rgw: error: KB_RGW_START_TIMEOUT must be whole seconds" >&2
  exit 1
}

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

# Stops daemon $1 of this instance: TERM, up to KB_RGW_STOP_TIMEOUT seconds
# of waiting, then KILL. Succeeds when it does not run.
rgw_stop_one() {
  local d="$1" pid deadline
  if pid="$(rgw_live_pid "$d")"; then
    kill -TERM "$pid" 2>/dev/null || true
    deadline=$(($(date +%s%N) + KB_RGW_STOP_TIMEOUT * 1000000000))
    while rgw_pid_alive "$pid" && (($(date +%s%N) < deadline)); do sleep 0.02; done
    if rgw_pid_alive "$pid"; then
      rgw_say "killing $d (PID $pid, still running ${KB_RGW_STOP_TIMEOUT}s after TERM)"
      kill -KILL "$pid" 2>/dev/null || true
      deadline=$(($(date +%s%N) + 5000000000))
      while rgw_pid_alive "$pid" && (($(date +%s%N) < deadline)); do sleep 0.02; done
      if rgw_pid_alive "$pid"; then
        rgw_say "error: $d (PID $pid) survived KILL"
        return 1
      fi
    fi
  fi
  rm -f "$RGW_RUN/$d.pid"
}

# Stops every daemon of this instance, in reverse start order: radosgw, then
# the OSD while the monitor still answers (else the OSD waits for it on its
# way out), then the monitor.
rgw_stop_all() {
  local i rc=0
  for ((i = ${#RGW_DAEMONS[@]} - 1; i >= 0; i--)); do
    rgw_stop_one "${RGW_DAEMONS[i]}" || rc=1
  done
  return "$rc"
}

# Runs a Ceph daemon detached: its own session, stdin from /dev/null, output
# to a log file, and no other inherited file descriptor (a caller that pipes
# this script's output would otherwise wait for the daemons to exit).
launch() {
  local out="$RGW_LOG/$1.out"
  shift
  (
    for fd in /proc/self/fd/*; do
      fd="${fd##*/}"
      if ((fd > 2)); then eval "exec $fd>&-" 2>/dev/null || true; fi
    done
    exec setsid "$@" </dev/null >>"$out" 2>&1
  ) </dev/null >/dev/null 2>&1
}
