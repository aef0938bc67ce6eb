#pragma once
// What passes between the host storage manager and a storage plug-in.
//
// Pending operations are Asio awaitables: the host awaits them on its own
// executor; a plug-in runs its work on executors of its own and resumes the
// host's coroutine there without holding a host thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "host/config.hpp"
#include "model/key_expr/borrowed.hpp"
#include "model/queryable.hpp"
#include "model/sample.hpp"
#include "model/zresult.hpp"

namespace kb::host {

template <class T>
using Pending = asio::awaitable<Result<T>>;

// The host's result kind for one sample.
enum class InsertionOutcome : std::uint8_t { Outdated = 0, Inserted = 1, Replaced = 2, Deleted = 3 };

// One entry of a storage's content: a key and the time stamp of its value.
struct StoredEntry {
  OwnedKeyExpr key;
  Timestamp timestamp;
};

// A function the host may put in the data path of a volume.
using Interceptor = std::function<Sample(Sample)>;

class Storage {
 public:
  virtual ~Storage() = default;  // releasing a storage runs its closing behaviour
  virtual nlohmann::json get_admin_status() = 0;
  virtual Pending<InsertionOutcome> on_sample(Sample sample) = 0;
  // Replies travel through the query's own channel, not through the result.
  virtual Pending<void> on_query(Query query) = 0;
  virtual Pending<std::vector<StoredEntry>> get_all_entries() = 0;
};

class Volume {
 public:
  virtual ~Volume() = default;
  virtual nlohmann::json get_admin_status() = 0;
  // The host keeps the volume alive until the pending creation completes.
  virtual Pending<std::unique_ptr<Storage>> create_storage(StorageConfig config) = 0;
  virtual std::optional<Interceptor> incoming_data_interceptor() = 0;
  virtual std::optional<Interceptor> outgoing_data_interceptor() = 0;
};

// The one symbol a storage plug-in exports.
inline constexpr const char* kCreateVolumeSymbol = "create_volume";
using CreateVolumeFn = Result<std::unique_ptr<Volume>> (*)(VolumeConfig config);

}  // namespace kb::host
