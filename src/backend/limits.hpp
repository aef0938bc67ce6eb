#pragma once
// The bounds of the storage layer in one place, each with why it is what it
// is; the wire client's own are in src/s3/settings.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kb::backend {

// Reading tasks of one wildcard query in flight at once: enough to keep the
// client's connections busy, few enough that bodies held in memory stay bounded.
inline constexpr std::size_t kMaxReadsInFlight = 64;

// Names buffered between a listing and its readers: about one page, so the
// next page is fetched while the readers work through this one.
inline constexpr std::size_t kNamesBuffered = 1000;

// Listings of one query's prefixes at once: most are of the few places a
// wild name can sort and hold nothing, so their round trips overlap.
inline constexpr std::size_t kListingsInFlight = 32;

// The most places listed for names holding wildcards: a longer head is
// listed only up to where they end, so a query costs at most this many
// listings beside its head's, however long its key.
inline constexpr std::size_t kMaxWildNamePlaces = 64;

// A DeleteObjects of 1000 keys keeps a store busy for seconds: the store,
// not the lister, sets the pace, so many run at once.
inline constexpr std::size_t kDeleteBatchesInFlight = 16;

// How long a storage created on a bucket whose teardown still runs waits for
// it: a teardown of 100,000 objects takes about a minute.
inline constexpr std::chrono::milliseconds kTeardownWait{90'000};

// How long unloading the library or ending the process lets closing tasks
// run; an unreachable store must not hold the process much longer.
inline constexpr std::chrono::seconds kClosingGrace{30};
// Then how long it waits for the tasks it told to stop: a request in flight
// ends by its deadline, 30 s plus its body's time.
inline constexpr std::chrono::seconds kAbandonWait{40};

// Far above any real bundle (a whole system store is a few hundred KiB), low
// enough that a wrong path such as a device cannot exhaust memory.
inline constexpr std::size_t kMaxCertificateFileBytes = std::size_t{16} << 20;

namespace spool {

// SQLite keeps a value of at most 1e9 bytes: a larger put cannot be spooled.
inline constexpr std::uint64_t kMaxEntryBytes = 1'000'000'000;

// As many uploads at once as a query's reads: the client's connections stay
// busy and the store sees no more than a direct load would give it.
inline constexpr std::size_t kUploadsInFlight = kMaxReadsInFlight;
// The pause after a failed upload doubles from the first to the last; the
// client has already retried within its deadline before that.
inline constexpr std::chrono::milliseconds kFirstRetryPause{500};
inline constexpr std::chrono::milliseconds kLastRetryPause{10'000};

}  // namespace spool
}  // namespace kb::backend
