/*
 * Reads S3's XML answers into result structs and writes the XML bodies of requests. Each parser
 * supplies an `open` callback that picks the string an element's text goes to, and read_document
 * drives XmlReader over the body in a single pass, filling those strings. Parsers that collect
 * repeated entries also supply a `close` callback, which finishes an entry when its element ends.
 * Numbers and flags are gathered as text first and converted afterwards, so a bad value can be
 * quoted in the error. Request bodies are formatted directly, with inserted values passed through
 * `escape`.
 */
#include "src/s3/xml.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "model/utf8.hpp"
#include "src/s3/ascii.hpp"
#include "src/s3/xml_reader.hpp"

namespace kb::s3 {
namespace {

constexpr std::string_view kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Drops a namespace prefix, so "s3:Key" and "Key" compare equal. The result is a view into the
// same buffer as the argument.
std::string_view local_name(std::string_view name) {
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

// Appends one code point as one to four bytes, six payload bits in each continuation byte. U+00E9
// takes the second branch: 0xE9 >> 6 is 3, giving C3, and 0xE9 & 0x3F is 0x29, giving A9. The
// caller must keep `cp` at or below 0x10FFFF, as `referenced` does.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The character a reference's name stands for (`amp`, `#38`, `#x26`).
std::optional<std::uint32_t> referenced(std::string_view name) {
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  if (!name.starts_with('#')) return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (name.starts_with('x')) {
    base = 16;
    name.remove_prefix(1);
  }
  std::uint32_t cp = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), cp, base);
  // The digits must fill the whole name: "#65a" stops early and "#x" has no digits, so both are
  // refused. A number too big for 32 bits sets `ec`, and one that fits but lies beyond Unicode is
  // caught by the last test.
  if (ec != std::errc{} || end != name.data() + name.size() || name.empty() || cp > 0x10FFFF) {
    return std::nullopt;
  }
  return cp;
}

// Character data with its references decoded; one that names no character
// stays as written, as a lenient parser leaves it.
void append_decoded(std::string& out, std::string_view raw) {
  // A reference is looked for this far: `&#x10FFFF;` and the leading zeros
  // that may pad a number (a misread key would be deleted in vain).
  constexpr std::size_t kMaxReference = 40;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    out.append(raw.substr(0, amp));
    if (amp == std::string_view::npos) return;
    raw.remove_prefix(amp);
    // The bounded window also keeps the cost linear: without it, a long run of `&` with no `;`
    // would scan the rest of the text once for each of them.
    const auto semi = raw.substr(0, kMaxReference).find(';');
    const auto cp = semi == std::string_view::npos ? std::nullopt : referenced(raw.substr(1, semi - 1));
    if (!cp) {
      // Just the `&` is consumed, so a real reference further on is still found: "&foo &amp;"
      // becomes "&foo &", although the first `;` seen belongs to the second reference.
      out.push_back('&');
      raw.remove_prefix(1);
      continue;
    }
    append_utf8(out, *cp);
    // Skips past the reference, so what it produced is not decoded a second time: "&amp;lt;"
    // yields the text "&lt;", not "<".
    raw.remove_prefix(semi + 1);
  }
}

// Takes the whole trimmed text as a decimal number or nothing: "12x", an empty string, a leading
// `+` and a value that overflows Int all give nullopt, never a partial or clamped number.
template <class Int>
std::optional<Int> parse_int(std::string_view s) {
  s = trim(s);
  Int v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Exact lower-case words after trimming; "True" or "1" gives nullopt, which the caller reports as
// an error rather than taking it for false.
std::optional<bool> parse_bool(std::string_view s) {
  s = trim(s);
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

// Removes one pair of enclosing double quotes, as ETags carry. Text without both quotes comes back
// unchanged, and so does a lone `"`, which the size test keeps from counting as its own closing
// quote.
std::string unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// A server's value quoted in an error text: enough to recognise it, never a
// flood (a page may hold megabytes in one element).
std::string excerpt(std::string_view s) {
  constexpr std::size_t kShown = 64;
  if (s.size() <= kShown) return fmt::format("{:?}", s);
  return fmt::format("{:?}... ({} bytes)", s.substr(0, kShown), s.size());
}

// Where the text of a wanted element goes: the first element of that name
// gets it, later ones are read over.
std::string* first(std::optional<std::string>& field) {
  // An element that is present but empty still engages the field, so callers can tell `<Key/>` (an
  // empty string) from no Key at all (nullopt).
  if (field) return nullptr;
  return &field.emplace();
}

// S3 answers carry at most 1000 entries (the keys of a page, or of one
// DeleteObjects request); more is not a store's answer but a way to fill the
// memory (11 bytes of `<Contents/>` make an entry of hundreds).
constexpr std::size_t kMaxEntries = 1000;

// Reads `body` through. `open(depth, name)` is called for each element below
// the document element (depth 1 for its children) and answers where that
// element's own text goes, or nullptr; `close(depth, name)` follows at the
// element's end. Nothing else of the document is kept. An empty `root` takes
// any document element, whose local name then goes to `seen_root`.
template <class Open, class Close>
Status read_document(std::string_view body, std::size_t max_bytes, std::string_view what,
                     std::string_view root, Open&& open, Close&& close,
                     std::string* seen_root = nullptr) {
  // Checked before the reader starts, so an oversized body costs no parsing.
  if (body.size() > max_bytes) {
    return KB_FAIL("{} response of {} bytes exceeds the limit of {} bytes", what, body.size(),
                   max_bytes);
  }
  XmlReader reader(body);
  std::string_view root_name;
  std::string* text = nullptr;  // the wanted element being read, if any
  std::size_t text_depth = 0;
  for (;;) {
    auto event = reader.next();
    if (!event) {
      return KB_FAIL("Malformed {} response: {} at offset {}", what, event.error().to_string(),
                     reader.offset());
    }
    // The depth after the event: a Start counts the element just opened (1 for the document
    // element), while an End no longer counts the one just closed. That is why `open` gets depth -
    // 1 but `close` gets depth, and both see the same number for one element.
    const std::size_t depth = reader.depth();
    const bool wanted_root = root.empty() || local_name(root_name) == root;
    switch (event->kind) {
      case XmlReader::Kind::Start:
        if (depth == 1) {
          root_name = event->value;
          if (seen_root != nullptr) *seen_root = std::string(local_name(root_name));
        } else if (wanted_root) {
          std::string* target = open(depth - 1, local_name(event->value));
          // While one element is being read, a nested one cannot take over the target; its text
          // has a greater depth and is skipped below.
          if (target != nullptr && text == nullptr) {
            text = target;
            text_depth = depth;
          }
        }
        break;
      case XmlReader::Kind::End:
        // Compares with depth + 1 because the closed element is already off the count. A child's
        // end leaves the target alone, so text after the child is still appended to the same
        // string.
        if (text != nullptr && depth + 1 == text_depth) text = nullptr;
        if (depth >= 1 && wanted_root) close(depth, local_name(event->value));
        break;
      case XmlReader::Kind::Text:
        // Appended rather than assigned, because an element's text can come in several pieces, for
        // example around a CDATA section or a child element.
        if (text != nullptr && depth == text_depth) append_decoded(*text, event->value);
        break;
      case XmlReader::Kind::CData:
        // CDATA has no references, so it is copied raw: `&amp;` inside it stays five characters.
        if (text != nullptr && depth == text_depth) text->append(event->value);
        break;
      case XmlReader::Kind::Done:
        // A wrong root is reported once the document has been read to its end, so a malformed body
        // is reported as malformed instead. Until then the callbacks are not called, and nothing
        // is collected from it.
        if (!wanted_root) {
          return KB_FAIL("Unexpected {} response: root element is <{}>, not <{}>", what,
                         root_name.substr(0, 64), root);
        }
        return Status{};
    }
  }
}

// Makes text fit for element content or a quoted attribute. Bytes from 0x80 up pass through, so
// UTF-8 stays as it is. A carriage return becomes `&#xD;`, since a parser would otherwise turn a
// literal one into a line feed and the key would no longer match.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control bytes as character references, so a parser cannot fold them.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("&#x{:X};", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

// Renders an absent value as None and an empty one as Some(""), so the two stay distinct in debug
// output.
std::string show(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

}  // namespace

std::string ListedObject::debug_string() const {
  std::string algos = "None";
  if (checksum_algorithms) {
    algos = "Some([";
    for (std::size_t i = 0; i < checksum_algorithms->size(); ++i) {
      algos += fmt::format("{}{:?}", i ? ", " : "", (*checksum_algorithms)[i]);
    }
    algos += "])";
  }
  std::string own = "None";
  if (owner) {
    own = fmt::format("Some(Owner {{ display_name: {}, id: {} }})", show(owner->display_name),
                      show(owner->id));
  }
  return fmt::format(
      "ListedObject {{ key: {}, last_modified: {}, etag: {}, checksum_algorithms: {}, size: {}, "
      "storage_class: {}, owner: {} }}",
      show(key), show(last_modified), show(etag), algos, size, show(storage_class), own);
}

Result<ListPage> parse_list_objects_v2(std::string_view body, std::size_t max_bytes) {
  ListPage page;
  // Kept as text until converted. `size` belongs to the entry being read and is reset for each
  // one; `bad_size` holds the first Size that did not parse, since the callbacks have no way to
  // return an error.
  std::optional<std::string> truncated, key_count, size, bad_size;
  std::size_t entries = 0;
  ListedObject* entry = nullptr;  // the entry being read; none past the bound
  bool in_owner = false;
  auto open = [&](std::size_t depth, std::string_view name) -> std::string* {
    if (depth == 1) {
      if (name == "IsTruncated") return first(truncated);
      if (name == "NextContinuationToken") return first(page.next_continuation_token);
      if (name == "KeyCount") return first(key_count);
      if (name == "Contents" && ++entries <= kMaxEntries) {  // counted, not read, past the bound
        // The pointer stays good while the entry is read: the vector grows again only at the next
        // Contents on this level, and `close` has cleared `entry` by then.
        entry = &page.contents.emplace_back();
        size.reset();
      }
      return nullptr;
    }
    // Covers both children of other top-level elements and children of entries past the bound, so
    // neither can write into an earlier entry.
    if (entry == nullptr) return nullptr;
    if (depth == 2) {
      if (name == "Key") return first(entry->key);
      if (name == "LastModified") return first(entry->last_modified);
      if (name == "ETag") return first(entry->etag);
      if (name == "Size") return first(size);
      if (name == "StorageClass") return first(entry->storage_class);
      if (name == "ChecksumAlgorithm") {
        if (!entry->checksum_algorithms) entry->checksum_algorithms.emplace();
        // Unlike the other fields, this one may repeat, and each occurrence adds an element to the
        // list.
        return &entry->checksum_algorithms->emplace_back();
      }
      // A second Owner in the same entry leaves `in_owner` false, so its children are not mixed
      // into the first.
      if (name == "Owner" && !entry->owner) {
        entry->owner.emplace();
        in_owner = true;
      }
      return nullptr;
    }
    if (depth == 3 && in_owner) {
      if (name == "DisplayName") return first(entry->owner->display_name);
      if (name == "ID") return first(entry->owner->id);
    }
    return nullptr;
  };
  auto close = [&](std::size_t depth, std::string_view name) {
    if (depth == 2 && name == "Owner") in_owner = false;
    if (depth != 1 || name != "Contents" || entry == nullptr) return;
    // Done at the element's end because the text may come in pieces and is complete only now.
    if (entry->etag) *entry->etag = unquote(*entry->etag);
    if (entry->checksum_algorithms) {
      for (auto& algorithm : *entry->checksum_algorithms) algorithm = std::string(trim(algorithm));
    }
    if (size) {
      // An entry with no Size element keeps the struct's initial size, whereas an empty `<Size/>`
      // fails to parse and so fails the page.
      if (auto n = parse_int<std::int64_t>(*size)) {
        entry->size = *n;
      } else if (!bad_size) {
        bad_size = std::move(size);
      }
    }
    entry = nullptr;
    in_owner = false;
  };
  Status read = read_document(body, max_bytes, "ListObjectsV2", "ListBucketResult", open, close);
  KB_TRY(read);

  if (truncated) {
    auto b = parse_bool(*truncated);
    if (!b) return KB_FAIL("Unexpected ListObjectsV2 response: IsTruncated is {}", excerpt(*truncated));
    page.is_truncated = *b;
  }
  if (key_count) {
    auto n = parse_int<int>(*key_count);
    if (!n || *n < 0) return KB_FAIL("Unexpected ListObjectsV2 response: KeyCount is {}", excerpt(*key_count));
    page.key_count = *n;
  }
  // Tested after the read so that the message gives the full count. Entries past the bound were
  // counted without being stored, so memory stays bounded while a too-long page still fails
  // instead of being cut short silently.
  if (entries > kMaxEntries) {
    return KB_FAIL("Unexpected ListObjectsV2 response: {} entries in one page, more than {}", entries,
                   kMaxEntries);
  }
  if (bad_size) return KB_FAIL("Unexpected ListObjectsV2 response: Size is {}", excerpt(*bad_size));
  return page;
}

// Collects Deleted and Error entries into separate lists, each in document order. `in` says which
// kind is open, and the three strings are reused from entry to entry.
Result<DeleteResult> parse_delete_result(std::string_view body, std::size_t max_bytes) {
  DeleteResult r;
  enum class In { Nothing, Deleted, Error } in = In::Nothing;
  std::optional<std::string> key, code, message;
  std::size_t entries = 0;
  auto open = [&](std::size_t depth, std::string_view name) -> std::string* {
    if (depth == 1) {
      if ((name == "Deleted" || name == "Error") && ++entries <= kMaxEntries) {
        in = name == "Deleted" ? In::Deleted : In::Error;
        // Cleared at each start, or `first` would see the previous entry's value and refuse the
        // new one.
        key.reset();
        code.reset();
        message.reset();
      }
      return nullptr;
    }
    if (depth != 2 || in == In::Nothing) return nullptr;
    if (name == "Key") return first(key);
    if (in == In::Error && name == "Code") return first(code);
    if (in == In::Error && name == "Message") return first(message);
    return nullptr;
  };
  auto close = [&](std::size_t depth, std::string_view) {
    if (depth != 1 || in == In::Nothing) return;
    if (in == In::Deleted) {
      // An entry without a Key is still recorded, under an empty name, so the lists keep one item
      // for each entry read.
      r.deleted.push_back(std::move(key).value_or(""));
    } else {
      r.errors.push_back({std::move(key).value_or(""), std::move(code).value_or(""),
                          std::move(message).value_or("")});
    }
    in = In::Nothing;
  };
  Status read = read_document(body, max_bytes, "DeleteObjects", "DeleteResult", open, close);
  KB_TRY(read);
  if (entries > kMaxEntries) {
    return KB_FAIL("Unexpected DeleteObjects response: {} entries, more than the {} keys a request carries",
                   entries, kMaxEntries);
  }
  return r;
}

// Gives nullopt for whatever cannot be read as an Error document: an empty, oversized or malformed
// body, or another root element. Elements missing from a readable one become empty strings, so the
// caller must allow for an empty code.
std::optional<ErrorBody> parse_error_body(std::string_view body, std::size_t max_bytes) {
  if (body.empty()) return std::nullopt;
  std::optional<std::string> code, message, request_id, resource;
  auto open = [&](std::size_t depth, std::string_view name) -> std::string* {
    if (depth != 1) return nullptr;
    if (name == "Code") return first(code);
    if (name == "Message") return first(message);
    if (name == "RequestId") return first(request_id);
    if (name == "Resource") return first(resource);
    return nullptr;
  };
  if (!read_document(body, max_bytes, "error", "Error", open, [](std::size_t, std::string_view) {})) {
    return std::nullopt;
  }
  // The view that `trim` returns points into a temporary, which lives to the end of this
  // statement; the std::string copies it in time.
  return ErrorBody{std::string(trim(code.value_or(""))), std::move(message).value_or(""),
                   std::move(request_id).value_or(""), std::move(resource).value_or("")};
}

// Finds the text of the first element matching each path, with `texts[i]` answering `paths[i]` and
// left empty when nothing matches. Paths start below the root, and "*" stands for one level of
// whatever name: {"*", "Key"} matches a Key inside any child of the root.
Result<ElementTexts> read_element_texts(std::string_view body, std::size_t max_bytes,
                                        const std::vector<std::vector<std::string_view>>& paths) {
  ElementTexts out;
  out.texts.resize(paths.size());
  std::array<std::string_view, XmlReader::kMaxDepth> open_names{};  // from below the root down
  auto open = [&](std::size_t depth, std::string_view name) -> std::string* {
    // Overwrites the name of the previous element at this level. Deeper slots may hold stale
    // names, but the match reads just the first `depth` of them. The index relies on the reader
    // refusing nesting beyond kMaxDepth.
    open_names[depth - 1] = name;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto& path = paths[i];
      if (out.texts[i] || path.size() != depth) continue;
      bool match = true;
      for (std::size_t d = 0; d < depth && match; ++d) match = path[d] == "*" || path[d] == open_names[d];
      // One element fills one path at most. If two paths match it, the earlier one still unfilled
      // takes it, and the other waits for a later match.
      if (match) return &out.texts[i].emplace();
    }
    return nullptr;
  };
  // The empty root name accepts whatever document element comes; its local name is handed back in
  // `out.root`.
  Status read = read_document(body, max_bytes, "answer", "", open, [](std::size_t, std::string_view) {},
                              &out.root);
  KB_TRY(read);
  return out;
}

std::string create_bucket_configuration(std::string_view location_constraint) {
  // No constraint means no body at all, not a document with an empty element.
  if (location_constraint.empty()) return {};
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<CreateBucketConfiguration xmlns=\"{}\">\n"
      "  <LocationConstraint>{}</LocationConstraint>\n"
      "</CreateBucketConfiguration>\n",
      kNamespace, escape(location_constraint));
}

// Tells whether a key can appear in an XML 1.0 document. Escaping does not help with the
// characters refused here: `&#x1;` is as illegal as the raw byte. Invalid UTF-8, most control
// characters, U+FFFE and U+FFFF give false; tab, line feed and carriage return are allowed, and so
// is an empty key.
bool xml_can_carry(std::string_view key) {
  while (!key.empty()) {
    const utf8::Decoded d = utf8::decode(key);
    if (!d.valid) return false;
    const char32_t cp = d.code_point;
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!allowed) return false;
    key.remove_prefix(d.length);
  }
  return true;
}

// Writes one Object for each element of `keys`, in order, and an absent key gives an Object
// without a Key. The list is neither split nor checked here: callers keep it within kMaxEntries,
// beyond which parse_delete_result rejects the answer, and test names with xml_can_carry.
std::string delete_objects_request(const std::vector<std::optional<std::string>>& keys) {
  std::string out = fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete xmlns=\"{}\">\n",
                                kNamespace);
  for (const auto& key : keys) {
    if (key) {
      out += fmt::format("  <Object>\n    <Key>{}</Key>\n  </Object>\n", escape(*key));
    } else {
      out += "  <Object></Object>\n";
    }
  }
  out += "</Delete>\n";
  return out;
}

}  // namespace kb::s3
