// get: a query routed to the storages that intersect its selector.
#include <fmt/format.h>

#include "host/cli/commands.hpp"
#include "host/cli/output.hpp"
#include "host/cli/reply_printer.hpp"
#include "host/cli/report.hpp"
#include "host/cli/routing.hpp"

namespace kb::cli {
namespace {

// Replies buffered between the storage and this host while a query runs.
constexpr std::size_t kReplyCapacity = 64;

// Keeps the key expression's text beside the parsed form, for messages.
struct Selector {
  KeyExpr key_expr;
  std::string key_expr_text;
  std::string parameters;
};

// KEY_EXPR[?PARAMETERS]
Result<Selector> parse_selector(const std::string& text) {
  // Only the first '?' splits: "a/b?x=1?y" gives "a/b" and "x=1?y". Without one, substr takes the
  // whole text and the parameters stay empty.
  auto qmark = text.find('?');
  std::string ke_text = text.substr(0, qmark);
  auto ke = KeyExpr::try_from(ke_text);
  if (!ke) return std::unexpected(ke.error());
  return Selector{std::move(*ke), std::move(ke_text), qmark == std::string::npos ? "" : text.substr(qmark + 1)};
}

}  // namespace

ExitCode check_get(const CommandArgs& args) {
  if (auto sel = parse_selector(args.positionals[0]); !sel) {
    return usage_error("get", fmt::format("invalid SELECTOR: {}", sel.error().to_string()));
  }
  return ExitCode::Ok;
}

ExitCode run_get(Session& session, const CommandArgs& args) {
  if (auto refused = refuse_without_storages(session, "get")) return *refused;
  // Dereferenced without a test, so the same text must have passed check_get.
  Selector sel = *parse_selector(args.positionals[0]);
  auto targets = storages_for_query(session.storages(), sel.key_expr.as_keyexpr());
  // Matching no storage is reported but is not a failure.
  if (targets.empty()) {
    report(fmt::format("no storage's key_expr intersects '{}' ({})", sel.key_expr_text,
                       describe_storages(session.storages())));
    return ExitCode::Ok;
  }
  FileSink out(stdout);
  // One printer serves all targets, so their replies form a single output, closed by one finish()
  // after the loop. The callbacks hold a reference to it, so it must outlive the queries.
  ReplyPrinter printer(out, args.has("--json") ? ReplyFormat::Json : ReplyFormat::Text);
  ExitCode code = ExitCode::Ok;
  for (LiveStorage* st : targets) {
    host::QueryOptions options;
    options.capacity = kReplyCapacity;
    // Replies come here as they arrive, on the runtime's strand, one at a time.
    options.on_reply = [&printer](Sample s) { printer.add(std::move(s)); };
    auto got = session.runtime().query(*st->storage, sel.key_expr, sel.parameters, options);
    // A failing storage does not stop the loop; the others are still asked, and worst() folds the
    // failure into the exit code.
    if (!got) code = worst(code, operation_failed(fmt::format("{}: {}", st->name, got.error().to_string())));
  }
  printer.finish();
  // With --json an empty result gets no remark, and after a failure the error has already been
  // reported.
  if (printer.count() == 0 && !args.has("--json") && code == ExitCode::Ok) report("no replies");
  return code;
}

}  // namespace kb::cli
