#!/usr/bin/env bash
# Usage: scripts/bench/client.sh CLIENT STEP
# One step of one client in scripts/bench.sh. CLIENT: plugin, plugin-spool
# (the plug-in with a spool on the local disk, its puts timed until the
# spool is empty), s3-client,
# curl, rclone or aws. STEP: prepare (untimed set-up), put, query, get,
# teardown (the timed workloads); select (a part of the bucket, plugin, curl
# and rclone) and verify (untimed: did select bring BENCH_COUNT objects).
# The caller sets
#   BENCH_BUCKET BENCH_COUNT BENCH_SIZE BENCH_CONC   what to run
#   BENCH_SRC   folder with the objects as files under o/ (for the peers)
#   BENCH_WORK  scratch folder of this client and run
#   BENCH_BIN   the release build folder
#   BENCH_AWS_GETS  how many keys the aws CLI reads one process each
#   BENCH_RUN_TIMEOUT  seconds for the step
#   for select, the one part of the bucket in each client's terms:
#   BENCH_SELECTOR  the plug-in's key expression (its storage strips bench)
#   BENCH_PREFIX    curl's listing prefix
#   BENCH_RPATH BENCH_RINCLUDE   rclone's path in the bucket and --include
# and the server's KB_S3_ENDPOINT, KB_S3_ACCESS_KEY, KB_S3_SECRET_KEY.
set -euo pipefail

client="$1" step="$2"
: "${BENCH_BUCKET:?}" "${BENCH_COUNT:?}" "${BENCH_SIZE:?}" "${BENCH_CONC:?}" "${BENCH_WORK:?}"
: "${KB_S3_ENDPOINT:?}" "${KB_S3_ACCESS_KEY:?}" "${KB_S3_SECRET_KEY:?}"
# The whole step shares one time limit, however many commands it runs.
deadline=$((SECONDS + ${BENCH_RUN_TIMEOUT:-180}))
left() {
  local s=$((deadline - SECONDS))
  ((s > 0)) || { echo "$client $step: time limit of ${BENCH_RUN_TIMEOUT:-180}s reached" >&2; return 1; }
  echo "$s"
}
url="$KB_S3_ENDPOINT/$BENCH_BUCKET"
mkdir -p "$BENCH_WORK"

object_names() { local i; for ((i = 0; i < BENCH_COUNT; i++)); do printf 'o/%06d\n' "$i"; done; }

# --- curl: SigV4 signing by curl itself, many transfers on one handle -------
CURL_SIGN=(--aws-sigv4 "aws:amz:default:s3" --user "$KB_S3_ACCESS_KEY:$KB_S3_SECRET_KEY"
  -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
curl_parallel() {
  timeout --foreground "$(left)" curl --parallel --parallel-max "$BENCH_CONC" --no-progress-meter --fail \
    "${CURL_SIGN[@]}" -K "$@"
}
# Percent-encodes a query parameter's value (keys here are ASCII).
url_encode() {
  local s="$1" out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c="${s:i:1}"
    case "$c" in
      [A-Za-z0-9._~-]) out+="$c" ;;
      *) printf -v c '%%%02X' "'$c"; out+="$c" ;;
    esac
  done
  printf '%s' "$out"
}
# Every key of the bucket (or under the prefix $1), one a line, following
# pages with start-after. Parameters in sorted order, as SigV4 needs.
curl_list() {
  local prefix="${1:-}" after="" page keys
  [[ -n "$prefix" ]] && prefix="&prefix=$(url_encode "$prefix")"
  for ((p = 0; p < 100000; p++)); do
    page="$(timeout --foreground "$(left)" curl -sS --fail "${CURL_SIGN[@]}" \
      "$url?list-type=2$prefix${after:+&start-after=$(url_encode "$after")}")"
    keys="$(grep -o '<Key>[^<]*</Key>' <<<"$page" | sed 's/<Key>\(.*\)<\/Key>/\1/')" || true
    [[ -n "$keys" ]] && printf '%s\n' "$keys"
    grep -q '<IsTruncated>true</IsTruncated>' <<<"$page" || return 0
    after="$(tail -n 1 <<<"$keys")"
  done
  echo "listing did not end" >&2
  return 1
}
curl_step() {
  case "$step" in
    prepare)
      object_names | awk -v src="$BENCH_SRC" -v url="$url" \
        '{ printf "upload-file = \"%s/%s\"\nurl = \"%s/%s\"\noutput = \"/dev/null\"\n", src, $0, url, $0 }' \
        >"$BENCH_WORK/put.cfg"
      object_names | awk -v url="$url" '{ printf "url = \"%s/%s\"\noutput = \"/dev/null\"\n", url, $0 }' \
        >"$BENCH_WORK/get.cfg"
      ;;
    put) curl_parallel "$BENCH_WORK/put.cfg" ;;
    get) curl_parallel "$BENCH_WORK/get.cfg" ;;
    query)
      curl_list | awk -v url="$url" -v dst="$BENCH_WORK/dst" \
        '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", url, $0, dst, $0 }' >"$BENCH_WORK/query.cfg"
      mkdir -p "$BENCH_WORK/dst/o"  # every benchmark object is o/NNNNNN
      curl_parallel "$BENCH_WORK/query.cfg"
      ;;
    select)
      curl_list "${BENCH_PREFIX-}" >"$BENCH_WORK/keys.txt"
      awk -v url="$url" -v dst="$BENCH_WORK/dst" \
        '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", url, $0, dst, $0 }' \
        "$BENCH_WORK/keys.txt" >"$BENCH_WORK/select.cfg"
      [[ -s "$BENCH_WORK/keys.txt" ]] || return 0
      curl_parallel "$BENCH_WORK/select.cfg" --create-dirs
      ;;
    teardown)
      curl_list >"$BENCH_WORK/keys.txt"
      split -l 1000 -d "$BENCH_WORK/keys.txt" "$BENCH_WORK/batch."
      local b md5
      for b in "$BENCH_WORK"/batch.*; do
        { printf '<Delete><Quiet>true</Quiet>'
          sed 's/.*/<Object><Key>&<\/Key><\/Object>/' "$b" | tr -d '\n'
          printf '</Delete>'; } >"$b.xml"
        md5="$(openssl dgst -md5 -binary "$b.xml" | base64)"
        timeout --foreground "$(left)" curl -sS --fail "${CURL_SIGN[@]}" -X POST -H "Content-MD5: $md5" \
          -H "Content-Type: application/xml" --data-binary "@$b.xml" "$url?delete=" -o "$b.answer"
        if grep -q '<Error>' "$b.answer"; then echo "DeleteObjects left keys: $b.answer" >&2; return 1; fi
      done
      timeout --foreground "$(left)" curl -sS --fail "${CURL_SIGN[@]}" -X DELETE "$url" -o /dev/null
      ;;
  esac
}

# --- rclone: configured through its environment variables -------------------
rclone_step() {
  unset AWS_CA_BUNDLE
  export RCLONE_CONFIG_KBB_TYPE=s3 RCLONE_CONFIG_KBB_PROVIDER=Ceph RCLONE_CONFIG_KBB_REGION=default \
    RCLONE_CONFIG_KBB_ENDPOINT="$KB_S3_ENDPOINT" RCLONE_CONFIG_KBB_ACCESS_KEY_ID="$KB_S3_ACCESS_KEY" \
    RCLONE_CONFIG_KBB_SECRET_ACCESS_KEY="$KB_S3_SECRET_KEY" RCLONE_CONFIG=/dev/null
  local rc=(timeout --foreground "$(left)" rclone -q --transfers "$BENCH_CONC" --checkers "$BENCH_CONC")
  case "$step" in
    prepare) object_names >"$BENCH_WORK/names.txt" ;;
    put) "${rc[@]}" copy --s3-no-head "$BENCH_SRC" "kbb:$BENCH_BUCKET" ;;
    query) "${rc[@]}" copy "kbb:$BENCH_BUCKET" "$BENCH_WORK/dst" ;;
    # Named objects without a listing of the bucket.
    get) "${rc[@]}" copy --no-traverse --files-from "$BENCH_WORK/names.txt" "kbb:$BENCH_BUCKET" "$BENCH_WORK/got" ;;
    teardown) "${rc[@]}" purge "kbb:$BENCH_BUCKET" ;;
    select)
      "${rc[@]}" copy ${BENCH_RINCLUDE:+--include "$BENCH_RINCLUDE"} \
        "kbb:$BENCH_BUCKET${BENCH_RPATH:+/$BENCH_RPATH}" "$BENCH_WORK/dst"
      ;;
  esac
}

# The objects a peer's select wrote as files, against what was asked.
verify_download() {
  local got
  got="$(find "$BENCH_WORK/dst" -type f 2>/dev/null | wc -l)"
  ((got == BENCH_COUNT)) || { echo "$client select brought $got objects, $BENCH_COUNT expected" >&2; return 1; }
}

# --- aws CLI (Debian's): concurrency from its config file -------------------
aws_step() {
  unset AWS_CA_BUNDLE AWS_PROFILE
  printf '[default]\nregion = default\ns3 =\n  max_concurrent_requests = %s\n' "$BENCH_CONC" >"$BENCH_WORK/aws.cfg"
  export AWS_CONFIG_FILE="$BENCH_WORK/aws.cfg" AWS_SHARED_CREDENTIALS_FILE=/dev/null \
    AWS_ACCESS_KEY_ID="$KB_S3_ACCESS_KEY" AWS_SECRET_ACCESS_KEY="$KB_S3_SECRET_KEY"
  local aws=(timeout --foreground "$(left)" /usr/bin/aws --endpoint-url "$KB_S3_ENDPOINT")
  case "$step" in
    prepare) object_names | head -n "${BENCH_AWS_GETS:-16}" >"$BENCH_WORK/names.txt" ;;
    put) "${aws[@]}" s3 cp --recursive --only-show-errors "$BENCH_SRC" "s3://$BENCH_BUCKET/" ;;
    query) "${aws[@]}" s3 cp --recursive --only-show-errors "s3://$BENCH_BUCKET/" "$BENCH_WORK/dst" ;;
    # The CLI reads one named object per process; C processes at once.
    get)
      xargs -P "$BENCH_CONC" -I KEY "${aws[@]}" s3api get-object --bucket "$BENCH_BUCKET" --key KEY /dev/null \
        <"$BENCH_WORK/names.txt" >/dev/null
      ;;
    teardown) "${aws[@]}" s3 rb --force "s3://$BENCH_BUCKET" >/dev/null ;;
  esac
}

# --- the plug-in's drivers --------------------------------------------------
driver_step() {
  [[ "$step" == prepare ]] && return 0
  local t args=()
  t="$(left)"
  [[ "$step" == select ]] && step=query args=(--selector "${BENCH_SELECTOR:?}")
  args+=(--workload "$step" --bucket "$BENCH_BUCKET" --count "$BENCH_COUNT" --size "$BENCH_SIZE"
    --concurrency "$BENCH_CONC" --time-limit "$t")
  # The driver keeps to its own limit; this one catches a driver that does not.
  [[ "$client" == plugin-spool ]] && args+=(--spool "$BENCH_WORK/spool")
  # Put the peers' files, read as they read them.
  [[ "$step" == put && -n "${BENCH_SRC:-}" ]] && args+=(--source "$BENCH_SRC")
  if [[ "$client" == plugin* ]]; then
    timeout --foreground "$((t + 15))" "$BENCH_BIN/bench/plugin_host_load" --plugin "$BENCH_BIN/libkbackend_s3.so" "${args[@]}"
  else
    timeout --foreground "$((t + 15))" "$BENCH_BIN/bench/s3_client_load" "${args[@]}"
  fi
}

case "$client/$step" in
  curl/verify | rclone/verify) verify_download ;;
  */verify) ;;
esac
[[ "$step" == verify ]] && exit 0
case "$client" in
  curl) curl_step ;;
  rclone) rclone_step ;;
  aws) aws_step ;;
  plugin | plugin-spool | s3-client) driver_step ;;
  *) echo "unknown client $client" >&2; exit 2 ;;
esac
