#!/usr/bin/env bash
# Bounded soak of the plug-in: builds the plug-in and bench/soak_driver,
# starts a private local S3 server (bluestore, which stays sound over many
# put/delete rounds), runs the driver against it and stops the server. Not
# part of scripts/test.sh. Exit status: the driver's (1 when a sample was
# lost, errors passed their bound or a resource grew past its bound).
#
# Settings (environment variables, all optional):
#   KB_SOAK_SECONDS        length of the run                [300]
#   KB_SOAK_WORKERS        concurrent operations            [64]
#   KB_SOAK_MAX_ERRORS     errors tolerated                 [0]
#   KB_SOAK_FD_GROWTH      open descriptors over the figure
#                          before the storages (2 pools of 64
#                          connections and a margin)       [144]
#   KB_SOAK_THREAD_GROWTH  threads, start to end            [4]
#   KB_SOAK_RSS_GROWTH_MIB resident memory, start to end    [64]
#   KB_SOAK_BUILD          build folder                     [REPO/build]
# and those of scripts/rgw-start.sh; by default the server gets its own work
# folder and ports, so it can run beside the test suite's.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KB_SOAK_BUILD:-$repo/build}"

cmake -S "$repo" -B "$build" -G Ninja -DKB_BUILD_BENCH=ON >/dev/null
ninja -C "$build" kbackend_s3 soak_driver >/dev/null

export KB_RGW_DIR="${KB_RGW_DIR:-$build/rgw-soak}"
export KB_RGW_STORE="${KB_RGW_STORE:-bluestore}"
export KB_RGW_PORT="${KB_RGW_PORT:-18490}"
export KB_RGW_MON_PORT="${KB_RGW_MON_PORT:-18489}"

exec "$repo/scripts/with-rgw.sh" "$build/bench/soak_driver" \
  --plugin "$build/libkbackend_s3.so" \
  --seconds "${KB_SOAK_SECONDS:-300}" \
  --workers "${KB_SOAK_WORKERS:-64}" \
  --max-errors "${KB_SOAK_MAX_ERRORS:-0}" \
  --fd-growth "${KB_SOAK_FD_GROWTH:-144}" \
  --thread-growth "${KB_SOAK_THREAD_GROWTH:-4}" \
  --rss-growth-mib "${KB_SOAK_RSS_GROWTH_MIB:-64}"
