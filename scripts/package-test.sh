#!/usr/bin/env bash
# Usage: scripts/package-test.sh BUILD_DIR
# Makes the Debian package of a built tree (cpack -G DEB, into a temporary
# folder), checks its control fields and its file list, unpacks it into a
# temporary root and has the unpacked kbackend-host, finding the unpacked
# library by itself, put one value and get it back from the S3 server named
# by KB_S3_ENDPOINT, KB_S3_ACCESS_KEY and KB_S3_SECRET_KEY: run it through
# scripts/with-rgw.sh. Every step has a time limit. Exit status 0 when every
# check passed, 1 when one failed (each failure is named), 2 for bad usage.
set -euo pipefail

if (($# != 1)) || [[ ! -f "$1/CPackConfig.cmake" ]]; then
  echo "usage: $0 BUILD_DIR   (a configured and built tree holding CPackConfig.cmake)" >&2
  exit 2
fi
for v in KB_S3_ENDPOINT KB_S3_ACCESS_KEY KB_S3_SECRET_KEY; do
  [[ -n "${!v:-}" ]] || { echo "package-test: $v is not set: run through scripts/with-rgw.sh" >&2; exit 2; }
done
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
step_timeout="${KB_PACKAGE_STEP_TIMEOUT:-60}"

# -P: the tool resolves its own folder through /proc/self/exe, which has no symlinks.
work="$(cd "$(mktemp -d "${TMPDIR:-/tmp}/kb-package-test.XXXXXX")" && pwd -P)"
trap 'rm -rf "$work"' EXIT

failures=()
fail() { echo "package-test: FAIL: $*" >&2; failures+=("$*"); }
say() { echo "package-test: $*" >&2; }

say "cpack -G DEB from $build"
if ! timeout 300 cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
  exit 1
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
shopt -u nullglob
if ((${#debs[@]} != 1)); then
  cat "$work/cpack.log" >&2
  fail "expected one .deb, cpack made ${#debs[@]}"
  exit 1
fi
deb="${debs[0]}"
say "made $(basename "$deb")"

# --- Control fields ----------------------------------------------------------
dpkg-deb -I "$deb" | tee "$work/info" >&2
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == kbackend-s3 ]] || fail "Package is '$(field Package)', not kbackend-s3"
[[ "$(field Architecture)" == "$(dpkg --print-architecture)" ]] ||
  fail "Architecture is '$(field Architecture)', not $(dpkg --print-architecture)"
[[ -n "$(field Maintainer)" ]] || fail "no Maintainer"
[[ -n "$(field Description)" ]] || fail "no Description"
# Only dpkg-shlibdeps names these: the plug-in links libcurl, the tool libstdc++.
depends="$(field Depends)"
depends_names="$(tr ',|' '\n' <<<"$depends" | awk '{ print $1 }')"
for lib in libc6 libcurl4 libssl3 libstdc++6; do
  grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib (shlibdeps): '$depends'"
done
version="$(field Version)"

# --- File list ---------------------------------------------------------------
triplet="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)"
dpkg-deb -c "$deb" | tee "$work/contents" >&2
# Files and links only: the package holds exactly these, no headers, tests or benchmarks.
awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' "$work/contents" | sort >"$work/files"
{
  echo "usr/bin/kbackend-host"
  echo "usr/lib/$triplet/libkbackend_s3.so"
  echo "usr/share/doc/kbackend-s3/README.md"
  for f in "$repo"/examples/*.json5; do echo "usr/share/doc/kbackend-s3/examples/$(basename "$f")"; done
} | sort >"$work/expected"
if ! diff -u "$work/expected" "$work/files" >"$work/files.diff"; then
  cat "$work/files.diff" >&2
  fail "file list differs from the expected one (- expected, + packaged)"
fi

# --- Unpacked: the tool loads the unpacked library by itself -------------------
root="$work/root"
dpkg-deb -x "$deb" "$root"
tool="$root/usr/bin/kbackend-host"
plugin="$root/usr/lib/$triplet/libkbackend_s3.so"
for f in "$tool" "$plugin"; do
  [[ -f "$f" ]] || { fail "$f is not in the package"; exit 1; }
  # A build-tree run path would load libraries from the build, not the system.
  if readelf -d "$f" | grep -qE '\((RPATH|RUNPATH)\)'; then fail "$(basename "$f") keeps a run path"; fi
done

bucket="kb-pkg-$$-$(date +%s)"
cat >"$work/config.json" <<EOF
{
  "volumes": { "s3": { "url": "$KB_S3_ENDPOINT", "region": "default" } },
  "storages": {
    "pkg": {
      "key_expr": "pkg/**",
      "strip_prefix": "pkg",
      "volume": {
        "id": "s3", "bucket": "$bucket", "reuse_bucket": true, "on_closure": "do_nothing",
        "private": { "access_key": "$KB_S3_ACCESS_KEY", "secret_key": "$KB_S3_SECRET_KEY" }
      }
    }
  }
}
EOF
value="from the unpacked package $version"

# run NAME ARGS...: the unpacked tool without --plugin; its stdout in $work/NAME.out.
# LD_DEBUG=files records every library the process loads, dlopen included.
run() {
  local name="$1"; shift
  if ! (cd "$work" && LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld.$name" \
        timeout "$step_timeout" "$tool" -c "$work/config.json" "$@" >"$work/$name.out" 2>"$work/$name.err"); then
    cat "$work/$name.err" >&2
    fail "kbackend-host $name failed"
    return 1
  fi
  if ! cat "$work/ld.$name".* | grep -qF "file=$plugin [0];  dynamically loaded by $tool"; then
    grep -h "kbackend_s3" "$work/ld.$name".* >&2 || true
    fail "kbackend-host $name did not load $plugin"
  fi
}

say "put, get and status through $tool"
if run put put pkg/hello "$value" && run get get pkg/hello --json && run status status; then
  python3 - "$work/get.out" "$work/status.out" "$value" "$version" <<'EOF' || fail "replies do not match"
import json, re, sys
get_out, status_out, value, version = sys.argv[1:]
ok = True
replies = [json.loads(line) for line in open(get_out) if line.strip()]
if [(r.get("key"), r.get("text")) for r in replies] != [("pkg/hello", value)]:
    print(f"get replied {replies}, expected one reply pkg/hello = {value!r}", file=sys.stderr)
    ok = False
# The library's own version, "vX.Y.Z[-tag] built with ...", is the package's Version.
reported = json.load(open(status_out))["volumes"]["s3"]["version"]
m = re.match(r"v([0-9.]+)(?:-([A-Za-z0-9.]+))? built with ", reported)
as_debian = m and m.group(1) + ("~" + m.group(2) if m.group(2) else "")
if as_debian != version:
    print(f"the library reports {reported!r}, the package's Version is {version!r}", file=sys.stderr)
    ok = False
sys.exit(0 if ok else 1)
EOF
fi

if ((${#failures[@]})); then
  say "FAILED: ${failures[*]}"
  exit 1
fi
say "ok: $(basename "$deb") unpacked, its tool loaded its library, put and got a value"
