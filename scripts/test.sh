#!/usr/bin/env bash
# The project's test command: builds and runs the whole suite.
#
#   scripts/test.sh            everything: warnings as errors, unit tests,
#                              integration tests against a local S3 server,
#                              the Debian package unpacked and used against
#                              another such server,
#                              the suite again under ASan+UBSan, the
#                              unit suite and the concurrent integration
#                              tests under TSan, every fuzz target for a
#                              bounded time
#   scripts/test.sh --quick    one build, unit and integration tests and the
#                              package only
#
# Installs missing packages first (scripts/setup.sh). The local S3 server is
# started before the integration tests and stopped afterwards, also when
# tests fail. Exit status is non-zero when any stage fails.
set -uo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
quick=0
[[ "${1:-}" == "--quick" ]] && quick=1
jobs="${KB_JOBS:-$(nproc)}"
fuzz_seconds="${KB_FUZZ_SECONDS:-20}"

if ((quick)); then scripts/setup.sh || exit 1; else scripts/setup.sh --with-fuzz || exit 1; fi

failed=()
timings=()
stage() {  # stage NAME GROUPS CMD...: GROUPS are the setup groups the stage needs
  local name="$1" groups="$2"; shift 2
  echo "==== $name" >&2
  local t0=$SECONDS
  # A missing package fails the stage at once, with the command that installs it,
  # instead of deep inside a build or a test.
  if ! scripts/setup.sh --check --only "$groups"; then
    echo "==== $name: FAILED (missing packages)" >&2
    failed+=("$name")
    timings+=("$name: missing packages")
    return
  fi
  if "$@"; then
    echo "==== $name: ok ($((SECONDS - t0)) s)" >&2
    timings+=("$name: ok, $((SECONDS - t0)) s")
  else
    echo "==== $name: FAILED ($((SECONDS - t0)) s)" >&2
    failed+=("$name")
    timings+=("$name: FAILED, $((SECONDS - t0)) s")
  fi
}

build() {  # build PRESET: configure and build what the preset's stages run
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"
}

unit() {  # unit PRESET: the tests labelled unit
  ctest --preset "$1-unit" -j "$jobs" --timeout 300
}

integration() {  # integration PRESET: its integration tests against a local S3 server
  KB_RGW_DIR="$(preset_dir "$1")/rgw" scripts/with-rgw.sh \
    ctest --preset "$1-integration" -j 4 --timeout 600
}

preset_dir() {  # preset_dir PRESET: its build tree
  if [[ "$1" == dev ]]; then echo "$repo/build"; else echo "$repo/build-$1"; fi
}

package() {  # package DIR: the Debian package of DIR, unpacked, serves a put and a get
  local dir="$1"
  KB_RGW_DIR="$dir/rgw" scripts/with-rgw.sh scripts/package-test.sh "$dir"
}

stage "build" build build dev
stage "unit tests" build,test unit dev
stage "integration tests" build,server integration dev
stage "package" build,server package "$repo/build"

if ((quick == 0)); then
  stage "build (ASan+UBSan)" build build asan
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$repo/tests/sanitizers/lsan.supp"
  stage "unit tests (ASan+UBSan)" build,test unit asan
  stage "integration tests (ASan+UBSan)" build,server integration asan
  unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

  # The TSan tree holds the unit tests and the integration tests labelled tsan.
  stage "build (TSan)" build build tsan
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$repo/tests/sanitizers/tsan.supp"
  stage "unit tests (TSan)" build,test unit tsan
  stage "concurrency integration tests (TSan)" build,server integration tsan
  unset TSAN_OPTIONS

  if [[ -x scripts/fuzz.sh ]]; then
    stage "fuzz (${fuzz_seconds} s per target)" fuzz scripts/fuzz.sh "$fuzz_seconds"
  fi
fi

echo "==== stage timings (wall time, $SECONDS s in all)" >&2
printf '  %s\n' "${timings[@]}" >&2
if ((${#failed[@]})); then
  echo "FAILED stages: ${failed[*]}" >&2
  exit 1
fi
echo "all stages passed" >&2
