// put and delete: one sample each.
#include <fmt/format.h>

#include "host/cli/commands.hpp"
#include "host/cli/encoding_guess.hpp"
#include "host/cli/file_read.hpp"
#include "host/cli/output.hpp"
#include "host/cli/report.hpp"
#include "host/cli/routing.hpp"
#include "host/cli/safe_text.hpp"
#include "host/cli/sample_delivery.hpp"

namespace kb::cli {
namespace {

// Prints one line per storage reached; failures go to standard error.
ExitCode report_delivery(Session& session, const Sample& sample, const std::string& detail) {
  // One outcome comes back per storage reached, so an empty list means that no key_expr covers the
  // key, which is reported as a failure and not as a quiet success.
  auto outcomes = deliver(session, sample);
  if (outcomes.empty()) {
    return operation_failed(fmt::format("no storage's key_expr includes '{}' ({})", sample.key_expr.as_str(),
                                        describe_storages(session.storages())));
  }
  ExitCode code = ExitCode::Ok;
  for (auto& o : outcomes) {
    if (o.result) {
      fmt::print("{}: {} {}{}\n", o.storage, outcome_word(*o.result), escape_for_terminal(sample.key_expr.as_str()),
                 escape_for_terminal(detail));
    } else {
      // A failing storage does not hide the others: each outcome gets its own line, and the worst
      // code is returned.
      code = worst(code, operation_failed(fmt::format("{}: {}", o.storage, o.result.error().to_string())));
    }
  }
  return code;
}

}  // namespace

// Reads the first positional unchecked, so the words must have passed parse_command; prepare also
// returns before this on --help, when KEY may be absent.
ExitCode check_put(const CommandArgs& args) {
  if (auto key = sample_key(args.positionals[0]); !key) {
    return usage_error("put", fmt::format("invalid KEY: {}", key.error().to_string()));
  }
  bool has_file = args.value("--file").has_value();
  bool has_value = args.positionals.size() > 1;
  // Exactly one source may be given: 'put a/b x --file p' and 'put a/b' are both refused. run_put
  // relies on this when it reads positionals[1] without a test.
  if (has_file && has_value) return usage_error("put", "give either VALUE or --file PATH, not both");
  if (!has_file && !has_value) return usage_error("put", "missing VALUE (or --file PATH)");
  return ExitCode::Ok;
}

ExitCode check_delete(const CommandArgs& args) {
  if (auto key = sample_key(args.positionals[0]); !key) {
    return usage_error("delete", fmt::format("invalid KEY: {}", key.error().to_string()));
  }
  return ExitCode::Ok;
}

ExitCode run_put(Session& session, const CommandArgs& args) {
  if (auto refused = refuse_without_storages(session, "put")) return *refused;
  // Dereferenced without a test because check_put has already parsed the same text; run_put must
  // therefore be reached through prepare.
  KeyExpr key = *sample_key(args.positionals[0]);
  ZBuf bytes;
  std::string encoding;
  if (auto file = args.value("--file")) {
    auto content = read_input(*file, {kMaxSampleFileBytes});
    if (!content) return operation_failed(content.error().to_string());
    bytes = std::move(*content);
    encoding = encoding_for_file(*file);
  } else {
    const std::string& text = args.positionals[1];
    bytes = ZBuf(std::vector<std::uint8_t>(text.begin(), text.end()));
    encoding = "text/plain";
  }
  // An explicit --encoding replaces both guesses, the one from the file's extension and the
  // text/plain of a VALUE.
  if (auto e = args.value("--encoding")) encoding = *e;
  Encoding enc = Encoding::parse(encoding);
  // The text has to be built before the next statement, which moves bytes and enc into the sample.
  std::string detail = fmt::format(" ({}, {})", human_size(bytes.len()), enc.to_string());
  Sample sample{std::move(key), Value{std::move(bytes), std::move(enc)}, SampleKind::Put, std::nullopt};
  return report_delivery(session, sample, detail);
}

ExitCode run_delete(Session& session, const CommandArgs& args) {
  if (auto refused = refuse_without_storages(session, "delete")) return *refused;
  // A delete carries an empty Value, and the empty detail makes the printed line end with the key.
  // The key was parsed once in check_delete, hence no test here.
  Sample sample{*sample_key(args.positionals[0]), Value{}, SampleKind::Delete, std::nullopt};
  return report_delivery(session, sample, "");
}

}  // namespace kb::cli
