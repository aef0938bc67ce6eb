#!/usr/bin/env bash
# The demo: installs what is missing, builds the plug-in and kbackend-host
# (Release), starts a throw-away S3 server on 127.0.0.1, and walks through a
# short scenario with the tool, showing each command and what it printed.
# The server is stopped at the end, also when a step fails.
#
#   scripts/demo.sh            the whole demo
#   scripts/demo.sh --keep     the same, but leaves the demo configuration in
#                              build-release/demo/ for your own experiments
#
# Settings: KB_JOBS (build parallelism), and the KB_RGW_* settings of
# scripts/rgw-start.sh (ports, work folder).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build-release"
demo_dir="$build/demo"
tool="$build/kbackend-host"

if [[ -t 1 ]]; then
  bold=$'\e[1m' dim=$'\e[2m' green=$'\e[32m' red=$'\e[31m' cyan=$'\e[36m' reset=$'\e[0m'
else
  bold="" dim="" green="" red="" cyan="" reset=""
fi
announce() { printf '\n%s==> %s%s\n' "$bold" "$*" "$reset"; }
note() { printf '%s    %s%s\n' "$dim" "$*" "$reset"; }

# Shows a command, runs it, indents what it prints; a failing step ends the demo.
step_no=0
run() {
  printf '%s$ %s%s\n' "$cyan" "$(show_cmd "$@")" "$reset"
  local rc=0
  "$@" 2>&1 | sed 's/^/    /' || rc=$?
  if ((rc != 0)); then
    printf '%s    step %d failed (exit %d)%s\n' "$red" "$step_no" "$rc" "$reset"
    exit "$rc"
  fi
}
# The command as a reader would type it: the tool and the config by short name.
show_cmd() {
  local out="" a suffix=""
  # The shell step pipes its input in: show it as the tool's own command.
  if [[ "$1" == run_shell ]]; then
    shift
    suffix=" shell   (input below)"
  fi
  for a in "$@"; do
    a="${a//$tool/kbackend-host}"
    a="${a//$demo_dir\//}"
    if [[ "$a" =~ [[:space:]\*\?\"\'\{\}] ]]; then a="'${a//\'/\'\\\'\'}'"; fi
    out+="${out:+ }$a"
  done
  printf '%s%s' "$out" "$suffix"
}
step() {
  step_no=$((step_no + 1))
  announce "Step $step_no: $*"
}

# --- The scenario, run by with-rgw.sh with the server's env exported ---------
scenario() {
  : "${KB_S3_ENDPOINT:?run through scripts/with-rgw.sh}"
  mkdir -p "$demo_dir"
  local cfg="$demo_dir/demo.json5"
  # Two storages on one volume: "docs" keeps its keys below demo/docs without
  # that prefix; "raw" has no prefix, so its object names start with "/".
  cat >"$cfg" <<EOF
// Written by scripts/demo.sh from the local server's env file.
{
  "volumes": {
    "s3": { "url": "$KB_S3_ENDPOINT", "region": "default" }
  },
  "storages": {
    "docs": {
      "key_expr": "demo/docs/**",
      "strip_prefix": "demo/docs",
      "volume": {
        "id": "s3",
        "bucket": "kb-demo-docs",
        "reuse_bucket": true,
        "private": { "access_key": "$KB_S3_ACCESS_KEY", "secret_key": "$KB_S3_SECRET_KEY" }
      }
    },
    "raw": {
      "key_expr": "demo/raw/**",
      "volume": {
        "id": "s3",
        "bucket": "kb-demo-raw",
        "reuse_bucket": true,
        "private": { "access_key": "$KB_S3_ACCESS_KEY", "secret_key": "$KB_S3_SECRET_KEY" }
      }
    }
  }
}
EOF
  announce "The demo configuration ($cfg, secrets under \"private\")"
  sed 's/^/    /' "$cfg"

  local kb=("$tool" -c "$cfg")
  printf '\x00\x01\x02\xff binary \xfe\x80' >"$demo_dir/blob.bin"

  step "put a text value (text/plain is the default for a value on the command line)"
  run "${kb[@]}" put demo/docs/readme "Hello from kbackend_s3"
  step "put a JSON value with its own encoding"
  run "${kb[@]}" put demo/docs/settings '{"answer": 42}' --encoding application/json
  step "put a binary file into the storage without a prefix"
  run "${kb[@]}" put demo/raw/blob --file "$demo_dir/blob.bin"
  step "how the objects look to any other S3 client (a ListObjectsV2 with curl)"
  note "docs strips 'demo/docs', so 'demo/docs/readme' is the object 'readme';"
  note "raw has no prefix, so 'demo/raw/blob' is the object '/demo/raw/blob'."
  run list_bucket kb-demo-docs
  run list_bucket kb-demo-raw
  step "a wildcard get: every storage whose key_expr intersects demo/** answers"
  run "${kb[@]}" get 'demo/**'
  step "a single-key get, as JSON"
  run "${kb[@]}" get demo/docs/settings --json
  step "delete a key, then look again"
  run "${kb[@]}" delete demo/docs/readme
  run "${kb[@]}" get 'demo/docs/**'
  step "the status of the volume and its storages (no secret in it)"
  run "${kb[@]}" status
  step "several commands in one session: the shell reads them from standard input"
  run run_shell "${kb[@]}"

  printf '\n%sThe demo went through all %d steps.%s\n' "$green" "$step_no" "$reset"
  if ((keep)); then
    note "The configuration stays in $cfg (the server it names is stopped now)."
  fi
}

list_bucket() {
  curl -fsS --aws-sigv4 "aws:amz:default:s3" --user "$KB_S3_ACCESS_KEY:$KB_S3_SECRET_KEY" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    "$KB_S3_ENDPOINT/$1?list-type=2" |
    grep -o '<Key>[^<]*</Key>' | sed -e 's/<Key>/object name: /' -e 's/<\/Key>//'
}

run_shell() {
  local lines=('put demo/docs/notes/1 "first note"' 'put demo/docs/notes/2 "second note"'
    'get demo/docs/notes/*' 'delete demo/docs/notes/1' 'get demo/docs/notes/*')
  printf '> %s\n' "${lines[@]}"
  printf '%s\n' "${lines[@]}" | "$@" shell
}

keep=0
if [[ "${1:-}" == "--scenario" ]]; then
  keep="${2:-0}"
  scenario
  exit 0
fi
[[ "${1:-}" == "--keep" ]] && keep=1

announce "Installing what is missing (scripts/setup.sh)"
"$repo/scripts/setup.sh"
note "all packages present"

announce "Building (Release) in $build"
(cd "$repo" && cmake --preset release >/dev/null &&
  cmake --build --preset release -j "${KB_JOBS:-$(nproc)}" | tail -n 1)

announce "Starting the local S3 server and running the scenario"
KB_RGW_DIR="${KB_RGW_DIR:-$build/rgw}" "$repo/scripts/with-rgw.sh" "$0" --scenario "$keep"
