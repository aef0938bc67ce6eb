#!/usr/bin/env bash
# Builds the fuzz targets (CMake preset "fuzz": clang 16, libFuzzer, ASan and
# UBSan, in build-fuzz/) and runs each for a bounded time as a CTest test,
# as many at once as there are cores; fails when any target crashes, leaks,
# hangs or trips a sanitizer.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET_NAME...]
#
# The targets and the sources each one links are declared in
# fuzz/CMakeLists.txt. fuzz/<name>.dict, when present, is the target's
# dictionary, and fuzz/corpus/<name>/, when present, seeds its corpus; a
# target's log is its test's output (build-fuzz/Testing/Temporary/LastTest.log)
# and what makes it fail lands in build-fuzz/fuzz/artifacts/<name>/.
set -euo pipefail

seconds="${1:-20}"
shift || true
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${KB_JOBS:-$(nproc)}"
cd "$root"

if ! command -v clang++-16 >/dev/null; then
  echo "fuzz.sh: missing clang++-16: run scripts/setup.sh --with-fuzz" >&2
  exit 1
fi
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: SECONDS must be whole seconds, not '$seconds'" >&2; exit 2; }

cmake --preset fuzz -DKB_FUZZ_SECONDS="$seconds" >/dev/null
targets=()
for name in "$@"; do targets+=("$(basename "${name%.cpp}")"); done
build_args=()
test_args=()
if ((${#targets[@]})); then
  build_args=(--target "${targets[@]}")
  test_args=(-R "^fuzz\\.($(IFS='|'; echo "${targets[*]}"))\$")
fi
cmake --build --preset fuzz -j "$jobs" "${build_args[@]}"
ctest --preset fuzz -j "$jobs" "${test_args[@]}"
