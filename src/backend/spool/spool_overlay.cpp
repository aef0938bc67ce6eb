#include "src/backend/spool/spool_overlay.hpp"

#include "src/backend/object_key.hpp"

namespace kb::backend::spool {

Value spooled_value(StoredOp op) {
  // As the bucket answers it: an object without Content-Encoding reads as octet-stream.
  Encoding encoding = op.encoding.empty() ? Encoding(KnownEncoding::ApplicationOctetStream)
                                          : Encoding::parse(std::move(op.encoding));
  return Value::from_bytes(std::move(op.payload)).with_encoding(std::move(encoding));
}

asio::awaitable<Result<std::optional<SpooledAnswer>>> look_up(Spool& spool,
                                                              const std::string& object_name) {
  // The latest operation may be uploaded and removed between the look and
  // the read; then the bucket has it, and the next look says so.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto latest = spool.index().latest(object_name);
    if (!latest) co_return std::nullopt;
    if (!latest->is_put) co_return SpooledAnswer{SpooledDelete{}};
    auto op = co_await spool.read(latest->seq);
    KB_CO_TRY(op);
    if (*op) co_return SpooledAnswer{spooled_value(std::move(**op))};
  }
  co_return std::nullopt;
}

WildcardOverlay WildcardOverlay::take(const Spool& spool,
                                      const std::optional<std::string>& path_prefix, keyexpr query) {
  WildcardOverlay overlay;
  for (auto& op : spool.index().latest_all()) {
    if (op.is_put) {
      // The listing's own filter: a spooled name answers exactly when its object would.
      auto ke = listed_key_expr(path_prefix, query, op.object_name);
      if (ke && *ke) overlay.puts_.push_back(SpooledMatch{op.seq, op.object_name, std::move(**ke)});
    }
    overlay.spooled_names_.insert(std::move(op.object_name));
  }
  return overlay;
}

}  // namespace kb::backend::spool
