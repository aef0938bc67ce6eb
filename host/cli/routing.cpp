/*
 * Picks storages by key expression intersection and words the messages for when none fits.
 */
#include "host/cli/routing.hpp"

#include <fmt/format.h>

#include "host/cli/report.hpp"

namespace kb::cli {
namespace {

// The pointers refer to elements of `all`, so they hold until that vector grows or is cleared;
// they keep its order, and no match gives an empty result.
std::vector<LiveStorage*> intersecting(std::vector<LiveStorage>& all, keyexpr ke) {
  std::vector<LiveStorage*> out;
  for (auto& s : all) {
    if (s.key_expr.borrow().intersects(ke)) out.push_back(&s);
  }
  return out;
}

}  // namespace

std::vector<LiveStorage*> storages_for_sample(std::vector<LiveStorage>& all, keyexpr key) {
  return intersecting(all, key);
}

std::vector<LiveStorage*> storages_for_query(std::vector<LiveStorage>& all, keyexpr selector) {
  return intersecting(all, selector);
}

std::string describe_storages(const std::vector<LiveStorage>& all) {
  if (all.empty()) return "no storage is running";
  std::string out = "storages: ";
  for (std::size_t i = 0; i < all.size(); ++i) {
    out += fmt::format("{}{} on {}", i == 0 ? "" : ", ", all[i].name, all[i].key_expr.as_str());
  }
  return out;
}

// nullopt means the command may go on. This looks at the configured storages, not the running
// ones, so a configuration whose storages failed to be created still passes.
std::optional<ExitCode> refuse_without_storages(const Session& session, std::string_view command) {
  if (!session.config().storages.empty()) return std::nullopt;
  report(fmt::format("{}: no storage is configured ('storages' is empty): {} needs one", session.config().path,
                     command));
  return ExitCode::Usage;
}

}  // namespace kb::cli
