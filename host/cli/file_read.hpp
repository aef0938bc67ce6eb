#pragma once
// Reading a file, a pipe or a device into memory with the system's own calls:
// every failure (a folder, an I/O error, an input past its bound or silent
// for too long) is a result, never an exception.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/zresult.hpp"
#include "model/zslice.hpp"

namespace kb::cli {

// What is not a regular file (a pipe, a device, a terminal) is read in pieces
// of this size as it comes, so that no piece is ever copied to make room.
inline constexpr std::size_t kInputPieceBytes = std::size_t{1} << 20;

// How long a pipe or a device may give nothing before it is given up: a FIFO
// that no one writes to, or /dev/stdin left open, must not block for ever.
inline constexpr std::chrono::milliseconds kMaxInputSilence = std::chrono::seconds(30);

struct InputBounds {
  // More than this is refused once that much was read: /dev/zero or a huge
  // file cannot fill the memory.
  std::size_t max_bytes;
  std::chrono::milliseconds max_silence = kMaxInputSilence;
};

// The bytes of PATH: a regular file in one slice of its size, anything else
// in slices of kInputPieceBytes, so at most what was read plus one piece is
// held. Errors read "PATH: cannot open: ...", "PATH: cannot read: ...",
// "PATH: larger than N bytes", "PATH: nothing came for 30 s" or
// "PATH: not enough memory to read it".
Result<ZBuf> read_input(const std::string& path, InputBounds bounds);

// The same bytes as one run, for text that is parsed whole. Pieces are
// moved into a buffer reserved for all of them and freed one by one, so the
// pages in use stay at what was read plus one piece.
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path, InputBounds bounds);

// The most a sample read from a file may hold: one PUT carries at most 5 GiB.
inline constexpr std::size_t kMaxSampleFileBytes = std::size_t{5} << 30;

}  // namespace kb::cli
