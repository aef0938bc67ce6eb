#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp as a libFuzzer binary and runs each for a
# bounded time; fails when any target crashes, leaks, hangs or trips a
# sanitizer.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET_NAME...]
#
# Every target is linked with the model sources. A target that needs more
# names it in its own text:
#   // fuzz-sources: src/s3/xml.cpp src/s3/sigv4.cpp
#   // fuzz-libs: -lssl
# fuzz/<name>.dict, when present, is passed as the target's dictionary, and
# fuzz/corpus/<name>/, when present, seeds its corpus.
set -euo pipefail

seconds="${1:-20}"
shift || true
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build-fuzz"
cxx="${KB_FUZZ_CXX:-clang++-16}"

# clang 16 with libstdc++ 12 declares std::expected only when told that
# concepts are complete.
# Asio recognises C++20 coroutines only under g++; clang has them too.
common=(-std=c++2b -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined
  -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1
  -I"$root" -O1 -g
  "-ffile-prefix-map=$root/=" -fno-sanitize-recover=all)
libs=(-lfmt -lpugixml -lcrypto -pthread)

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz.sh: missing $cxx: run scripts/setup.sh --with-fuzz" >&2
  exit 1
fi

cd "$root"
mkdir -p "$out/obj" "$out/bin" "$out/corpus" "$out/artifacts" "$out/logs"

if [ "$#" -gt 0 ]; then
  targets=()
  for name in "$@"; do targets+=("fuzz/${name%.cpp}.cpp"); done
else
  mapfile -t targets < <(find fuzz -maxdepth 1 -name '*_fuzz.cpp' | sort)
fi
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz.sh: no fuzz/*_fuzz.cpp targets" >&2
  exit 1
fi

declared() {  # declared <directive> <file>: the words after "// <directive>:"
  sed -n "s|^[[:space:]]*//[[:space:]]*$1:[[:space:]]*||p" "$2" | tr -s ' \t' '\n' | sed '/^$/d'
}
object_of() { local s="${1%.cpp}"; echo "$out/obj/${s//\//__}.o"; }

mapfile -t model_sources < <(find model -name '*.cpp' | sort)
extra_sources=()
for t in "${targets[@]}"; do
  [ -f "$t" ] || { echo "fuzz.sh: no such target $t" >&2; exit 1; }
  while IFS= read -r s; do extra_sources+=("$s"); done < <(declared fuzz-sources "$t")
done
mapfile -t sources < <(printf '%s\n' "${model_sources[@]}" "${extra_sources[@]}" | sed '/^$/d' | sort -u)

echo "== compiling ${#sources[@]} library sources with $cxx"
export cxx out
export common_flags="${common[*]}"
# A model source that clang cannot build is left out with a warning, so that
# targets not needing it still run; a target that needs it fails to link.
compile_one() {
  local src="$1" s="${1%.cpp}"
  local obj="$out/obj/${s//\//__}.o" log="$out/logs/compile-${s//\//__}.log"
  rm -f "$obj"
  # shellcheck disable=SC2086
  if ! $cxx $common_flags -fsanitize=fuzzer-no-link,address,undefined -c "$src" -o "$obj" \
    >"$log" 2>&1; then
    echo "!! $src does not build with $cxx (build-fuzz/logs/compile-${s//\//__}.log)"
    grep -m 3 'error:' "$log" | sed 's/^/   /'
  fi
}
export -f compile_one
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c 'compile_one "$@"' _ {}

failed=()
for t in "${targets[@]}"; do
  name="$(basename "${t%.cpp}")"
  objs=()
  while IFS= read -r s; do
    o="$(object_of "$s")"
    if [ -f "$o" ]; then objs+=("$o"); fi
  done < <({ printf '%s\n' "${model_sources[@]}"; declared fuzz-sources "$t"; } | sed '/^$/d' | sort -u)
  mapfile -t extra_libs < <(declared fuzz-libs "$t")

  echo "== building $name"
  if ! "$cxx" "${common[@]}" -fsanitize=fuzzer,address,undefined "$t" "${objs[@]}" \
    "${libs[@]}" "${extra_libs[@]}" -o "$out/bin/$name" >"$out/logs/build-$name.log" 2>&1; then
    echo "!! $name does not build; see build-fuzz/logs/build-$name.log"
    grep -m 5 -E 'error:|undefined reference' "$out/logs/build-$name.log" | sed 's/^/   /'
    failed+=("$name")
    continue
  fi

  corpus="$out/corpus/$name"
  mkdir -p "$corpus" "$out/artifacts/$name"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$out/artifacts/$name/")
  [ -f "fuzz/$name.dict" ] && args+=(-dict="fuzz/$name.dict")
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")

  echo "== running $name for ${seconds}s (log: build-fuzz/logs/$name.log)"
  if "$out/bin/$name" "${args[@]}" "$corpus" "${seeds[@]}" >"$out/logs/$name.log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$out/logs/$name.log" | sed "s/^/   $name /" || true
  else
    echo "!! $name failed; see build-fuzz/logs/$name.log and build-fuzz/artifacts/$name/"
    tail -n 30 "$out/logs/$name.log"
    failed+=("$name")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz.sh: failing targets: ${failed[*]}"
  exit 1
fi
echo "fuzz.sh: ${#targets[@]} targets ran ${seconds}s each without a failure"
