#pragma once
// Time-outs, connection limits and body bounds of one S3 client.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "src/s3/retry_policy.hpp"
#include "src/s3/retry_quota.hpp"
#include "src/s3/send_rate.hpp"
#include "src/s3/xml.hpp"

namespace kb::s3 {

struct ClientSettings {
  // A healthy endpoint accepts a TCP (and TLS) connection in well under a
  // second; 10 s still tolerates a loaded server without hanging a caller on
  // a dead address for the system's default of minutes.
  std::chrono::milliseconds connect_timeout{10'000};

  // Minimum transfer rate: a transfer that moves fewer than
  // `idle_min_bytes_per_second` on average over `idle_timeout` is abandoned.
  // 1 KiB/s is far below any working link yet ends a server that trickles
  // bytes to hold a request open; 20 s leaves room for a server that takes a
  // while to answer a big upload.
  std::chrono::seconds idle_timeout{20};
  long idle_min_bytes_per_second = 1024;

  // Overall deadline of one request, retries and the waits between them
  // included: `request_deadline` plus the body's size (sent, or announced by
  // the answer) at `deadline_bytes_per_second`. 30 s rides out a gateway
  // restart; 256 KiB/s (2 Mbit/s) lets a slow link move a large object
  // (1 GiB in about 68 min more) while every request still ends.
  std::chrono::milliseconds request_deadline{30'000};
  std::size_t deadline_bytes_per_second = 256 * 1024;

  // Connections kept open to one host. The local store peaks at about 32 to
  // 128 requests in flight; more only queue on its side.
  long max_connections = 64;

  // Bounds of answers read into memory for parsing: a listing page of 1000
  // keys of 1 KiB names stays far below 4 MiB; error bodies are a few hundred
  // bytes, so 64 KiB keeps every useful part of one.
  std::size_t max_xml_body_bytes = kMaxXmlBodyBytes;
  std::size_t max_error_body_bytes = 64 * 1024;
  // Bound of any other answer (an object's body above all): one PUT stores at
  // most 5 GiB, and a server that sends without end must not fill the host.
  std::size_t max_object_body_bytes = std::size_t{5} << 30;

  // Every header line of an answer together: real answers carry a few KiB.
  std::size_t max_header_bytes = 64 * 1024;

  RetryPolicy retry;
  // Client-wide: what all retries of the client draw from, and how fast it
  // sends once the store throttles it.
  RetryQuotaSettings retry_quota;
  SendRateSettings send_rate;

  // Once set, no request retries: the process is ending and its work has
  // been given up.
  std::shared_ptr<const std::atomic<bool>> abandon;
};

}  // namespace kb::s3
