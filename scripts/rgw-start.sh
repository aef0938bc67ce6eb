#!/usr/bin/env bash
# Starts a private, throw-away S3 server on 127.0.0.1: one ceph-mon, one
# ceph-osd and one radosgw (Ceph RGW, beast frontend), for the demo, the
# integration tests and the benchmarks. Installs the packages through
# scripts/setup.sh when radosgw is missing. Works as root or as a normal user:
# everything (config, data, pid files, sockets, logs) lives in the work folder;
# nothing is written to /etc, /var/run or /var/log.
#
# Every start wipes the work folder's data. A start is refused (exit 1) while
# the instance of the same work folder runs. On success it prints the endpoint
# and keys and writes "$KB_RGW_DIR/env", shell assignments of
#   KB_S3_ENDPOINT=http://127.0.0.1:PORT
#   KB_S3_ACCESS_KEY=...  KB_S3_SECRET_KEY=...
#   KB_S3_TLS_ENDPOINT=https://127.0.0.1:SSLPORT   (only with TLS)
# for tests and the demo to source (set -a; . "$KB_RGW_DIR/env"; set +a).
# Stop it with scripts/rgw-stop.sh (same settings), or run a command with a
# server around it with scripts/with-rgw.sh.
#
# Settings (environment variables, all optional):
#   KB_RGW_DIR            work folder                 [REPO/build/rgw]
#   KB_RGW_PORT           HTTP port of the S3 API     [18480]
#   KB_RGW_MON_PORT       monitor port (msgr2)        [18479]
#   KB_RGW_STORE          memstore | bluestore        [memstore]
#                         memstore: objects in RAM, fastest start, for short
#                         runs (its used-bytes count can wrap after many
#                         put/delete rounds and then every write hangs).
#                         bluestore: sparse file in the work folder, bounded
#                         RAM, ~4 s more to start; for benchmarks, soaks and
#                         any long run.
#   KB_RGW_MEMSTORE_BYTES memstore size cap           [2147483648 = 2 GiB]
#   KB_RGW_BLUESTORE_BYTES bluestore file size (sparse) [21474836480 = 20 GiB]
#   KB_RGW_ACCESS_KEY     S3 user's access key        [KBTESTACCESSKEY00001]
#   KB_RGW_SECRET_KEY     S3 user's secret key        [kbtestsecretkey000...1]
#                         (test credentials of a loopback-only server)
#   KB_RGW_STS_KEY        16 characters: the key that seals STS session
#                         tokens                      [kbteststskey0001]
#   KB_RGW_SSL_PORT       with the two below: beast also serves TLS on
#   KB_RGW_SSL_CERT         https://127.0.0.1:KB_RGW_SSL_PORT with this PEM
#   KB_RGW_SSL_KEY          certificate (chain) and PEM private key
#   KB_RGW_START_TIMEOUT  seconds to wait for each step of the start [60]
#   KB_RGW_STOP_TIMEOUT   seconds between TERM and KILL on stop [5]
# The OSD's own ports come from Ceph's default range (6800-7300), on 127.0.0.1.
set -euo pipefail

# shellcheck source=scripts/rgw-common.sh
. "$(dirname "${BASH_SOURCE[0]}")/rgw-common.sh"

t_start=$(date +%s.%N)

# --- Settings check ---------------------------------------------------------
is_port() { [[ "$1" =~ ^[0-9]+$ ]] && (($1 > 0 && $1 < 65536)); }
is_port "$KB_RGW_PORT" || rgw_die "KB_RGW_PORT='$KB_RGW_PORT' is not a port"
is_port "$KB_RGW_MON_PORT" || rgw_die "KB_RGW_MON_PORT='$KB_RGW_MON_PORT' is not a port"
case "$KB_RGW_STORE" in
  memstore | bluestore) ;;
  *) rgw_die "KB_RGW_STORE='$KB_RGW_STORE': use memstore or bluestore" ;;
esac
[[ "$KB_RGW_MEMSTORE_BYTES" =~ ^[0-9]+$ ]] || rgw_die "KB_RGW_MEMSTORE_BYTES must be a number of bytes"
[[ "$KB_RGW_BLUESTORE_BYTES" =~ ^[0-9]+$ ]] || rgw_die "KB_RGW_BLUESTORE_BYTES must be a number of bytes"
[[ "$KB_RGW_ACCESS_KEY" =~ ^[A-Za-z0-9]+$ ]] || rgw_die "KB_RGW_ACCESS_KEY must be letters and digits"
[[ "$KB_RGW_SECRET_KEY" =~ ^[A-Za-z0-9/+=]+$ ]] || rgw_die "KB_RGW_SECRET_KEY must be letters, digits, / + ="
[[ "$KB_RGW_STS_KEY" =~ ^[A-Za-z0-9]{16}$ ]] || rgw_die "KB_RGW_STS_KEY must be 16 letters and digits"
ssl=0
if [[ -n "$KB_RGW_SSL_PORT$KB_RGW_SSL_CERT$KB_RGW_SSL_KEY" ]]; then
  [[ -n "$KB_RGW_SSL_PORT" && -n "$KB_RGW_SSL_CERT" && -n "$KB_RGW_SSL_KEY" ]] ||
    rgw_die "TLS needs all of KB_RGW_SSL_PORT, KB_RGW_SSL_CERT and KB_RGW_SSL_KEY"
  is_port "$KB_RGW_SSL_PORT" || rgw_die "KB_RGW_SSL_PORT='$KB_RGW_SSL_PORT' is not a port"
  [[ "$KB_RGW_SSL_CERT" == /* ]] || KB_RGW_SSL_CERT="$(pwd)/$KB_RGW_SSL_CERT"
  [[ "$KB_RGW_SSL_KEY" == /* ]] || KB_RGW_SSL_KEY="$(pwd)/$KB_RGW_SSL_KEY"
  [[ -r "$KB_RGW_SSL_CERT" ]] || rgw_die "cannot read KB_RGW_SSL_CERT=$KB_RGW_SSL_CERT"
  [[ -r "$KB_RGW_SSL_KEY" ]] || rgw_die "cannot read KB_RGW_SSL_KEY=$KB_RGW_SSL_KEY"
  [[ "$KB_RGW_SSL_CERT$KB_RGW_SSL_KEY" != *[[:space:]]* ]] || rgw_die "TLS file paths must not contain spaces"
  ssl=1
fi
[[ "$KB_RGW_DIR" != *[[:space:]]* ]] || rgw_die "KB_RGW_DIR must not contain spaces (Ceph config values)"
# A UNIX socket path holds at most 107 bytes.
((${#RGW_RUN} + 24 <= 107)) || rgw_die "KB_RGW_DIR is too long for Ceph's admin sockets: $KB_RGW_DIR"

# --- Packages ---------------------------------------------------------------
# The Ceph tools are in /usr/bin, but a normal user's PATH may lack /usr/sbin.
PATH="$PATH:/usr/sbin:/sbin"
tools=(ceph-mon ceph-osd radosgw radosgw-admin ceph ceph-authtool monmaptool curl)
missing_tools() {
  local t m=()
  for t in "${tools[@]}"; do command -v "$t" >/dev/null 2>&1 || m+=("$t"); done
  printf '%s' "${m[*]}"
}
if [[ -n "$(missing_tools)" ]]; then
  rgw_say "missing $(missing_tools): running scripts/setup.sh"
  "$KB_REPO/scripts/setup.sh" >&2
  hash -r
  [[ -z "$(missing_tools)" ]] || rgw_die "still missing after scripts/setup.sh: $(missing_tools)"
fi

# --- Refuse a second start --------------------------------------------------
mkdir -p "$KB_RGW_DIR"
# Two starts or a start and a stop in the same work folder at once: refuse.
exec 9>"$KB_RGW_DIR/lock"
flock -n 9 || rgw_die "another rgw-start.sh or rgw-stop.sh is busy in $KB_RGW_DIR"
for d in "${RGW_DAEMONS[@]}"; do
  if pid="$(rgw_live_pid "$d")"; then
    rgw_die "an instance already runs in $KB_RGW_DIR ($d is PID $pid); stop it first with scripts/rgw-stop.sh (same KB_RGW_DIR)"
  fi
done
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
ports=("$KB_RGW_PORT" "$KB_RGW_MON_PORT")
((ssl)) && ports+=("$KB_RGW_SSL_PORT")
for p in "${ports[@]}"; do
  port_busy "$p" && rgw_die "127.0.0.1:$p is already in use (another program, or an instance with another KB_RGW_DIR); choose other KB_RGW_*PORT settings"
done

# --- From here on, a failure stops whatever was started ---------------------
started=0
step=""  # the daemon being set up, whose log a failure shows
on_exit() {
  local rc=$?
  if ((rc != 0 && started)); then
    rgw_say "start failed (exit $rc); stopping what was started. Logs: $RGW_LOG"
    local f
    for f in "$RGW_LOG/mkfs.out" "$RGW_LOG/tools.err" ${step:+"$RGW_LOG/$step.out" "$RGW_LOG/$step.log"}; do
      [[ -s "$f" ]] || continue
      printf -- '--- last lines of %s\n' "$f" >&2
      tail -n 12 "$f" >&2 || true
    done
    rgw_stop_all || true
    rm -f "$KB_RGW_DIR/env"
  fi
}
trap on_exit EXIT

# --- Fresh work folder ------------------------------------------------------
rm -rf "$RGW_DATA" "$RGW_RUN" "$RGW_LOG" "$KB_RGW_DIR/crash" "$RGW_CONF" \
  "$KB_RGW_DIR/keyring" "$KB_RGW_DIR/monmap" "$KB_RGW_DIR/env"
started=1
mkdir -p "$RGW_DATA/mon.a" "$RGW_DATA/osd.0" "$RGW_DATA/client.rgw" "$RGW_RUN" "$RGW_LOG" "$KB_RGW_DIR/crash"

fsid="$(cat /proc/sys/kernel/random/uuid)"
osd_uuid="$(cat /proc/sys/kernel/random/uuid)"

frontend="beast endpoint=127.0.0.1:$KB_RGW_PORT tcp_nodelay=1"
if ((ssl)); then
  frontend+=" ssl_endpoint=127.0.0.1:$KB_RGW_SSL_PORT ssl_certificate=$KB_RGW_SSL_CERT ssl_private_key=$KB_RGW_SSL_KEY"
fi

if [[ "$KB_RGW_STORE" == memstore ]]; then
  store_conf="osd_objectstore = memstore
memstore_device_bytes = $KB_RGW_MEMSTORE_BYTES"
else
  store_conf="osd_objectstore = bluestore
bluestore_block_create = true
bluestore_block_size = $KB_RGW_BLUESTORE_BYTES
bluestore_fsck_on_mount = false
osd_memory_target = 1073741824"
fi

# '$name' and '$cluster' are Ceph's own metavariables, expanded by Ceph.
cat >"$RGW_CONF" <<EOF
# Private config of a throw-away loopback S3 server, written by
# scripts/rgw-start.sh. Rewritten on every start.
[global]
fsid = $fsid
mon_host = [v2:127.0.0.1:$KB_RGW_MON_PORT]
mon_initial_members = a
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_msgr1 = false
ms_bind_ipv6 = false

# No authentication between the daemons. Then clients must also use crc on
# the monitor connection, or radosgw retries for 300 s and then fails with
# "failed to fetch mon config".
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
ms_mon_client_mode = crc

# Everything in the work folder.
run_dir = $RGW_RUN
admin_socket = $RGW_RUN/\$name.asok
pid_file = $RGW_RUN/\$name.pid
log_file = $RGW_LOG/\$name.log
mon_cluster_log_file = $RGW_LOG/cluster.log
crash_dir = $KB_RGW_DIR/crash
keyring = $KB_RGW_DIR/keyring
mon_data = $RGW_DATA/\$name
osd_data = $RGW_DATA/\$name
rgw_data = $RGW_DATA/\$name
log_to_stderr = false
err_to_stderr = false

# One OSD: one copy, few placement groups (RGW makes 6-8 pools).
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
osd_crush_chooseleaf_type = 0
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
mon_max_pg_per_osd = 1000

# Fast first start; a nearly full disk must not stop the monitor.
paxos_propose_interval = 0.05
mon_data_avail_crit = 1
mon_data_avail_warn = 2

[osd]
$store_conf

[client.rgw]
# Without tcp_nodelay=1 every GET waits about 40 ms.
rgw_frontends = $frontend
# No lifecycle worker: it sleeps in 5 s steps and holds up every stop by up
# to 10 s; bucket lifecycle rules are not used here.
rgw_enable_lc_threads = false
# STS on the S3 endpoint: temporary credentials (GetSessionToken, AssumeRole)
# whose session tokens the gateway seals with this key. With it, a wrong
# secret is answered AccessDenied (the STS engine's verdict), not
# SignatureDoesNotMatch.
rgw_s3_auth_use_sts = true
rgw_sts_key = $KB_RGW_STS_KEY
EOF

# Runs a Ceph command line tool with a time limit; output kept in a log file.
ceph_tool() {
  timeout "$KB_RGW_START_TIMEOUT" "$@" </dev/null 2>>"$RGW_LOG/tools.err"
}
CEPH=(ceph -c "$RGW_CONF" --connect-timeout 10)

# wait_for DAEMON WHAT CMD...: polls CMD every 0.1 s until it succeeds, for
# at most KB_RGW_START_TIMEOUT seconds; fails at once when DAEMON has written
# its pid file and exited since.
wait_for() {
  local d="$1" what="$2" deadline seen=0
  shift 2
  deadline=$(($(date +%s) + KB_RGW_START_TIMEOUT))
  until "$@" >/dev/null 2>&1; do
    if [[ -e "$RGW_RUN/$d.pid" ]]; then seen=1; fi
    if ((seen)) && ! rgw_live_pid "$d" >/dev/null; then
      rgw_die "$what exited during start (see $RGW_LOG/$d.log)"
    fi
    (($(date +%s) < deadline)) || rgw_die "$what did not come up within ${KB_RGW_START_TIMEOUT}s"
    sleep 0.1
  done
}

# --- Monitor ----------------------------------------------------------------
step=mon.a
ceph_tool ceph-authtool --create-keyring "$KB_RGW_DIR/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
ceph_tool monmaptool --create --clobber --fsid "$fsid" --addv a "[v2:127.0.0.1:$KB_RGW_MON_PORT]" \
  "$KB_RGW_DIR/monmap" >/dev/null
ceph_tool ceph-mon -c "$RGW_CONF" --mkfs -i a --monmap "$KB_RGW_DIR/monmap" \
  --keyring "$KB_RGW_DIR/keyring" >>"$RGW_LOG/mkfs.out" 2>&1
launch mon.a ceph-mon -c "$RGW_CONF" -i a
wait_for mon.a "ceph-mon" ceph_tool "${CEPH[@]}" mon stat

# --- OSD --------------------------------------------------------------------
step=osd.0
osd_id="$(ceph_tool "${CEPH[@]}" osd new "$osd_uuid")"
[[ "$osd_id" == 0 ]] || rgw_die "expected OSD id 0, the monitor gave '$osd_id'"
ceph_tool ceph-osd -c "$RGW_CONF" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$RGW_LOG/mkfs.out" 2>&1
launch osd.0 ceph-osd -c "$RGW_CONF" -i 0
osd_up() { ceph_tool "${CEPH[@]}" osd stat -f json | grep -q '"num_up_osds":1[,}]'; }
wait_for osd.0 "ceph-osd" osd_up

# --- RGW: the user (this also creates the default zone group), then radosgw -
step=client.rgw
ceph_tool radosgw-admin -c "$RGW_CONF" -n client.rgw user create --uid=kbtest \
  --display-name="kbackend_s3 test user" \
  --access-key="$KB_RGW_ACCESS_KEY" --secret-key="$KB_RGW_SECRET_KEY" >>"$RGW_LOG/user.json"
launch client.rgw radosgw -c "$RGW_CONF" -n client.rgw
http_up() { curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$KB_RGW_PORT/"; }
wait_for client.rgw "radosgw on 127.0.0.1:$KB_RGW_PORT" http_up
if ((ssl)); then
  # The handshake must happen; verification is left to the caller, who has
  # the CA (curl's 60: the certificate is not trusted by the system store).
  https_up() {
    local rc=0
    curl -sS -o /dev/null --max-time 2 "https://127.0.0.1:$KB_RGW_SSL_PORT/" || rc=$?
    ((rc == 0 || rc == 60))
  }
  wait_for client.rgw "radosgw TLS on 127.0.0.1:$KB_RGW_SSL_PORT" https_up
fi
# The user may ask STS for temporary credentials of its own (GetSessionToken):
# the gateway allows that only through a user policy, which needs the
# user-policy capability to be written. Tests also create roles and OpenID
# Connect providers (web identity) through the IAM API.
ceph_tool radosgw-admin -c "$RGW_CONF" -n client.rgw caps add --uid=kbtest --caps="user-policy=*;roles=*;oidc-provider=*" >>"$RGW_LOG/user.json"
sts_policy='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["sts:GetSessionToken"],"Resource":"*"}]}'
curl -fsS -o /dev/null --max-time 10 --aws-sigv4 "aws:amz:us-east-1:iam" \
  --user "$KB_RGW_ACCESS_KEY:$KB_RGW_SECRET_KEY" --data-urlencode "Action=PutUserPolicy" \
  --data-urlencode "UserName=kbtest" --data-urlencode "PolicyName=kb-session-tokens" \
  --data-urlencode "PolicyDocument=$sts_policy" "http://127.0.0.1:$KB_RGW_PORT/" ||
  rgw_die "the gateway refused the user policy for GetSessionToken"
# A role the user may assume (STS AssumeRole), allowed everything in S3:
# arn:aws:iam:::role/kb-role, for tests of profiles that assume a role.
ceph_tool radosgw-admin -c "$RGW_CONF" -n client.rgw role create --role-name=kb-role \
  --assume-role-policy-doc='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["arn:aws:iam:::user/kbtest"]},"Action":["sts:AssumeRole"]}]}' \
  >>"$RGW_LOG/user.json"
ceph_tool radosgw-admin -c "$RGW_CONF" -n client.rgw role-policy put --role-name=kb-role --policy-name=kb-s3 \
  --policy-doc='{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:*"],"Resource":"arn:aws:s3:::*"}]}' \
  >>"$RGW_LOG/user.json"
for d in "${RGW_DAEMONS[@]}"; do
  rgw_live_pid "$d" >/dev/null || rgw_die "$d is not running (no live PID in $RGW_RUN/$d.pid)"
done

# --- Env file for tests and the demo ----------------------------------------
env_tmp="$KB_RGW_DIR/env.tmp"
{
  echo "# Written by scripts/rgw-start.sh; source with: set -a; . THIS_FILE; set +a"
  echo "KB_S3_ENDPOINT=http://127.0.0.1:$KB_RGW_PORT"
  echo "KB_S3_ACCESS_KEY=$KB_RGW_ACCESS_KEY"
  echo "KB_S3_SECRET_KEY=$KB_RGW_SECRET_KEY"
  if ((ssl)); then echo "KB_S3_TLS_ENDPOINT=https://127.0.0.1:$KB_RGW_SSL_PORT"; fi
} >"$env_tmp"
mv "$env_tmp" "$KB_RGW_DIR/env"

t_end=$(date +%s.%N)
elapsed="$(awk -v a="$t_start" -v b="$t_end" 'BEGIN { printf "%.1f", b - a }')"
echo "rgw: S3 server up in ${elapsed}s (store: $KB_RGW_STORE, work folder: $KB_RGW_DIR)"
echo "  endpoint:   http://127.0.0.1:$KB_RGW_PORT"
if ((ssl)); then echo "  tls:        https://127.0.0.1:$KB_RGW_SSL_PORT"; fi
echo "  access key: $KB_RGW_ACCESS_KEY"
echo "  secret key: $KB_RGW_SECRET_KEY"
echo "  env file:   $KB_RGW_DIR/env"
echo "  stop with:  scripts/rgw-stop.sh"
