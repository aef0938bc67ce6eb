#pragma once
// What queries see of a spool: answers as if every acknowledged put and
// delete had already reached the bucket.

#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "model/key_expr/borrowed.hpp"
#include "model/value.hpp"
#include "model/zresult.hpp"
#include "src/backend/spool/spool.hpp"

namespace kb::backend::spool {

struct SpooledDelete {};
// The spool's answer for one name: its spooled value, or that its latest
// operation is a delete. None: the spool holds nothing of it, ask the bucket.
using SpooledAnswer = std::variant<Value, SpooledDelete>;

asio::awaitable<Result<std::optional<SpooledAnswer>>> look_up(Spool& spool,
                                                              const std::string& object_name);

// A spooled put answering a wildcard query, with the key it is replied under.
struct SpooledMatch {
  std::int64_t seq;
  std::string object_name;
  KeyExpr key_expr;
};

// The spool as one wildcard query sees it, taken when the query starts:
// the spooled puts that answer it, and every spooled name, whose listed
// copy in the bucket is skipped (so each name is replied once).
class WildcardOverlay {
 public:
  static WildcardOverlay take(const Spool& spool, const std::optional<std::string>& path_prefix,
                              keyexpr query);
  bool hides(const std::string& listed_name) const { return spooled_names_.contains(listed_name); }
  const std::vector<SpooledMatch>& puts() const { return puts_; }

 private:
  std::unordered_set<std::string> spooled_names_;
  std::vector<SpooledMatch> puts_;
};

// The value of a spooled put: from the spool, or from the bucket when it
// was uploaded and removed since the query started.
Value spooled_value(StoredOp op);

}  // namespace kb::backend::spool
