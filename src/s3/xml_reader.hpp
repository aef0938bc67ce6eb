#pragma once
// A document read from start to end as a stream of events, with no tree: the
// answers' parsers keep what they need and nothing else, so a page costs what
// it holds, not what its markup spells out.
//
// As lenient as a store's answers need: references are left in the text for
// the caller to decode, line ends stay as they came, a document type
// declaration is skipped and its entities are never expanded.

#include <array>
#include <cstddef>
#include <string_view>

#include "model/zresult.hpp"

namespace kb::s3 {

class XmlReader {
 public:
  // Answers nest three deep; a document nested deeper is no answer.
  static constexpr std::size_t kMaxDepth = 32;

  enum class Kind { Start, End, Text, CData, Done };
  struct Event {
    Kind kind = Kind::Done;
    // The element's name as written (prefix included) for Start and End, the
    // raw characters for Text and CData.
    std::string_view value;
  };

  explicit XmlReader(std::string_view document);

  // The next event; Done once the document element has ended and nothing but
  // comments, instructions and blanks follows. An error ends the reading.
  Result<Event> next();

  // Elements open: 1 inside the document element, 0 outside it.
  std::size_t depth() const { return depth_; }
  // Where the reader stands, for error texts.
  std::size_t offset() const { return pos_; }

 private:
  Result<Event> start_tag();
  Result<Event> end_tag();
  Status skip_past(std::string_view terminator, std::string_view what);
  Status skip_doctype();

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::array<std::string_view, kMaxDepth> open_{};
  std::size_t depth_ = 0;
  bool root_seen_ = false;
  bool end_pending_ = false;  // after a self-closing tag's Start
};

}  // namespace kb::s3
