#pragma once
// Reading a whole file into memory with the system's own calls: every failure
// (a folder, an I/O error, a file past its bound) is a result, never an exception.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/zresult.hpp"

namespace kb::cli {

// The file's bytes. With `max_bytes`, a file that holds more is refused once
// that much was read, so /dev/zero or a huge file cannot fill the memory.
// Errors read "PATH: cannot open: ...", "PATH: cannot read: ...",
// "PATH: larger than N bytes" or "PATH: not enough memory to read it".
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path,
                                                  std::optional<std::size_t> max_bytes = std::nullopt);

// The most a sample read from a file may hold: one PUT carries at most 5 GiB,
// and /dev/zero or an endless pipe must end somewhere.
inline constexpr std::size_t kMaxSampleFileBytes = std::size_t{5} << 30;

}  // namespace kb::cli
