#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local S3 server need.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libasio-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  binutils openssl curl python3
)
FUZZ_PKGS=(clang-14 libclang-rt-14-dev)
SERVER_PKGS=(ceph-mon ceph-osd radosgw ceph-common)
# Peer S3 clients, the chart, CPU-instruction counts and per-run resource use
# for scripts/bench.sh.
BENCH_PKGS=(rclone awscli gnuplot-nox valgrind time)

want=("${BUILD_PKGS[@]}" "${SERVER_PKGS[@]}")
for arg in "$@"; do
  case "$arg" in
    --with-fuzz) KB_SETUP_FUZZ=1 ;;
    --with-bench) KB_SETUP_BENCH=1 ;;
    *) echo "usage: $0 [--with-fuzz] [--with-bench]" >&2; exit 2 ;;
  esac
done
if [[ "${KB_SETUP_FUZZ:-0}" == 1 ]]; then
  want+=("${FUZZ_PKGS[@]}")
fi
if [[ "${KB_SETUP_BENCH:-0}" == 1 ]]; then
  want+=("${BENCH_PKGS[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
