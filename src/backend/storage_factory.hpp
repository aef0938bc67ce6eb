#pragma once
// How a volume makes a storage.

#include <memory>

#include "host/config.hpp"
#include "host/interface.hpp"

namespace kb::backend {

class S3Backend;

// The host keeps `volume` alive until the pending creation completes; the
// pending operation owns `config`.
host::Pending<std::unique_ptr<host::Storage>> create_storage(const S3Backend& volume,
                                                             host::StorageConfig config);

}  // namespace kb::backend
