#!/usr/bin/env bash
# Usage: scripts/rgw-smoke.sh [--tls]
# Smoke check of the local S3 server: starts it (through with-rgw.sh), creates
# a bucket, puts, gets, lists and deletes an object with curl --aws-sigv4,
# checks that a wrong secret is refused, and stops it. With --tls it first
# makes a throw-away CA and server certificate with openssl in a temporary
# folder and also does one HTTPS request verified with --cacert.
# Exits non-zero on any failure. Settings: those of rgw-start.sh.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

fail() {
  echo "smoke: FAIL: $*" >&2
  exit 1
}

# Makes a CA and a certificate for 127.0.0.1/localhost signed by it in $1.
make_ca() {
  local d="$1"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kbackend_s3 smoke CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/ext" -out "$d/server.pem" 2>/dev/null
}

if [[ "${1:-}" != --inner ]]; then
  tls=0
  case "${1:-}" in
    "") ;;
    --tls) tls=1 ;;
    *) fail "usage: $0 [--tls]" ;;
  esac
  if ((tls)); then
    tmp="$(mktemp -d /tmp/kb-rgw-smoke.XXXXXX)"
    trap 'rm -rf "$tmp"' EXIT
    make_ca "$tmp"
    export KB_RGW_SSL_PORT="${KB_RGW_SSL_PORT:-18443}"
    export KB_RGW_SSL_CERT="$tmp/server.pem" KB_RGW_SSL_KEY="$tmp/server.key"
    export KB_SMOKE_CA="$tmp/ca.pem"
  fi
  # Not exec: the EXIT trap above removes the temporary CA afterwards.
  "$here/with-rgw.sh" "$0" --inner
  echo "smoke: OK"
  exit 0
fi

# --- Inside with-rgw.sh: the server runs and KB_S3_* are set ---------------
: "${KB_S3_ENDPOINT:?}" "${KB_S3_ACCESS_KEY:?}" "${KB_S3_SECRET_KEY:?}"
bucket="kb-smoke-$$"
key="dir/hello world+1.txt"
ekey="dir/hello%20world%2B1.txt"
body="hello from rgw-smoke $(date +%s%N)"

# s3 METHOD URL_PATH [curl args...]: prints the body, then the HTTP status.
s3() {
  local method="$1" path="$2" endpoint="${KB_SMOKE_ENDPOINT:-$KB_S3_ENDPOINT}" secret="${KB_SMOKE_SECRET:-$KB_S3_SECRET_KEY}"
  shift 2
  curl -sS --max-time 10 -X "$method" \
    --aws-sigv4 "aws:amz:us-east-1:s3" --user "$KB_S3_ACCESS_KEY:$secret" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    -w '\n%{http_code}' "$@" "$endpoint$path"
}
expect() { # expect STATUS OUTPUT WHAT
  local got="${2##*$'\n'}"
  [[ "$got" == "$1" ]] || fail "$3: HTTP $got, expected $1; body: ${2%$'\n'*}"
  echo "smoke: ok: $3 ($got)"
}

out="$(s3 GET /)"
expect 200 "$out" "ListBuckets"
out="$(s3 PUT "/$bucket")"
expect 200 "$out" "CreateBucket $bucket"
out="$(s3 PUT "/$bucket/$ekey" --data-binary "$body")"
expect 200 "$out" "PutObject"
out="$(s3 GET "/$bucket/$ekey")"
expect 200 "$out" "GetObject"
[[ "${out%$'\n'*}" == "$body" ]] || fail "GetObject body differs: '${out%$'\n'*}'"
out="$(s3 GET "/$bucket?list-type=2&prefix=dir%2F")"
expect 200 "$out" "ListObjectsV2"
[[ "$out" == *"<Key>$key</Key>"* ]] || fail "listing lacks <Key>$key</Key>: $out"
out="$(KB_SMOKE_SECRET=wrong s3 GET "/$bucket/$ekey")"
expect 403 "$out" "GetObject with a wrong secret"
# AccessDenied: with STS on, the gateway's verdict on a wrong secret.
[[ "$out" == *SignatureDoesNotMatch* || "$out" == *AccessDenied* ]] ||
  fail "wrong secret: neither SignatureDoesNotMatch nor AccessDenied: $out"
if [[ -n "${KB_SMOKE_CA:-}" ]]; then
  : "${KB_S3_TLS_ENDPOINT:?KB_S3_TLS_ENDPOINT missing from the env file}"
  out="$(KB_SMOKE_ENDPOINT="$KB_S3_TLS_ENDPOINT" s3 GET "/$bucket/$ekey" --cacert "$KB_SMOKE_CA")"
  expect 200 "$out" "GetObject over TLS verified with the test CA"
  [[ "${out%$'\n'*}" == "$body" ]] || fail "TLS GetObject body differs"
  if curl -sS --max-time 5 -o /dev/null "$KB_S3_TLS_ENDPOINT/" 2>/dev/null; then
    fail "TLS: a client without the test CA accepted the certificate"
  fi
  echo "smoke: ok: TLS without the test CA is refused"
fi
out="$(s3 DELETE "/$bucket/$ekey")"
expect 204 "$out" "DeleteObject"
out="$(s3 GET "/$bucket/$ekey")"
expect 404 "$out" "GetObject after delete"
[[ "$out" == *NoSuchKey* ]] || fail "deleted object: no NoSuchKey: $out"
out="$(s3 DELETE "/$bucket")"
expect 204 "$out" "DeleteBucket"
