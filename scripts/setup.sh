#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the local S3 server,
# the fuzz stage and the benchmark need. Idempotent: does nothing when
# everything is already there.
#
#   scripts/setup.sh [--with-fuzz] [--with-bench]          install what is missing
#   scripts/setup.sh --check [--with-fuzz] [--with-bench]  name what is missing, install nothing
#   scripts/setup.sh --check --only GROUP[,GROUP...]       the same for some groups only
#
# Groups: build (compilers, libraries, test frameworks, the Debian package's
# tools, the Unicode data), test (the unit tests' oracles), server (the local
# S3 gateway), fuzz (the fuzz compiler and its runtime), bench (peer clients,
# chart, profiler). Without --only, build, test and server are always wanted.
# --check exits 1 and prints "missing P1 P2: run scripts/setup.sh ..." when
# anything is missing.
set -euo pipefail

declare -A GROUP_PKGS=(
  [build]="build-essential cmake ninja-build pkg-config
    libcurl4-openssl-dev libssl-dev libasio-dev nlohmann-json3-dev
    libspdlog-dev libfmt-dev libsqlite3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    binutils openssl curl python3
    dpkg-dev file
    unicode-data"
  # The JSON5 reader's tests compare it with another reader.
  [test]="python3-json5"
  [server]="ceph-mon ceph-osd radosgw ceph-common"
  # scripts/fuzz.sh builds with clang 16: clang 14 cannot compile the
  # project's use of <expected> against libstdc++ 12.
  [fuzz]="clang-16 libclang-rt-16-dev"
  # Peer S3 clients, the chart, CPU-instruction counts and per-run resource
  # use for scripts/bench.sh.
  [bench]="rclone awscli gnuplot-nox valgrind time"
)

usage() { echo "usage: $0 [--check] [--with-fuzz] [--with-bench] [--only GROUP[,GROUP...]]" >&2; exit 2; }

check=0
groups=(build test server)
extra=()
only=""
while (($#)); do
  case "$1" in
    --check) check=1 ;;
    --with-fuzz) extra+=(fuzz) ;;
    --with-bench) extra+=(bench) ;;
    --only) [[ $# -ge 2 ]] || usage; only="$2"; shift ;;
    *) usage ;;
  esac
  shift
done
# Kept for callers that set the old environment switches.
[[ "${KB_SETUP_FUZZ:-0}" == 1 ]] && extra+=(fuzz)
[[ "${KB_SETUP_BENCH:-0}" == 1 ]] && extra+=(bench)
if [[ -n "$only" ]]; then
  IFS=, read -r -a groups <<<"$only"
else
  groups+=("${extra[@]}")
fi

want=()
for g in "${groups[@]}"; do
  [[ -n "${GROUP_PKGS[$g]+x}" ]] || { echo "setup: unknown group '$g'" >&2; usage; }
  # shellcheck disable=SC2206 # word splitting of the package list is meant
  want+=(${GROUP_PKGS[$g]})
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if ((check)); then
  # The command that installs exactly the groups asked for.
  hint="scripts/setup.sh"
  for g in "${groups[@]}"; do
    case "$g" in fuzz) hint+=" --with-fuzz" ;; bench) hint+=" --with-bench" ;; esac
  done
  echo "missing ${missing[*]}: run $hint" >&2
  exit 1
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# An install that reported success but left a package out would fail a
# stage much later; say so now.
still=()
for p in "${missing[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || still+=("$p")
done
if ((${#still[@]})); then
  echo "setup: still missing after apt-get install: ${still[*]}" >&2
  exit 1
fi
