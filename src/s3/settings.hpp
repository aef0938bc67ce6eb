#pragma once
// Time-outs, connection limits and body bounds of one S3 client.

#include <chrono>
#include <cstddef>

#include "src/s3/retry_policy.hpp"

namespace kb::s3 {

struct ClientSettings {
  // A healthy endpoint accepts a TCP (and TLS) connection in well under a
  // second; 10 s still tolerates a loaded server without hanging a caller on
  // a dead address for the system's default of minutes.
  std::chrono::milliseconds connect_timeout{10'000};

  // A transfer that moves fewer than `idle_min_bytes_per_second` for
  // `idle_timeout` is abandoned: this catches a server that accepted the
  // request and went silent, without capping large objects that keep flowing.
  // 30 s leaves room for a server that takes a while to answer a big upload.
  std::chrono::seconds idle_timeout{30};
  long idle_min_bytes_per_second = 1;

  // No cap on a whole request by default: an object may be large and slow,
  // and the idle time-out already ends stalled transfers. Zero means none.
  std::chrono::milliseconds request_timeout{0};

  // Connections kept open to one host. The local store peaks at about 32 to
  // 128 requests in flight; more only queue on its side.
  long max_connections = 64;

  // Bounds of answers read into memory for parsing: a listing page of 1000
  // keys of 1 KiB names stays far below 16 MiB; error bodies are a few hundred
  // bytes, so 64 KiB keeps every useful part of one.
  std::size_t max_xml_body_bytes = 16 * 1024 * 1024;
  std::size_t max_error_body_bytes = 64 * 1024;

  RetryPolicy retry;
};

}  // namespace kb::s3
