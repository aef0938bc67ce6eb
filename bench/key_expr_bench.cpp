// Key-expression validation throughput and intersection cost per pair, on
// texts as a deployment sees them and on texts built to make searches work.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "model/key_expr/borrowed.hpp"
#include "tests/support/repeat_joined.hpp"

namespace {

using kb::test_support::repeat_joined;

// Times the parsing of key expressions and the intersection of parsed pairs. Two functions hold
// the named inputs, and the initializer of `registered` turns each entry into a benchmark row
// before main starts, so a new case needs only a new table entry. Parsing rows report bytes per
// second and do not look at the result, so a rejected text is timed like an accepted one.
void validate(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = kb::keyexpr::try_from(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const std::vector<std::pair<const char*, std::string>>& validation_texts() {
  static const std::vector<std::pair<const char*, std::string>> texts = {
      {"key", "demo/sensors/building-12/floor-3/room-42/temperature"},
      {"query", "demo/sensors/**/room$*/temp$*"},
      {"long_chunks_4KiB", repeat_joined(std::string(1023, 'x'), 4, "/")},
      {"one_byte_chunks_4KiB", repeat_joined("a", 2048, "/")},
      {"dollar_stars_4KiB", repeat_joined("a$*", 1365, "")},
      {"star_chunks_4KiB", repeat_joined("*/**/a", 682, "/")},
      {"rejected_at_last_byte_4KiB", repeat_joined("a", 2048, "/") + "#"},
  };
  return texts;
}

// Both texts must be valid, since value() is taken unchecked. Parsing stays outside the loop, so
// the figure is that of intersects alone.
void intersect(benchmark::State& state, const std::string& left, const std::string& right) {
  const auto l = kb::keyexpr::try_from(left).value();
  const auto r = kb::keyexpr::try_from(right).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.intersects(r));
  }
}

const std::vector<std::tuple<const char*, std::string, std::string>>& intersection_pairs() {
  static const std::vector<std::tuple<const char*, std::string, std::string>> pairs = {
      {"equal", "demo/a/b", "demo/a/b"},
      {"no_wildcards", "demo/a/b", "demo/a/c"},
      {"double_star_prefix", "demo/**", "demo/a/b"},
      {"single_star", "a/*/c", "a/b/c"},
      {"dollar_star_chunk", "demo/room$*/temp", "demo/room12/temp"},
      {"dollar_star_both", "demo/room$*/t$*", "demo/$*12/temp"},
      {"deep_key_vs_double_stars", "**/sensor$*/**/temp",
       "site/eu/building-7/floor-2/sensor-19/raw/temp"},
      // Each extra `**` multiplies a plain backtracking walk by about the
      // number of chunks; these stay polynomial.
      {"double_stars_x4_vs_100_chunks", repeat_joined("**/a", 4, "/") + "/**/b",
       repeat_joined("a", 100, "/")},
      {"double_stars_x100_vs_300_chunks", repeat_joined("**/a", 100, "/") + "/**/b",
       repeat_joined("a", 300, "/")},
      {"dollar_stars_x4_vs_200_bytes", repeat_joined("$*a", 4, "") + "$*b", std::string(200, 'a')},
      {"dollar_stars_x150_vs_500_bytes", repeat_joined("$*a", 150, "") + "$*b",
       std::string(500, 'a')},
  };
  return pairs;
}

// Only the side effect of this initializer matters: the rows must be registered before
// BENCHMARK_MAIN runs them.
const bool registered = [] {
  for (const auto& [name, text] : validation_texts()) {
    benchmark::RegisterBenchmark((std::string("validate/") + name).c_str(), validate, text);
  }
  for (const auto& [name, left, right] : intersection_pairs()) {
    benchmark::RegisterBenchmark((std::string("intersect/") + name).c_str(), intersect, left,
                                 right);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
