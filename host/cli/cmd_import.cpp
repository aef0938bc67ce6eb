// import: every file of a folder as a put, a bounded number at a time.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "host/cli/commands.hpp"
#include "host/cli/encoding_guess.hpp"
#include "host/cli/file_read.hpp"
#include "host/cli/output.hpp"
#include "host/cli/progress.hpp"
#include "host/cli/report.hpp"
#include "host/cli/routing.hpp"
#include "host/cli/sample_delivery.hpp"

namespace kb::cli {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kDefaultJobs = 16;
constexpr std::size_t kMaxJobs = 256;

struct ImportItem {
  fs::path file;
  std::string key;
};

// Reads one file and puts it; the error text when anything fails.
std::optional<std::string> import_one(Session& session, const ImportItem& item,
                                      const std::optional<std::string>& encoding, std::uint64_t& size) {
  auto key = sample_key(item.key);
  // The returns before size is set leave it at the caller's 0, so a file that was never read adds
  // no bytes to the total.
  if (!key) return fmt::format("{}: not a valid key '{}': {}", item.file.string(), item.key, key.error().to_string());
  auto bytes = read_input(item.file.string(), {kMaxSampleFileBytes});
  if (!bytes) return bytes.error().to_string();
  // Has to be taken before the bytes are moved into the sample. It also counts for a file whose
  // delivery fails later.
  size = bytes->len();
  // An encoding given by the user applies to every file and overrides the guess from the file's
  // name.
  Encoding enc = Encoding::parse(encoding.value_or(encoding_for_file(item.file.string())));
  Sample sample{*key, Value{std::move(*bytes), std::move(enc)}, SampleKind::Put, std::nullopt};
  auto outcomes = deliver(session, sample);
  // Without this test a key that no storage takes would pass as a success, since the loop below
  // would find no errors.
  if (outcomes.empty()) return fmt::format("{}: no storage's key_expr includes '{}'", item.file.string(), item.key);
  std::string errors;
  // One refusing storage makes the whole file count as failed, even if others accepted it. The
  // errors are joined into one text, a line for each storage.
  for (const auto& o : outcomes) {
    if (!o.result) {
      errors += fmt::format("{}{}: {}: {}", errors.empty() ? "" : "\n", item.file.string(), o.storage,
                            o.result.error().to_string());
    }
  }
  if (!errors.empty()) return errors;
  return std::nullopt;
}


// PREFIX without trailing '/', and the number of jobs.
struct ImportSettings {
  std::string prefix;
  std::size_t jobs = kDefaultJobs;
};

Result<ImportSettings> import_settings(const CommandArgs& args) {
  ImportSettings out{args.positionals[1]};
  while (out.prefix.size() > 1 && out.prefix.back() == '/') out.prefix.pop_back();
  // Checks the prefix once as a key of its own, so a bad one is refused before any file is
  // touched.
  if (auto ke = sample_key(out.prefix); !ke) {
    return plain_error(fmt::format("invalid PREFIX: {}", ke.error().to_string()));
  }
  if (auto j = args.value("--jobs")) {
    auto [ptr, ec] = std::from_chars(j->data(), j->data() + j->size(), out.jobs);
    // Comparing ptr with the end refuses "16x"; from_chars itself refuses an empty text, a sign,
    // or a number too large for the type.
    if (ec != std::errc() || ptr != j->data() + j->size() || out.jobs == 0 || out.jobs > kMaxJobs) {
      return plain_error(fmt::format("--jobs needs a number from 1 to {}, not '{}'", kMaxJobs, *j));
    }
  }
  std::error_code ec;
  // The overload with an error code gives false instead of throwing, so a path that cannot be
  // examined is reported the same way.
  if (!fs::is_directory(args.positionals[0], ec)) {
    return plain_error(fmt::format("'{}' is not a folder", args.positionals[0]));
  }
  return out;
}

}  // namespace

ExitCode check_import(const CommandArgs& args) {
  if (auto s = import_settings(args); !s) return usage_error("import", s.error().to_string());
  return ExitCode::Ok;
}

ExitCode run_import(Session& session, const CommandArgs& args) {
  if (auto refused = refuse_without_storages(session, "import")) return *refused;
  const fs::path dir = args.positionals[0];
  // Parsed afresh, and the folder is looked at again: it may have gone since check_import ran.
  auto settings = import_settings(args);
  if (!settings) return usage_error("import", settings.error().to_string());
  const std::string& prefix = settings->prefix;
  const std::size_t jobs = settings->jobs;
  std::error_code ec;

  std::vector<ImportItem> items;
  // Collects the full list before any put, so a walk that fails imports nothing. By default the
  // iterator does not enter symlinked folders, while a link to a regular file counts as a file.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // With the folder "in" and the prefix "x", the file "in/a/b.txt" gets the key "x/a/b.txt".
    // generic_string gives '/' on every platform.
    items.push_back({it->path(), prefix + "/" + fs::relative(it->path(), dir, ec).generic_string()});
  }
  if (ec) return operation_failed(fmt::format("{}: cannot walk: {}", dir.string(), ec.message()));
  // Directory order is unspecified; sorting fixes the order in which files are started, though
  // several workers may finish them in another.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.key < b.key; });

  Progress progress(items.size(), stderr);
  std::atomic<std::size_t> next{0};
  const auto encoding = args.value("--encoding");
  // Runs on several threads at once, all sharing session, progress and items by reference. items
  // must not change while they run.
  auto worker = [&] {
    // The atomic increment gives each index to exactly one worker. Each worker stops at its first
    // index past the end.
    for (std::size_t i = next++; i < items.size(); i = next++) {
      std::uint64_t size = 0;
      auto err = import_one(session, items[i], encoding, size);
      if (err) progress.message(fmt::format("{}: {}", kToolName, *err));
      progress.advance(size, err.has_value());
    }
  };
  std::vector<std::jthread> workers;
  // Three files start three threads even with 16 jobs, and an empty folder starts none.
  for (std::size_t w = 0; w < std::min(jobs, items.size()); ++w) workers.emplace_back(worker);
  // Has to come before finish() and the summary, which would otherwise read counts that are still
  // changing.
  workers.clear();  // joins
  progress.finish();

  fmt::print("imported {} of {} files ({}) from {} under {}; {} failed\n", progress.done() - progress.failed(),
             items.size(), human_size(progress.bytes()), dir.string(), prefix, progress.failed());
  return progress.failed() == 0 ? ExitCode::Ok : ExitCode::Failed;
}

}  // namespace kb::cli
