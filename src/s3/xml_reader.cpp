/*
 * Walks the document with one cursor, pos_, that only moves forward: next() looks at the
 * characters there, hands tags to start_tag() and end_tag(), and steps over comments, instructions
 * and a document type declaration without an event. The names of open elements sit on a fixed
 * stack shared by these methods, so each end tag is checked against the latest start. Event values
 * are views into the caller's document, which must outlive the reader and every event kept from
 * it.
 */
#include "src/s3/xml_reader.hpp"

#include <fmt/format.h>

namespace kb::s3 {
namespace {

// The reader's errors are descriptions; the answer's parser says where.
template <class... Args>
std::unexpected<Error> malformed(fmt::format_string<Args...> f, Args&&... args) {
  return plain_error(fmt::format(f, std::forward<Args>(args)...));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// '=' is here so that an attribute's name stops before its value, '<' so that a broken tag cannot
// swallow the next one.
bool ends_name(char c) { return is_blank(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

// Bytes from 0x80 up pass undecoded, so names in UTF-8 beyond ASCII are accepted. The cast
// matters: where char is signed, such bytes are negative and would fail the comparison.
bool starts_name(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}

}  // namespace

// A UTF-8 byte order mark is stepped over, as next() would refuse it as text outside the document
// element. offset() still counts its three bytes.
XmlReader::XmlReader(std::string_view document) : doc_(document) {
  if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

// On failure pos_ stays at the construct's opening, so offset() tells where the unterminated part
// began.
Status XmlReader::skip_past(std::string_view terminator, std::string_view what) {
  const auto end = doc_.find(terminator, pos_);
  if (end == std::string_view::npos) return malformed("unterminated {}", what);
  pos_ = end + terminator.size();
  return Status{};
}

// The internal subset is stepped over, quotes and brackets matched: its
// declarations are never read, so no entity can grow the document.
Status XmlReader::skip_doctype() {
  if (root_seen_ || depth_ > 0) return malformed("document type declaration inside the document");
  int brackets = 0;
  char quote = 0;
  for (; pos_ < doc_.size(); ++pos_) {
    const char c = doc_[pos_];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      // Only a '>' outside quotes and brackets ends the declaration: in <!DOCTYPE a [<!ENTITY b
      // "]>">]> the quoted "]>" and the '>' ending the entity are both passed over.
      ++pos_;
      return Status{};
    }
  }
  return malformed("unterminated document type declaration");
}

Result<XmlReader::Event> XmlReader::start_tag() {
  const std::size_t name_begin = ++pos_;
  if (pos_ >= doc_.size() || !starts_name(doc_[pos_])) return malformed("invalid start tag");
  while (pos_ < doc_.size() && !ends_name(doc_[pos_])) ++pos_;
  const std::string_view name = doc_.substr(name_begin, pos_ - name_begin);
  // Attributes are read to find the tag's end, and dropped.
  for (;;) {
    // If no blank was passed since the name or the last value, another attribute may not begin: <a
    // b="1"c="2"> is refused at c.
    const std::size_t before = pos_;
    while (pos_ < doc_.size() && is_blank(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size()) return malformed("unterminated start tag <{}>", name.substr(0, 64));
    const char c = doc_[pos_];
    if (c == '>' || (c == '/' && doc_.substr(pos_, 2) == "/>")) break;
    if (pos_ == before || !starts_name(c)) return malformed("invalid attribute in <{}>", name.substr(0, 64));
    while (pos_ < doc_.size() && !ends_name(doc_[pos_])) ++pos_;
    while (pos_ < doc_.size() && is_blank(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size() || doc_[pos_] != '=') return malformed("attribute without a value in <{}>", name.substr(0, 64));
    ++pos_;
    while (pos_ < doc_.size() && is_blank(doc_[pos_])) ++pos_;
    if (pos_ >= doc_.size() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) {
      return malformed("attribute value without quotes in <{}>", name.substr(0, 64));
    }
    // Only the quote character that opened the value closes it, so the other kind, '>' and "/>"
    // may stand inside.
    const auto close = doc_.find(doc_[pos_], pos_ + 1);
    if (close == std::string_view::npos) return malformed("unterminated attribute value");
    if (doc_.substr(pos_, close - pos_).find('<') != std::string_view::npos) {
      return malformed("'<' in an attribute value");
    }
    pos_ = close + 1;
  }
  if (depth_ == 0 && root_seen_) return malformed("a second document element <{}>", name.substr(0, 64));
  // Checked before the push below, as open_ has kMaxDepth slots: the 32nd nested element fills the
  // last one and the 33rd is refused.
  if (depth_ == kMaxDepth) return malformed("elements nested deeper than {}", kMaxDepth);
  // A self-closing tag is pushed like any other; the flag makes next() deliver its End and pop it,
  // so callers see <a/> and <a></a> alike.
  end_pending_ = doc_[pos_] == '/';
  pos_ += end_pending_ ? 2 : 1;
  open_[depth_++] = name;
  root_seen_ = true;
  return Event{Kind::Start, name};
}

Result<XmlReader::Event> XmlReader::end_tag() {
  pos_ += 2;
  const std::size_t name_begin = pos_;
  while (pos_ < doc_.size() && !ends_name(doc_[pos_])) ++pos_;
  const std::string_view name = doc_.substr(name_begin, pos_ - name_begin);
  while (pos_ < doc_.size() && is_blank(doc_[pos_])) ++pos_;
  if (pos_ >= doc_.size() || doc_[pos_] != '>') return malformed("unterminated end tag </{}>", name.substr(0, 64));
  ++pos_;
  if (depth_ == 0) return malformed("end tag </{}> without a start", name.substr(0, 64));
  // Names are compared as written, prefix included, so <x:a> is not closed by </a>. An empty name,
  // as in </>, matches nothing, since start_tag() pushes no empty names.
  if (open_[depth_ - 1] != name) {
    return malformed("end tag </{}> closes <{}>", name.substr(0, 64), open_[depth_ - 1].substr(0, 64));
  }
  --depth_;
  return Event{Kind::End, name};
}

Result<XmlReader::Event> XmlReader::next() {
  // Must come before any reading: the cursor is already past the tag, and depth_ still counts the
  // element.
  if (end_pending_) {
    end_pending_ = false;
    return Event{Kind::End, open_[--depth_]};
  }
  while (pos_ < doc_.size()) {
    if (doc_[pos_] != '<') {
      const auto lt = doc_.find('<', pos_);
      const std::size_t end = lt == std::string_view::npos ? doc_.size() : lt;
      const std::string_view text = doc_.substr(pos_, end - pos_);
      // Blanks between elements are reported too. A comment splits text, so a<!-- x -->b gives two
      // Text events for the caller to join.
      if (depth_ > 0) {
        pos_ = end;
        return Event{Kind::Text, text};
      }
      for (char c : text) {
        if (!is_blank(c)) return malformed("text outside the document element");
      }
      pos_ = end;
      continue;
    }
    const std::string_view rest = doc_.substr(pos_);
    if (rest.starts_with("<?")) {
      if (Status s = skip_past("?>", "processing instruction"); !s) return fail(std::move(s).error());
    } else if (rest.starts_with("<!--")) {
      if (Status s = skip_past("-->", "comment"); !s) return fail(std::move(s).error());
    } else if (rest.starts_with("<![CDATA[")) {
      if (depth_ == 0) return malformed("character data outside the document element");
      const std::size_t begin = pos_ + 9;
      if (Status s = skip_past("]]>", "CDATA section"); !s) return fail(std::move(s).error());
      // skip_past() leaves pos_ behind "]]>": for <![CDATA[ab]]> at offset 0, begin is 9 and pos_
      // 14, which gives 14 - 3 - 9 = 2 characters.
      return Event{Kind::CData, doc_.substr(begin, pos_ - 3 - begin)};
    } else if (rest.starts_with("<!DOCTYPE")) {
      if (Status s = skip_doctype(); !s) return fail(std::move(s).error());
    } else if (rest.starts_with("</")) {
      return end_tag();
    } else if (rest.starts_with("<!")) {
      // Reached only after the comment, CDATA and DOCTYPE tests above, which begin with the same
      // two characters.
      return malformed("invalid markup");
    } else {
      return start_tag();
    }
  }
  if (depth_ > 0) return malformed("unclosed element <{}>", open_[depth_ - 1].substr(0, 64));
  if (!root_seen_) return malformed("no document element");
  return Event{Kind::Done, {}};
}

}  // namespace kb::s3
