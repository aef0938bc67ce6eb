#include "src/s3/xml.hpp"

#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "src/s3/ascii.hpp"

namespace kb::s3 {
namespace {

constexpr std::string_view kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Line ends inside keys are data: keep `\r` as it came. A key made of
// blanks alone is data too, not formatting. References are left in place and
// decoded here: pugixml would end a text at a decoded NUL (`x&#0;y` read as x).
constexpr unsigned kParseFlags =
    (pugi::parse_default & ~pugi::parse_eol & ~pugi::parse_escapes) | pugi::parse_ws_pcdata_single;

std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (auto c : parent.children()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

template <class F>
void for_each_child(const pugi::xml_node& parent, std::string_view name, F&& f) {
  for (auto c : parent.children()) {
    if (c.type() == pugi::node_element && local_name(c) == name) f(c);
  }
}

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
    const auto semi = raw.substr(0, kMaxReference).find(';');
    const auto cp = semi == std::string_view::npos ? std::nullopt : referenced(raw.substr(1, semi - 1));
    if (!cp) {
      out.push_back('&');
      raw.remove_prefix(1);
      continue;
    }
    append_utf8(out, *cp);
    raw.remove_prefix(semi + 1);
  }
}

std::optional<std::string> text_of(const pugi::xml_node& parent, std::string_view name) {
  auto c = child(parent, name);
  if (!c) return std::nullopt;
  std::string text;
  for (auto part : c.children()) {
    if (part.type() == pugi::node_pcdata) append_decoded(text, part.value());
    if (part.type() == pugi::node_cdata) text += part.value();
  }
  return text;
}

template <class Int>
std::optional<Int> parse_int(std::string_view s) {
  s = trim(s);
  Int v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view s) {
  s = trim(s);
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

std::string unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

Result<pugi::xml_node> load(pugi::xml_document& doc, std::string_view body, std::size_t max_bytes,
                            std::string_view what, std::string_view root) {
  if (body.size() > max_bytes) {
    return KB_FAIL("{} response of {} bytes exceeds the limit of {} bytes", what, body.size(),
                   max_bytes);
  }
  auto parsed = doc.load_buffer(body.data(), body.size(), kParseFlags, pugi::encoding_utf8);
  if (!parsed) {
    return KB_FAIL("Malformed {} response: {} at offset {}", what, parsed.description(),
                   parsed.offset);
  }
  auto r = doc.document_element();
  if (!r || local_name(r) != root) {
    return KB_FAIL("Unexpected {} response: root element is <{}>, not <{}>", what,
                   r ? r.name() : "", root);
  }
  return r;
}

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

std::string show(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}

ListedObject listed_object(const pugi::xml_node& c) {
  ListedObject o;
  o.key = text_of(c, "Key");
  o.last_modified = text_of(c, "LastModified");
  if (auto etag = text_of(c, "ETag")) o.etag = unquote(*etag);
  for_each_child(c, "ChecksumAlgorithm", [&](const pugi::xml_node& a) {
    if (!o.checksum_algorithms) o.checksum_algorithms.emplace();
    std::string algorithm;
    append_decoded(algorithm, a.child_value());
    o.checksum_algorithms->emplace_back(trim(algorithm));
  });
  o.storage_class = text_of(c, "StorageClass");
  if (auto owner = child(c, "Owner")) {
    o.owner = Owner{text_of(owner, "DisplayName"), text_of(owner, "ID")};
  }
  return o;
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
  pugi::xml_document doc;
  auto root = load(doc, body, max_bytes, "ListObjectsV2", "ListBucketResult");
  KB_TRY(root);

  ListPage page;
  if (auto t = text_of(*root, "IsTruncated")) {
    auto b = parse_bool(*t);
    if (!b) return KB_FAIL("Unexpected ListObjectsV2 response: IsTruncated is {:?}", *t);
    page.is_truncated = *b;
  }
  page.next_continuation_token = text_of(*root, "NextContinuationToken");
  if (auto t = text_of(*root, "KeyCount")) {
    auto n = parse_int<int>(*t);
    if (!n || *n < 0) return KB_FAIL("Unexpected ListObjectsV2 response: KeyCount is {:?}", *t);
    page.key_count = *n;
  }
  // S3 pages hold at most 1000 keys; a page that holds more is not a store's
  // page but a way to fill the memory (11 bytes of `<Contents/>` make an entry
  // of hundreds).
  constexpr std::size_t kMaxEntriesPerPage = 1000;
  std::size_t entries = 0;
  std::optional<std::string> bad_size;
  for_each_child(*root, "Contents", [&](const pugi::xml_node& c) {
    if (++entries > kMaxEntriesPerPage) return;  // counted, not read
    ListedObject o = listed_object(c);
    if (auto s = text_of(c, "Size")) {
      if (auto n = parse_int<std::int64_t>(*s)) {
        o.size = *n;
      } else if (!bad_size) {
        bad_size = *s;
      }
    }
    page.contents.push_back(std::move(o));
  });
  if (entries > kMaxEntriesPerPage) {
    return KB_FAIL("Unexpected ListObjectsV2 response: {} entries in one page, more than {}", entries,
                   kMaxEntriesPerPage);
  }
  if (bad_size) return KB_FAIL("Unexpected ListObjectsV2 response: Size is {:?}", *bad_size);
  return page;
}

Result<DeleteResult> parse_delete_result(std::string_view body, std::size_t max_bytes) {
  pugi::xml_document doc;
  auto root = load(doc, body, max_bytes, "DeleteObjects", "DeleteResult");
  KB_TRY(root);
  DeleteResult r;
  for_each_child(*root, "Deleted", [&](const pugi::xml_node& d) {
    r.deleted.push_back(text_of(d, "Key").value_or(""));
  });
  for_each_child(*root, "Error", [&](const pugi::xml_node& e) {
    r.errors.push_back({text_of(e, "Key").value_or(""), text_of(e, "Code").value_or(""),
                        text_of(e, "Message").value_or("")});
  });
  return r;
}

std::optional<ErrorBody> parse_error_body(std::string_view body, std::size_t max_bytes) {
  if (body.empty()) return std::nullopt;
  pugi::xml_document doc;
  auto root = load(doc, body, max_bytes, "error", "Error");
  if (!root) return std::nullopt;
  return ErrorBody{std::string(trim(text_of(*root, "Code").value_or(""))),
                   text_of(*root, "Message").value_or(""),
                   text_of(*root, "RequestId").value_or(""),
                   text_of(*root, "Resource").value_or("")};
}

std::string create_bucket_configuration(std::string_view location_constraint) {
  if (location_constraint.empty()) return {};
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<CreateBucketConfiguration xmlns=\"{}\">\n"
      "  <LocationConstraint>{}</LocationConstraint>\n"
      "</CreateBucketConfiguration>\n",
      kNamespace, escape(location_constraint));
}

bool xml_can_carry(std::string_view key) {
  std::size_t i = 0;
  while (i < key.size()) {
    const auto lead = static_cast<unsigned char>(key[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
      len = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      len = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      cp = lead & 0x07;
    } else {
      return false;
    }
    if (i + len > key.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(key[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cont & 0x3F);
    }
    constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[len]) return false;  // overlong form
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) return false;
    i += len;
  }
  return true;
}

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
