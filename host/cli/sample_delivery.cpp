/*
 * Checks a sample's key, hands the sample to the matching storages and names what became of it.
 */
#include "host/cli/sample_delivery.hpp"

#include <fmt/format.h>

#include "host/cli/routing.hpp"

namespace kb::cli {

Result<KeyExpr> sample_key(const std::string& text) {
  auto ke = KeyExpr::try_from(text);
  if (!ke) return std::unexpected(ke.error());
  if (ke->as_keyexpr().is_wild()) {
    return plain_error(fmt::format("'{}' holds a wildcard; a sample needs a key without '*'", text));
  }
  return ke;
}

// run() blocks, so the storages are served one after another in their stored order; an error is
// kept in that storage's outcome and the loop goes on. An empty result means no storage matched.
std::vector<DeliveryOutcome> deliver(Session& session, const Sample& sample) {
  std::vector<DeliveryOutcome> out;
  for (LiveStorage* st : storages_for_sample(session.storages(), sample.key_expr.as_keyexpr())) {
    out.push_back(DeliveryOutcome{st->name, session.runtime().run(st->storage->on_sample(sample))});
  }
  return out;
}

std::string_view outcome_word(host::InsertionOutcome o) {
  switch (o) {
    case host::InsertionOutcome::Outdated: return "outdated";
    case host::InsertionOutcome::Inserted: return "inserted";
    case host::InsertionOutcome::Replaced: return "replaced";
    case host::InsertionOutcome::Deleted: return "deleted";
  }
  return "done";
}

}  // namespace kb::cli
