#pragma once
// Handing one sample to the storages that include its key.

#include <string>
#include <string_view>
#include <vector>

#include "host/cli/session.hpp"
#include "model/sample.hpp"

namespace kb::cli {

// A key of a sample: a valid key expression without wildcards.
Result<KeyExpr> sample_key(const std::string& text);

struct DeliveryOutcome {
  std::string storage;
  Result<host::InsertionOutcome> result;
};

// Runs `on_sample` on each storage that includes the key and waits for all.
// Thread-safe: the storages are only read.
std::vector<DeliveryOutcome> deliver(Session& session, const Sample& sample);

std::string_view outcome_word(host::InsertionOutcome o);

}  // namespace kb::cli
