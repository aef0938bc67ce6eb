#!/usr/bin/env bash
# Usage: scripts/bench.sh [--smoke] [--no-setup]
# Compares the plug-in with the S3 tools a user already has, in one run on
# one local S3 server (bluestore on a sparse file), on the same objects:
#   plugin     libkbackend_s3 through the host interface (bench/plugin_host_load)
#   plugin-spool  the same with a spool on the local disk; its puts are timed
#              until the spool is empty
#   s3-client  the plug-in's S3 client layer alone (bench/s3_client_load)
#   curl       curl --parallel --aws-sigv4
#   rclone     rclone --transfers C
#   aws        the aws CLI, max_concurrent_requests C
# Workloads: put N objects; a wildcard query (plug-in) or listing and download
# of all of them (the others); N single-key reads; teardown of the bucket. At
# each concurrency, for N small and N large objects, repeated; the clients
# take turns within each repetition so they share the machine's noise.
# Then a big bucket (BIG_N small objects under four subtrees, filled with the
# S3 client layer, untimed): the plug-in's queries of one key, of ten objects,
# of 1% and of all, the peers' nearest equivalents (a prefix listing and the
# downloads for curl, a path and an include filter for rclone), the plug-in's
# ten-object query written so that no prefix narrows its listing, and the
# teardown of a full bucket by the plug-in, rclone and curl. Then the small
# puts through 1 storage and through 100 storages of one volume; then puts of
# N small objects at 64 in flight through a spool while the gateway is
# killed, and the drain once it is started again.
# Writes build-bench/report/: report.md, rates.png with rates-*.dat,
# results.csv (one line per timed step), storages.csv, spool.csv, callgrind.csv,
# key_expr_bench.json.
#
# Settings (environment variables):
#   KB_BENCH_SMALL_N / KB_BENCH_SMALL_SIZE   [2000 / 1024]
#   KB_BENCH_LARGE_N / KB_BENCH_LARGE_SIZE   [200 / 1048576]
#   KB_BENCH_REPS                 repetitions                       [3]
#   KB_BENCH_CONCURRENCY          requests in flight                ["1 16 64"]
#   KB_BENCH_CLIENTS              ["plugin plugin-spool s3-client curl rclone aws"]
#   KB_BENCH_C1_SHARE             at concurrency 1 each client moves N / this
#                                 many objects (a PUT there waits for the
#                                 store's sync, ~30 ms)                [20]
#   KB_BENCH_AWS_SHARE            the aws CLI moves N / this many objects: it
#                                 is several times slower than the others and
#                                 would take most of the time budget   [5]
#   KB_BENCH_AWS_GETS             single reads by the aws CLI, one process each [16]
#   KB_BENCH_RUN_TIMEOUT          seconds for one timed step        [180]
#   KB_BENCH_BUDGET               seconds for all timed steps; later
#                                 repetitions are left out once it is spent [1020]
#   KB_BENCH_BIG_N                objects in the big bucket; 0 leaves it out [100000]
#   KB_BENCH_BIG_TIMEOUT          seconds for one timed step on it   [300]
#   KB_BENCH_BIG_BUDGET           seconds for its repeated short queries;
#                                 later repetitions are left out once it is
#                                 spent (the query of all and the teardowns
#                                 run once, always)                 [300]
#   KB_BENCH_CALLGRIND_N          PUTs of 1 KiB at concurrency 16 counted with callgrind [200]
#   KB_BENCH_PORT                 first port tried for the S3 server [18780]
#   KB_JOBS                       build parallelism                 [nproc]
# --smoke: tiny N (a big bucket of 300), one repetition, for checking the script
# in a few minutes.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
smoke=0 setup=1
for arg in "$@"; do
  case "$arg" in
    --smoke) smoke=1 ;;
    --no-setup) setup=0 ;;
    -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--smoke] [--no-setup]" >&2; exit 2 ;;
  esac
done

if ((smoke)); then
  : "${KB_BENCH_SMALL_N:=40}" "${KB_BENCH_LARGE_N:=4}" "${KB_BENCH_REPS:=1}" "${KB_BENCH_CALLGRIND_N:=40}"
  : "${KB_BENCH_AWS_GETS:=4}" "${KB_BENCH_BUDGET:=240}" "${KB_BENCH_BIG_N:=300}" "${KB_BENCH_BIG_BUDGET:=60}"
fi
SMALL_N="${KB_BENCH_SMALL_N:-2000}" SMALL_SIZE="${KB_BENCH_SMALL_SIZE:-1024}"
LARGE_N="${KB_BENCH_LARGE_N:-200}" LARGE_SIZE="${KB_BENCH_LARGE_SIZE:-1048576}"
REPS="${KB_BENCH_REPS:-3}"
C1_SHARE="${KB_BENCH_C1_SHARE:-20}"
AWS_SHARE="${KB_BENCH_AWS_SHARE:-5}"
read -r -a CONCURRENCY <<<"${KB_BENCH_CONCURRENCY:-1 16 64}"
read -r -a CLIENTS <<<"${KB_BENCH_CLIENTS:-plugin plugin-spool s3-client curl rclone aws}"
export BENCH_AWS_GETS="${KB_BENCH_AWS_GETS:-16}"
export BENCH_RUN_TIMEOUT="${KB_BENCH_RUN_TIMEOUT:-180}"
BUDGET="${KB_BENCH_BUDGET:-1020}"
CALLGRIND_N="${KB_BENCH_CALLGRIND_N:-200}"
BIG_N="${KB_BENCH_BIG_N:-100000}"
BIG_TIMEOUT="${KB_BENCH_BIG_TIMEOUT:-300}"
BIG_BUDGET="${KB_BENCH_BIG_BUDGET:-300}"
for v in C1_SHARE AWS_SHARE SMALL_N SMALL_SIZE LARGE_N LARGE_SIZE REPS BENCH_AWS_GETS BENCH_RUN_TIMEOUT BUDGET \
  CALLGRIND_N BIG_N BIG_TIMEOUT BIG_BUDGET; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || { echo "bench: $v='${!v}' is not a whole number" >&2; exit 2; }
done
# Object names in the big bucket have six digits per subtree; its queries
# need ten objects in one subtree.
((BIG_N == 0 || (BIG_N >= 100 && BIG_N <= 2000000))) ||
  { echo "bench: KB_BENCH_BIG_N=$BIG_N: use 0, or 100 to 2000000" >&2; exit 2; }

say() { printf '\n== %s\n' "$*" >&2; }
build="$repo/build-bench"
out="$build/report"
work="$build/work"

# --- Packages and release build ---------------------------------------------
if ((setup)); then
  say "Installing what is missing (scripts/setup.sh --with-bench)"
  "$repo/scripts/setup.sh" --with-bench
fi
say "Release build in build-bench/"
(cd "$repo" && cmake --preset bench >/dev/null &&
  timeout 1200 cmake --build --preset bench -j "${KB_JOBS:-$(nproc)}" >/dev/null)

# --- The S3 server ----------------------------------------------------------
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port="${KB_BENCH_PORT:-18780}"
for ((tries = 0; tries < 50; tries++)); do
  if port_free "$port" && port_free "$((port - 1))"; then break; fi
  port=$((port + 10))
done
export KB_RGW_DIR="$build/rgw" KB_RGW_STORE=bluestore KB_RGW_PORT="$port" KB_RGW_MON_PORT="$((port - 1))"
stop_server() { "$repo/scripts/rgw-stop.sh" >/dev/null 2>&1 || true; }
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
say "Starting the local S3 server (bluestore) on 127.0.0.1:$port"
timeout 180 "$repo/scripts/rgw-start.sh" >/dev/null
set -a
# shellcheck source=/dev/null
. "$KB_RGW_DIR/env"
set +a

server_pids=()
for d in mon.a osd.0 client.rgw; do server_pids+=("$(tr -dc '0-9' <"$KB_RGW_DIR/run/$d.pid")"); done
tick="$(getconf CLK_TCK)"
# CPU seconds the server's processes have used so far (user + system).
server_cpu() {
  local pid st sum=0
  for pid in "${server_pids[@]}"; do
    st="$(cat "/proc/$pid/stat" 2>/dev/null)" || continue
    st="${st##*) }"
    sum=$((sum + $(awk '{ print $12 + $13 }' <<<"$st")))
  done
  awk -v s="$sum" -v t="$tick" 'BEGIN { printf "%.2f", s / t }'
}

# --- Objects as files, for the peers ----------------------------------------
say "Writing the objects as files"
rm -rf "$work" "$out"
mkdir -p "$work" "$out"
python3 - "$work" "$SMALL_N" "$SMALL_SIZE" "$LARGE_N" "$LARGE_SIZE" <<'EOF'
import os, sys
root = sys.argv[1]
for tag, n, size in (("small", int(sys.argv[2]), int(sys.argv[3])), ("large", int(sys.argv[4]), int(sys.argv[5]))):
    d = os.path.join(root, "src-" + tag, "o")
    os.makedirs(d)
    for i in range(n):
        with open(os.path.join(d, "%06d" % i), "wb") as f:
            f.write(os.urandom(size))
EOF

curl_admin() {
  timeout 60 curl -sS -o /dev/null -w '%{http_code}' --aws-sigv4 "aws:amz:default:s3" \
    --user "$KB_S3_ACCESS_KEY:$KB_S3_SECRET_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@"
}

results="$out/results.csv"
echo "rep,size,concurrency,client,workload,objects,wall_s,user_s,sys_s,max_rss_kb,server_cpu_s,status" >"$results"
t0=$(date +%s)

# measure REP SIZE C CLIENT WORKLOAD OBJECTS [STEP]: one timed step of
# client.sh (STEP, or else WORKLOAD), one line of results.csv.
measure() {
  local tag="$1-$2-$3-$4-$5" s0 s1 w0 w1 status=ok
  s0="$(server_cpu)"
  w0=$(date +%s%N)
  local rc=0
  /usr/bin/time -f '%U %S %M' -o "$work/time.$tag" \
    "$repo/scripts/bench/client.sh" "$4" "${7:-$5}" >"$work/out.$tag" 2>"$work/err.$tag" || rc=$?
  # time ignores INT itself, so this shell never sees an interrupt of the step.
  ((rc == 130 || rc == 143)) && exit "$rc"
  ((rc == 0)) || status=failed
  w1=$(date +%s%N)
  s1="$(server_cpu)"
  local u s m
  read -r u s m < <(tail -n 1 "$work/time.$tag")
  echo "$1,$2,$3,$4,$5,$6,$(awk -v a="$w0" -v b="$w1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'),$u,$s,$m,$(awk -v a="$s0" -v b="$s1" 'BEGIN { printf "%.2f", b - a }'),$status" >>"$results"
  if [[ $status != ok ]]; then
    echo "bench: $4 $5 failed (rep $1, size $2, concurrency $3): $(tail -n 3 "$work/err.$tag" | tr '\n' ' ')" >&2
    return 1
  fi
}

# run_client REP SIZE_TAG N SIZE C CLIENT: a fresh bucket, the four workloads.
run_client() {
  local rep="$1" tag="$2" n="$3" size="$4" c="$5" client="$6"
  [[ "$client" == aws ]] && n=$(((n + AWS_SHARE - 1) / AWS_SHARE))
  export BENCH_BUCKET="kbb-r$rep-$tag-c$c-$client" BENCH_COUNT="$n" BENCH_SIZE="$size" BENCH_CONC="$c"
  export BENCH_SRC="$work/src-$tag" BENCH_WORK="$work/$BENCH_BUCKET" BENCH_BIN="$build"
  [[ "$(curl_admin -X PUT "$KB_S3_ENDPOINT/$BENCH_BUCKET")" == 200 ]] || { echo "bench: cannot create $BENCH_BUCKET" >&2; return 1; }
  "$repo/scripts/bench/client.sh" "$client" prepare
  local w objects ok=1
  for w in put query get teardown; do
    objects="$n"
    [[ "$client/$w" == aws/get ]] && objects=$((n < BENCH_AWS_GETS ? n : BENCH_AWS_GETS))
    measure "$rep" "$size" "$c" "$client" "$w" "$objects" || { ok=0; break; }
  done
  # The bucket must be gone; whatever a failed step left is removed untimed.
  if [[ "$(curl_admin -I "$KB_S3_ENDPOINT/$BENCH_BUCKET")" != 404 ]]; then
    ((ok)) && echo "$rep,$size,$c,$client,teardown-check,$n,0,0,0,0,0,bucket-left" >>"$results"
    BENCH_CONC=16 "$repo/scripts/bench/client.sh" s3-client teardown >/dev/null 2>&1 || true
  fi
  rm -rf "$BENCH_WORK"
}

say "Timed runs: ${#CLIENTS[@]} clients, concurrency ${CONCURRENCY[*]}, $REPS repetitions, budget ${BUDGET}s"
skipped=0 round=0
((C1_SHARE > 0)) || C1_SHARE=1
((AWS_SHARE > 0)) || AWS_SHARE=1
for ((rep = 1; rep <= REPS; rep++)); do
  for shape in "small $SMALL_N $SMALL_SIZE" "large $LARGE_N $LARGE_SIZE"; do
    read -r tag n size <<<"$shape"
    for c in "${CONCURRENCY[@]}"; do
      if (($(date +%s) - t0 > BUDGET)); then skipped=1; continue; fi
      # A different client goes first in every round.
      k=$((round++ % ${#CLIENTS[@]}))
      order=("${CLIENTS[@]:k}" "${CLIENTS[@]:0:k}")
      count="$n"
      ((c == 1)) && count=$(((n + C1_SHARE - 1) / C1_SHARE))
      echo "rep $rep, $count x $size bytes, concurrency $c: ${order[*]}" >&2
      for client in "${order[@]}"; do
        run_client "$rep" "$tag" "$count" "$size" "$c" "$client" || true
      done
    done
  done
done
((skipped)) && echo "bench: the time budget of ${BUDGET}s ran out; later rounds were left out" >&2

# --- The big bucket ---------------------------------------------------------
# BIG_N objects of SMALL_SIZE bytes: 1% (at least one) under big/v/, the rest
# spread over big/s/, big/t/ and big/u/, each subtree numbered a000000 on.
# Every client asks at 64 in flight (the plug-in reads at up to 64 anyway).
BIG_C=64
big_fill_s="" big_skipped=0
big_clients=()
for client in plugin curl rclone; do
  [[ " ${CLIENTS[*]} " == *" $client "* ]] && big_clients+=("$client")
done
if ((BIG_N > 0 && ${#big_clients[@]} > 0)); then
  big_percent=$((BIG_N / 100 > 0 ? BIG_N / 100 : 1))
  big_rest=$((BIG_N - big_percent))
  big_in_s=$(((big_rest + 2) / 3))
  big_few=$((big_in_s < 10 ? big_in_s : 10))
  awk -v n="$BIG_N" -v v="$big_percent" 'BEGIN {
    for (i = 0; i < v; i++) printf "big/v/a%06d\n", i
    for (j = 0; j < n - v; j++) printf "big/%s/a%06d\n", substr("stu", j % 3 + 1, 1), int(j / 3)
  }' >"$work/big-names.txt"

  # fill_big BUCKET: a fresh bucket with every object, untimed.
  fill_big() {
    [[ "$(curl_admin -X PUT "$KB_S3_ENDPOINT/$1")" == 200 ]] || { echo "bench: cannot create $1" >&2; return 1; }
    local w0 w1
    w0=$(date +%s%N)
    timeout "$((BIG_TIMEOUT + 15))" "$build/bench/s3_client_load" --workload put --bucket "$1" \
      --names "$work/big-names.txt" --size "$SMALL_SIZE" --concurrency "$BIG_C" --time-limit "$BIG_TIMEOUT" \
      >/dev/null 2>"$work/fill.$1.err" || { echo "bench: filling $1 failed: $(tail -n 1 "$work/fill.$1.err")" >&2; return 1; }
    w1=$(date +%s%N)
    big_fill_s+="${big_fill_s:+ }$(awk -v a="$w0" -v b="$w1" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')"
    echo "filled $1: $BIG_N objects in ${big_fill_s##* } s" >&2
  }
  # gone_or_clean REP CLIENT: after a teardown, the bucket must be gone.
  gone_or_clean() {
    [[ "$(curl_admin -I "$KB_S3_ENDPOINT/$BENCH_BUCKET")" == 404 ]] && return 0
    echo "$1,$SMALL_SIZE,$BIG_C,$2,big-teardown-check,$BIG_N,0,0,0,0,0,bucket-left" >>"$results"
    BENCH_CONC=16 "$repo/scripts/bench/client.sh" s3-client teardown >/dev/null 2>&1 || true
  }
  big_env() {
    export BENCH_BUCKET="$1" BENCH_COUNT="$BIG_N" BENCH_SIZE="$SMALL_SIZE" BENCH_CONC="$BIG_C"
    export BENCH_WORK="$work/big-$2" BENCH_BIN="$build" BENCH_RUN_TIMEOUT="$BIG_TIMEOUT"
  }
  # The parts of the bucket a query asks for, in each client's terms:
  # row  objects  plug-in selector  curl prefix  rclone path  rclone include.
  # "-" is a client that has no such row; whole-listing is the ten-object
  # query led by a wildcard, which no listing prefix can narrow.
  big_queries=(
    "one 1 bench/big/s/a000000 - - -"
    "few $big_few bench/big/s/a00000\$* big/s/a00000 big/s a00000*"
    "whole-listing $big_few bench/*/s/a00000\$* - - -"
    "percent $big_percent bench/big/v/** big/v/ big/v ''"
  )
  # big_select REP CLIENT ROW OBJECTS SELECTOR PREFIX RPATH RINCLUDE: one
  # timed query ('' an empty field), its objects counted afterwards.
  big_select() {
    local rep="$1" client="$2" row="$3"
    big_env "$big_bucket" "$client"
    export BENCH_COUNT="$4" BENCH_SELECTOR="$5" BENCH_PREFIX="${6#\'\'}" BENCH_RPATH="${7#\'\'}"
    export BENCH_RINCLUDE="${8#\'\'}"
    if measure "$rep" "$SMALL_SIZE" "$BIG_C" "$client" "big-$row" "$4" select &&
      ! "$repo/scripts/bench/client.sh" "$client" verify 2>>"$work/err.verify"; then
      sed -i '$ s/,ok$/,wrong-count/' "$results"
      echo "bench: $client big-$row: $(tail -n 1 "$work/err.verify")" >&2
    fi
    rm -rf "$BENCH_WORK"
  }

  say "Big bucket: $BIG_N x $SMALL_SIZE bytes, ${big_clients[*]}"
  big_bucket=kbb-big-query
  if fill_big "$big_bucket"; then
    big_t0=$(date +%s)
    for ((rep = 1; rep <= REPS; rep++)); do
      if ((rep > 1 && $(date +%s) - big_t0 > BIG_BUDGET)); then big_skipped=1; break; fi
      k=$(((rep - 1) % ${#big_clients[@]}))
      order=("${big_clients[@]:k}" "${big_clients[@]:0:k}")
      echo "big bucket, rep $rep: ${order[*]}" >&2
      for client in "${order[@]}"; do
        for q in "${big_queries[@]}"; do
          read -r row objects selector prefix rpath rinclude <<<"$q"
          [[ "$client" != plugin && "$prefix" == - ]] && continue
          big_select "$rep" "$client" "$row" "$objects" "$selector" "$prefix" "$rpath" "$rinclude" || true
        done
      done
    done
    echo "big bucket, all of it: ${big_clients[*]}" >&2
    for client in "${big_clients[@]}"; do
      big_select 1 "$client" all "$BIG_N" 'bench/**' "''" "''" "''" || true
    done
    # Each teardown empties a full bucket: the first takes the one queried.
    echo "big bucket, teardown: ${big_clients[*]}" >&2
    t=0
    for client in "${big_clients[@]}"; do
      if ((t++ > 0)); then big_bucket="kbb-big-teardown-$client"; fill_big "$big_bucket" || continue; fi
      big_env "$big_bucket" "$client"
      measure 1 "$SMALL_SIZE" "$BIG_C" "$client" big-teardown "$BIG_N" teardown || true
      gone_or_clean 1 "$client"
      rm -rf "$BENCH_WORK"
    done
  fi
fi

# --- Storages of one volume -------------------------------------------------
# SMALL_N puts at 64 in flight through 1 storage, then spread over 100
# storages of the one volume (on one bucket): the threads the driver's
# process had, its peak RSS and the rate. One run each.
say "Storages of one volume: $SMALL_N puts at 64 in flight through 1 and 100 storages"
sv="$out/storages.csv"
echo "storages,objects,seconds,threads,max_rss_kb,user_s,sys_s,status" >"$sv"
for storages in 1 100; do
  bucket="kbb-storages-$storages" status=ok
  curl_admin -X PUT "$KB_S3_ENDPOINT/$bucket" >/dev/null
  /usr/bin/time -f '%U %S %M' -o "$work/time.storages-$storages" \
    timeout "$((BENCH_RUN_TIMEOUT + 15))" "$build/bench/plugin_host_load" --plugin "$build/libkbackend_s3.so" \
    --workload put --bucket "$bucket" --count "$SMALL_N" --size "$SMALL_SIZE" --concurrency 64 \
    --storages "$storages" --time-limit "$BENCH_RUN_TIMEOUT" >"$work/out.storages-$storages" \
    2>"$work/err.storages-$storages" || status=failed
  u=0 s=0 m=0
  read -r u s m < <(tail -n 1 "$work/time.storages-$storages" 2>/dev/null) || true
  python3 - "$work/out.storages-$storages" "$storages" "$SMALL_N" "$u" "$s" "$m" "$status" >>"$sv" <<'PY' || true
import json, sys
path, storages, n, u, s, m, status = sys.argv[1:]
try:
    line = json.loads(open(path).read().strip().splitlines()[-1])
except (OSError, ValueError, IndexError):
    line, status = {}, "failed"
print(f"{storages},{n},{line.get('seconds', 0)},{line.get('threads', 0)},{m},{u},{s},{status}")
PY
  [[ $status == ok ]] || echo "bench: $storages storages: $(tail -n 3 "$work/err.storages-$storages" | tr '\n' ' ')" >&2
  BENCH_BUCKET="$bucket" BENCH_COUNT="$SMALL_N" BENCH_SIZE="$SMALL_SIZE" BENCH_CONC=16 BENCH_WORK="$work/storages" \
    BENCH_BIN="$build" "$repo/scripts/bench/client.sh" s3-client teardown >/dev/null 2>&1 || true
done

# --- Puts through a spool while the store is away ---------------------------
# The driver kills the gateway once its storage exists, puts, starts the
# gateway again and waits until the spool is empty.
say "Puts through a spool while the gateway is away, then the drain"
spool_csv="$out/spool.csv"
echo "rep,objects,size,concurrency,put_s,drained_s,draining_s,user_s,sys_s,max_rss_kb,status" >"$spool_csv"
for ((rep = 1; rep <= REPS; rep++)); do
  bucket="kbb-r$rep-spool-away"
  [[ "$(curl_admin -X PUT "$KB_S3_ENDPOINT/$bucket")" == 200 ]] || { echo "bench: cannot create $bucket" >&2; continue; }
  status=ok
  /usr/bin/time -f '%U %S %M' -o "$work/time.spool-away-$rep" \
    timeout 600 "$build/bench/plugin_host_load" --plugin "$build/libkbackend_s3.so" --workload put \
    --bucket "$bucket" --count "$SMALL_N" --size "$SMALL_SIZE" --concurrency 64 --spool "$work/spool-away-$rep" \
    --away-command "$repo/scripts/rgw-restart-gateway.sh kill >/dev/null 2>&1" \
    --back-command "$repo/scripts/rgw-restart-gateway.sh start >/dev/null 2>&1" \
    >"$work/out.spool-away-$rep" 2>"$work/err.spool-away-$rep" || status=failed
  read -r u s m < <(tail -n 1 "$work/time.spool-away-$rep")
  python3 - "$work/out.spool-away-$rep" "$rep" "$SMALL_N" "$SMALL_SIZE" "$u" "$s" "$m" "$status" >>"$spool_csv" <<'EOF'
import json, sys
path, rep, n, size, u, s, m, status = sys.argv[1:]
try:
    o = json.loads(open(path).read().strip().splitlines()[-1])
    put, drained, draining = o["seconds"], o["drained_seconds"], o["draining_seconds"]
except (OSError, ValueError, KeyError, IndexError):
    put = drained = draining = 0
    status = "failed"
print(f"{rep},{n},{size},64,{put:.3f},{drained:.3f},{draining:.3f},{u},{s},{m},{status}")
EOF
  rm -rf "$work/spool-away-$rep"
done
# The gateway's process is a new one: the server's CPU is read from it on.
server_pids=()
for d in mon.a osd.0 client.rgw; do server_pids+=("$(tr -dc '0-9' <"$KB_RGW_DIR/run/$d.pid")"); done

# --- Instructions per request (callgrind) -----------------------------------
# The difference between a run of CALLGRIND_N and one of a tenth as many PUTs
# takes the start-up out of the count.
say "Counting client instructions with callgrind"
cg="$out/callgrind.csv"
echo "client,puts,instructions,status" >"$cg"
count_instructions() {
  local client="$1" n="$2" f="$work/cg.$1.$2"
  export BENCH_BUCKET="kbb-cg-$client-$n" BENCH_COUNT="$n" BENCH_SIZE="$SMALL_SIZE" BENCH_CONC=16
  export BENCH_SRC="$work/src-small" BENCH_WORK="$work/cg-$client-$n" BENCH_BIN="$build"
  curl_admin -X PUT "$KB_S3_ENDPOINT/$BENCH_BUCKET" >/dev/null
  "$repo/scripts/bench/client.sh" "$client" prepare
  local cmd status=ok
  case "$client" in
    curl) cmd=(curl --parallel --parallel-max 16 --no-progress-meter --fail --aws-sigv4 "aws:amz:default:s3"
      --user "$KB_S3_ACCESS_KEY:$KB_S3_SECRET_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -K "$BENCH_WORK/put.cfg") ;;
    s3-client) cmd=("$build/bench/s3_client_load" --workload put --bucket "$BENCH_BUCKET" --count "$n"
      --size "$SMALL_SIZE" --concurrency 16) ;;
    plugin) cmd=("$build/bench/plugin_host_load" --plugin "$build/libkbackend_s3.so" --workload put
      --bucket "$BENCH_BUCKET" --count "$n" --size "$SMALL_SIZE" --concurrency 16) ;;
  esac
  timeout 600 valgrind --tool=callgrind --callgrind-out-file="$f" "${cmd[@]}" >/dev/null 2>"$f.err" || status=failed
  local total
  total="$(awk '/^(summary|totals):/ { print $2; exit }' "$f" 2>/dev/null)" || true
  echo "$client,$n,${total:-0},$status" >>"$cg"
  BENCH_CONC=16 "$repo/scripts/bench/client.sh" s3-client teardown >/dev/null 2>&1 || true
}
small_cg=$((CALLGRIND_N / 10 > 0 ? CALLGRIND_N / 10 : 1))
for client in s3-client curl plugin; do
  for n in "$small_cg" "$CALLGRIND_N"; do count_instructions "$client" "$n"; done
done

# --- Key-expression microbenchmarks -----------------------------------------
say "Key-expression microbenchmarks"
min_time=0.2
((smoke)) && min_time=0.01
timeout 300 "$build/bench/key_expr_bench" --benchmark_format=json --benchmark_min_time="$min_time" \
  >"$out/key_expr_bench.json" 2>"$work/key_expr_bench.err" || echo "bench: key_expr_bench failed" >&2

# --- Report -----------------------------------------------------------------
say "Writing the report"
{
  echo "date=$(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "nproc=$(nproc)"
  echo "memory_gib=$(free -g | awk '/^Mem:/ { print $2 }')"
  echo "available_gib=$(free -g | awk '/^Mem:/ { print $7 }')"
  echo "cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
  echo "kernel=$(uname -r)"
  echo "smoke=$smoke"
  echo "budget_ran_out=$skipped"
  echo "small=$SMALL_N x $SMALL_SIZE"
  echo "large=$LARGE_N x $LARGE_SIZE"
  echo "big=$BIG_N x $SMALL_SIZE"
  echo "big_fill_s=$big_fill_s"
  echo "big_concurrency=$BIG_C"
  echo "big_budget_ran_out=$big_skipped"
  echo "reps=$REPS"
  echo "aws_gets=$BENCH_AWS_GETS"
  echo "aws_share=$AWS_SHARE"
  echo "c1_share=$C1_SHARE"
  # The versions of the peers this run had.
  for client in "${CLIENTS[@]}"; do
    case "$client" in
      curl) echo "curl=$(curl --version | head -n 1 | cut -d' ' -f1-2)" ;;
      rclone) echo "rclone=$(rclone version 2>/dev/null | head -n 1)" ;;
      aws) echo "aws=$(/usr/bin/aws --version 2>&1 | cut -d' ' -f1)" ;;
    esac
  done
} >"$out/machine.txt"
python3 "$repo/scripts/bench/report.py" "$out"
echo "bench: report in $out/report.md" >&2
