// flush: waits until the spool of every storage that has one is empty; the
// storages drain it themselves, the command only watches their status.
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/cli/commands.hpp"
#include "host/cli/progress.hpp"
#include "host/cli/report.hpp"

namespace kb::cli {
namespace {

constexpr double kDefaultTimeoutSeconds = 300;
constexpr auto kLookEvery = std::chrono::milliseconds(200);

// One storage's spool as its status showed it at a single look.
struct SpoolDepth {
  std::string storage;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// Only storages with a spool show `spool_depth` in their status.
std::vector<SpoolDepth> spool_depths(Session& session) {
  std::vector<SpoolDepth> out;
  for (const auto& s : session.storages()) {
    const nlohmann::json status = s.storage->get_admin_status();
    if (!status.is_object()) continue;
    auto depth = status.find("spool_depth");
    if (depth == status.end() || !depth->is_object()) continue;
    // A count missing from the object reads as 0.
    out.push_back({s.name, depth->value("entries", std::uint64_t{0}), depth->value("bytes", std::uint64_t{0})});
  }
  return out;
}

std::uint64_t total_entries(const std::vector<SpoolDepth>& depths) {
  std::uint64_t n = 0;
  for (const auto& d : depths) n += d.entries;
  return n;
}

// Gives the default when the option is absent; nullopt always means that a given text was refused.
std::optional<double> timeout_seconds(const CommandArgs& args) {
  auto text = args.value("--timeout");
  if (!text) return kDefaultTimeoutSeconds;
  try {
    std::size_t used = 0;
    const double s = std::stod(*text, &used);
    // Comparing the length refuses trailing text such as "5s", and stod itself would accept "nan"
    // and "inf". The upper bound keeps the later conversion to clock ticks in range: 1e7 s is 1e16
    // ns, well within 64 bits.
    if (used != text->size() || !std::isfinite(s) || s < 0 || s > 1e7) return std::nullopt;
    return s;
  } catch (const std::exception&) {
    // stod throws both on text without a number and on a number out of range.
    return std::nullopt;
  }
}

}  // namespace

ExitCode check_flush(const CommandArgs& args) {
  if (!timeout_seconds(args)) {
    // Reading the value here is sound because a missing option never fails the test above.
    return usage_error("flush", fmt::format("--timeout needs a number of seconds from 0 to 10000000, not '{}'",
                                            *args.value("--timeout")));
  }
  return ExitCode::Ok;
}

ExitCode run_flush(Session& session, const CommandArgs& args) {
  // Needs arguments that check_flush accepts; otherwise the optional is empty.
  const double seconds = *timeout_seconds(args);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  auto depths = spool_depths(session);
  // An empty list means no spool at all; a spool with nothing in it still has an entry here, with
  // a count of 0.
  if (depths.empty()) {
    fmt::print("no storage has a spool: nothing to flush\n");
    return ExitCode::Ok;
  }
  std::uint64_t left = total_entries(depths);
  Progress progress(left, stderr);
  // The deadline is tested before each sleep, so the wait can overrun by one interval and one
  // look. A timeout of 0 looks once and fails if anything is left.
  while (left != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kLookEvery);
    depths = spool_depths(session);
    const std::uint64_t now_left = total_entries(depths);
    // New entries (another writer) can make the count grow: only the fall is shown.
    for (std::uint64_t i = now_left; i < left; ++i) progress.advance(0, false);
    // Stored even when it grew, so a later fall counts from the new height: 10, 7, 9, 7 advances
    // by 3, 0 and 2.
    left = now_left;
  }
  progress.finish();
  if (left == 0) {
    fmt::print("every spool is empty\n");
    return ExitCode::Ok;
  }
  std::string remaining;
  // Uses the last look, the same one that left was computed from.
  for (const auto& d : depths) {
    if (d.entries == 0) continue;
    if (!remaining.empty()) remaining += ", ";
    remaining += fmt::format("storage '{}': {} entries ({} bytes)", d.storage, d.entries, d.bytes);
  }
  return operation_failed(fmt::format("flush: after {} s, still in the spool: {}", seconds, remaining));
}

}  // namespace kb::cli
