#pragma once
// Which storages a sample or a query goes to, as the storage manager decides.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/cli/exit_code.hpp"

#include "host/cli/session.hpp"
#include "model/key_expr/borrowed.hpp"

namespace kb::cli {

// Storages whose key expression includes the key. Keys of samples carry no
// wildcard, and for such a key inclusion is intersection.
std::vector<LiveStorage*> storages_for_sample(std::vector<LiveStorage>& all, keyexpr key);
// Storages whose key expression intersects the selector's.
std::vector<LiveStorage*> storages_for_query(std::vector<LiveStorage>& all, keyexpr selector);

// "name on key_expr, ..." for a message that says nothing matched.
std::string describe_storages(const std::vector<LiveStorage>& all);

// A configuration error, reported, when the file configures no storage at all:
// `command` cannot do anything without one.
std::optional<ExitCode> refuse_without_storages(const Session& session, std::string_view command);

}  // namespace kb::cli
