/*
 * Checks the reading of S3's XML answers (listings, delete results and error bodies) and the
 * writing of the two request bodies. Sample documents come from test data files, and odd or broken
 * ones are written inline. Most tests are tables whose rows go through one parser, and rows that
 * must fail often name the error text they expect, so a refusal for the wrong reason is noticed
 * too. The writer for delete requests is checked by turning its output into an answer and reading
 * that with the delete parser.
 */
#include "src/s3/xml.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/test_data.hpp"

namespace kb::s3 {
namespace {

std::string xml_file(std::string_view name) { return test::read_test_data(fmt::format("s3-xml/{}", name)); }

TEST(XmlListing, ReadsTruncatedAndLastPages) {
  auto page1 = parse_list_objects_v2(xml_file("list-objects-v2-page1-truncated.xml"));
  ASSERT_TRUE(page1) << page1.error().to_string();
  EXPECT_TRUE(page1->is_truncated);
  // The token has to come back character for character, with its '/', '+' and '=', because the
  // caller sends it on to ask for the next page.
  EXPECT_EQ(page1->next_continuation_token, "1pQw7Zs3/Vt+Kx0rN9bYcLmE2hJfUa6WgDiT8oAqBn4=");
  EXPECT_EQ(page1->key_count, 2);
  ASSERT_EQ(page1->contents.size(), 2u);
  const ListedObject& a = page1->contents[0];
  EXPECT_EQ(a.key, "logs/2024/01/app.log");
  EXPECT_EQ(a.last_modified, "2024-01-15T08:30:00.000Z");
  EXPECT_EQ(a.etag, "3858f62230ac3c915f300c664312c11f");  // &quot; form
  EXPECT_EQ(a.size, 1024);
  EXPECT_EQ(a.storage_class, "STANDARD");
  // An entry without the element leaves the optional unset, which is kept apart from an empty
  // list.
  EXPECT_FALSE(a.checksum_algorithms.has_value());
  EXPECT_FALSE(a.owner.has_value());
  const ListedObject& b = page1->contents[1];
  EXPECT_EQ(b.key, "logs/2024/01/a b&c.log");
  EXPECT_EQ(b.etag, "d41d8cd98f00b204e9800998ecf8427e");  // literal " form
  EXPECT_EQ(b.checksum_algorithms, (std::vector<std::string>{"CRC64NVME"}));
  EXPECT_EQ(b.size, 0);

  auto page2 = parse_list_objects_v2(xml_file("list-objects-v2-page2-last.xml"));
  ASSERT_TRUE(page2) << page2.error().to_string();
  EXPECT_FALSE(page2->is_truncated);
  EXPECT_FALSE(page2->next_continuation_token.has_value());  // the echoed ContinuationToken is not it
  ASSERT_EQ(page2->contents.size(), 1u);
  // The quotes around an ETag are dropped but the rest is kept. The "-2" that marks a multipart
  // upload is part of the tag.
  EXPECT_EQ(page2->contents[0].etag, "9e107d9d372bb6826bd81d3542a419d6-2");
  EXPECT_EQ(page2->contents[0].size, 10485760);

  auto empty = parse_list_objects_v2(xml_file("list-objects-v2-empty.xml"));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->contents.empty());
  // Zero as reported by the server, as opposed to the unset count a listing gets when it has no
  // KeyCount at all.
  EXPECT_EQ(empty->key_count, 0);
  EXPECT_FALSE(empty->is_truncated);
}

TEST(XmlListing, KeepsKeyBytesAndToleratesOddButValidEntries) {
  const std::string body =
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Contents><Size>5</Size><ETag>unquoted</ETag></Contents>"  // no Key at all
      "<Contents><Key>  spaced\r\nkey&#13; </Key><Size> 7 </Size><Future>x</Future>"
      "<ChecksumAlgorithm>CRC32</ChecksumAlgorithm><ChecksumAlgorithm>SHA256</ChecksumAlgorithm>"
      "<Owner><ID>abc</ID></Owner><Key>second key ignored</Key></Contents>"
      "<IsTruncated>false</IsTruncated></ListBucketResult>";
  auto page = parse_list_objects_v2(body);
  ASSERT_TRUE(page) << page.error().to_string();
  // An entry without a Key still counts as an entry. It comes back with its key unset, which
  // leaves it to the caller to decide what to do with it.
  ASSERT_EQ(page->contents.size(), 2u);
  EXPECT_FALSE(page->contents[0].key.has_value());
  EXPECT_EQ(page->contents[0].etag, "unquoted");
  // Blanks at both ends and the raw CR LF survive, though general XML parsers fold CR LF into LF:
  // a key changed in this way would name another object. The reference &#13; becomes a CR, and the
  // second Key element is ignored.
  EXPECT_EQ(page->contents[1].key, "  spaced\r\nkey\r ");
  // Numbers, unlike keys, may have blanks around them: " 7 " reads as 7. The unknown Future
  // element beside it is skipped.
  EXPECT_EQ(page->contents[1].size, 7);
  // A repeated ChecksumAlgorithm adds to the list in document order, whereas a repeated Key leaves
  // the first in place.
  EXPECT_EQ(page->contents[1].checksum_algorithms, (std::vector<std::string>{"CRC32", "SHA256"}));
  ASSERT_TRUE(page->contents[1].owner.has_value());
  EXPECT_EQ(page->contents[1].owner->id, "abc");
  EXPECT_FALSE(page->contents[1].owner->display_name.has_value());
  EXPECT_FALSE(page->key_count.has_value());
}

TEST(XmlListing, DebugStringShowsEveryField) {
  ListedObject o;
  o.key = "a/b";
  o.etag = "e";
  o.size = 42;
  o.checksum_algorithms = std::vector<std::string>{"CRC32"};
  // The display name comes first in Owner and the id second, so this owner has only an id.
  o.owner = Owner{std::nullopt, "id1"};
  EXPECT_EQ(o.debug_string(),
            "ListedObject { key: Some(\"a/b\"), last_modified: None, etag: Some(\"e\"), "
            "checksum_algorithms: Some([\"CRC32\"]), size: 42, storage_class: None, "
            "owner: Some(Owner { display_name: None, id: Some(\"id1\") }) }");
  // The size prints as a bare 0 because it is a plain number and not an optional. A missing size
  // therefore looks the same as a size of zero.
  EXPECT_EQ(ListedObject{}.debug_string(),
            "ListedObject { key: None, last_modified: None, etag: None, checksum_algorithms: None, "
            "size: 0, storage_class: None, owner: None }");
}

TEST(XmlListing, RefusesBrokenDocumentsWithAClearError) {
  const std::string page1 = xml_file("list-objects-v2-page1-truncated.xml");
  // Builds a listing with the given number of minimal entries, used on both sides of the limit:
  // 1001 entries are refused and 1000 are read.
  const auto page_of = [](int entries) {
    std::string xml = "<ListBucketResult>";
    for (int i = 0; i < entries; ++i) xml += "<Contents><Key>k</Key></Contents>";
    return xml + "</ListBucketResult>";
  };
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view message_part;
  };
  // Each row pairs a body with a part of the message it must cause. A well-formed Error document
  // is refused by its root element, so an error sent with status 200 cannot pass for an empty
  // listing. The row with the long run of nines holds a number too big for 64 bits, which must be
  // refused and not wrapped around.
  const Case cases[] = {
      {"empty", "", "Malformed ListObjectsV2 response"},
      {"truncated", page1.substr(0, page1.size() / 2), "Malformed ListObjectsV2 response"},
      {"not xml", "<html><body>proxy error", "Malformed ListObjectsV2 response"},
      {"error body on 200", xml_file("error-slow-down.xml"), "root element is <Error>"},
      {"bad IsTruncated", "<ListBucketResult><IsTruncated>maybe</IsTruncated></ListBucketResult>", "IsTruncated"},
      {"bad KeyCount", "<ListBucketResult><KeyCount>-3</KeyCount></ListBucketResult>", "KeyCount"},
      {"bad Size", "<ListBucketResult><Contents><Key>k</Key><Size>12kB</Size></Contents></ListBucketResult>",
       "Size"},
      {"size overflow",
       "<ListBucketResult><Contents><Size>99999999999999999999</Size></Contents></ListBucketResult>", "Size"},
      {"more entries than a page holds", page_of(1001), "1001 entries in one page, more than 1000"},
      {"end tag of another element", "<ListBucketResult><Contents></Key></ListBucketResult>",
       "Malformed ListObjectsV2 response: end tag </Key> closes <Contents>"},
      {"nested deeper than an answer", std::string(33 * 3, ' ') + "</ListBucketResult>",
       "nested deeper than 32"},
      {"a second document element", "<ListBucketResult/><ListBucketResult/>", "a second document element"},
      {"text beside the document", "<ListBucketResult/>trailing", "text outside the document element"},
  };
  // Copied and not bound by reference, because the table is const and one row gets a new body
  // below.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the nesting in code: the root and 32 elements inside it make 33 levels, one more than
    // the limit. The tags are all closed properly, so depth is the only reason left to refuse the
    // body.
    if (c.name == "nested deeper than an answer") {
      c.body = "<ListBucketResult>";
      for (int i = 0; i < 32; ++i) c.body += "<a>";
      for (int i = 0; i < 32; ++i) c.body += "</a>";
      c.body += "</ListBucketResult>";
    }
    auto got = parse_list_objects_v2(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().to_string().find(c.message_part), std::string::npos) << got.error().to_string();
  }
  auto full = parse_list_objects_v2(page_of(1000));
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->contents.size(), 1000u);

  // A value the server blew up is quoted in part: the error stays one short line.
  const std::string huge(1 << 20, 'x');
  // The oversized text sits in a flag, in a number and in the name of the root element, as each of
  // these is quoted by a different error.
  for (const std::string& body :
       {"<ListBucketResult><IsTruncated>" + huge + "</IsTruncated></ListBucketResult>",
        "<ListBucketResult><Contents><Size>" + huge + "</Size></Contents></ListBucketResult>",
        "<" + huge + "/>"}) {
    auto got = parse_list_objects_v2(body);
    ASSERT_FALSE(got.has_value());
    // The failure output is cut as well, so that a broken limit does not put a megabyte into the
    // test log.
    EXPECT_LT(got.error().to_string().size(), 512u) << got.error().to_string().substr(0, 512);
  }
}

TEST(Xml, BodiesOverTheLimitAreRefusedBeforeParsing) {
  const std::string page = xml_file("list-objects-v2-page2-last.xml");
  // The limit is inclusive: a body of exactly that many bytes is read, and with a limit one byte
  // lower the same body is refused.
  EXPECT_TRUE(parse_list_objects_v2(page, page.size()).has_value());
  auto listing = parse_list_objects_v2(page, page.size() - 1);
  ASSERT_FALSE(listing.has_value());
  EXPECT_NE(listing.error().to_string().find(fmt::format("{} bytes exceeds the limit of {} bytes", page.size(),
                                                         page.size() - 1)),
            std::string::npos);
  const std::string deleted = xml_file("delete-objects-response-mixed.xml");
  // The other two parsers take the same optional limit. Both bodies come from files that are read
  // successfully elsewhere under the default limit, so here the size alone makes them fail.
  EXPECT_FALSE(parse_delete_result(deleted, 100).has_value());
  EXPECT_FALSE(parse_error_body(xml_file("error-no-such-key.xml"), 10).has_value());

  // A huge, deeply nested body under the default limit parses or fails, never crashes.
  std::string deep = "<ListBucketResult>";
  // The open tags come to about 600 kB. A parser that called itself once per level would risk
  // running out of stack here.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  EXPECT_FALSE(parse_list_objects_v2(deep).has_value());
}

TEST(XmlDelete, ReadsDeletedKeysAndPerKeyFailures) {
  auto mixed = parse_delete_result(xml_file("delete-objects-response-mixed.xml"));
  ASSERT_TRUE(mixed) << mixed.error().to_string();
  EXPECT_EQ(mixed->deleted, (std::vector<std::string>{"logs/2024/01/app.log"}));
  ASSERT_EQ(mixed->errors.size(), 1u);
  EXPECT_EQ(mixed->errors[0].key, "logs/2024/01/locked.log");
  EXPECT_EQ(mixed->errors[0].code, "AccessDenied");
  EXPECT_EQ(mixed->errors[0].message, "Access Denied");

  // In quiet mode the server reports only failures, so an answer with both lists empty means that
  // every key was deleted.
  auto quiet = parse_delete_result(xml_file("delete-objects-response-quiet-all-ok.xml"));
  ASSERT_TRUE(quiet) << quiet.error().to_string();
  EXPECT_TRUE(quiet->deleted.empty());
  EXPECT_TRUE(quiet->errors.empty());

  // A well-formed Error document is not a delete result. Reading it as one would give two empty
  // lists, which looks just like a quiet success.
  EXPECT_FALSE(parse_delete_result(xml_file("error-no-such-key.xml")).has_value());
  // One request carries at most 1000 keys: an answer of more entries is no answer to it.
  std::string many = "<DeleteResult>";
  // Alternates the two kinds, 500 of each, so the limit must count deleted keys and failures
  // together. The empty Deleted added afterwards is entry 1001 and tips it over, even without a
  // key.
  for (int i = 0; i < 1000; ++i) many += i % 2 ? "<Deleted><Key>k</Key></Deleted>" : "<Error><Key>k</Key></Error>";
  EXPECT_TRUE(parse_delete_result(many + "</DeleteResult>").has_value());
  auto over = parse_delete_result(many + "<Deleted/></DeleteResult>");
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().to_string().find("1001 entries, more than the 1000 keys"), std::string::npos)
      << over.error().to_string();
  EXPECT_FALSE(parse_delete_result("<DeleteResult><Deleted>").has_value());
}

TEST(XmlError, ReadsErrorBodiesAndRejectsEverythingElse) {
  struct Case {
    std::string_view file;
    std::string_view code, request_id, resource;
  };
  // Rows with an empty resource expect empty text, since the field is a plain string and not an
  // optional.
  const Case cases[] = {
      {"error-no-such-key.xml", "NoSuchKey", "7F3C2A1B9D8E4F60", "/example-bucket/logs/2024/01/missing.log"},
      {"error-bucket-already-owned-by-you.xml", "BucketAlreadyOwnedByYou", "0A1B2C3D4E5F6071", ""},
      {"error-bucket-not-empty.xml", "BucketNotEmpty", "9D8C7B6A5F4E3D2C", ""},
      {"error-slow-down.xml", "SlowDown", "5C4D3E2F1A0B9C8D", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto body = parse_error_body(xml_file(c.file));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->code, c.code);
    EXPECT_FALSE(body->message.empty());
    EXPECT_EQ(body->request_id, c.request_id);
    EXPECT_EQ(body->resource, c.resource);
  }
  // The third body breaks off inside Code, and the "x" read so far must not be reported as the
  // code. The last is well-formed but has the wrong root.
  for (std::string_view bad : {"", "Service Unavailable", "<Error><Code>x", "<html/>"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_error_body(bad).has_value());
  }
  // Declared entities are never expanded: the document cannot grow itself.
  auto entity = parse_error_body("<!DOCTYPE x [<!ENTITY a \"bbbb\">]><Error><Code>&a;</Code></Error>");
  ASSERT_TRUE(entity.has_value());
  // The reference stays as its five source characters would suggest only if the declaration is
  // skipped: "bbbb" must not appear.
  EXPECT_EQ(entity->code, "&a;");
}

// The markup a store or a proxy may wrap an answer's text in, read without a
// tree: only the wanted element's own text counts, the first of its name.
TEST(XmlListing, ReadsAKeyThroughTheMarkupAroundIt) {
  struct Case {
    std::string_view name;
    std::string document;
    // Unset and empty are different results: a self-closing Key is present and empty, while a Key
    // inside Owner does not belong to the entry and leaves its key unset.
    std::optional<std::string> key;
  };
  const auto page = [](std::string_view entry) {
    return fmt::format("<ListBucketResult><Contents>{}</Contents></ListBucketResult>", entry);
  };
  const Case cases[] = {
      {"prefixed names", "<s3:ListBucketResult xmlns:s3='x'><s3:Contents><s3:Key>k</s3:Key></s3:Contents>"
                         "</s3:ListBucketResult>", "k"},
      {"attributes", page("<Key a=\">/\" b = '&quot;'>k</Key>"), "k"},
      {"comment and instruction inside", page("<Key>a<!-- <Key>x</Key> -->b<?pi ?>c</Key>"), "abc"},
      {"an element inside the key", page("<Key>a<b>x</b>c</Key>"), "ac"},
      {"the first key of two", page("<Key>one</Key><Key>two</Key>"), "one"},
      {"a self-closing key", page("<Key/>"), ""},
      {"a key under another element", page("<Owner><Key>o</Key></Owner>"), std::nullopt},
      {"byte order mark, declaration, comment and blanks around",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->" + page("<Key>k</Key>") + "\n<!-- d -->\n", "k"},
      {"blanks in the end tag", page("<Key>k</Key \n>"), "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_list_objects_v2(c.document);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->contents.size(), 1u);
    EXPECT_EQ(got->contents[0].key, c.key);
  }
  // One flaw per document: '<' in an attribute value, an unquoted value, a comment and a CDATA
  // section left open, an unknown declaration, an attribute without a value, an end tag too many,
  // a name starting with a digit, and CDATA before or a DOCTYPE after the root element. The
  // vector's type is spelled out because the list mixes strings and literals.
  for (const std::string& broken : std::vector<std::string>
       {page("<Key a='<'>k</Key>"), std::string("<ListBucketResult><Key a=b>k</Key></ListBucketResult>"), "<ListBucketResult><!-- open",
        "<ListBucketResult><![CDATA[ open</ListBucketResult>", "<ListBucketResult><!FOO></ListBucketResult>",
        "<ListBucketResult><Key a>k</Key></ListBucketResult>", "<ListBucketResult></ListBucketResult></x>",
        "<ListBucketResult><1Key/></ListBucketResult>", "<![CDATA[x]]><ListBucketResult/>",
        "<ListBucketResult/><!DOCTYPE x>"}) {
    SCOPED_TRACE(broken);
    auto got = parse_list_objects_v2(broken);
    ASSERT_FALSE(got.has_value());
    // Syntax errors share this prefix whatever the flaw, so callers see which kind of answer was
    // broken.
    EXPECT_NE(got.error().to_string().find("Malformed ListObjectsV2 response: "), std::string::npos)
        << got.error().to_string();
  }
}

TEST(XmlBuilders, RequestBodiesMatchTheReferenceFilesAndEscapeKeys) {
  // Compared byte for byte, so a change in layout or attribute order fails here even if the XML
  // means the same.
  EXPECT_EQ(create_bucket_configuration("eu-west-1"), xml_file("create-bucket-configuration.xml"));
  EXPECT_EQ(create_bucket_configuration(""), "");
  EXPECT_EQ(delete_objects_request({"logs/2024/01/app.log", "logs/2024/01/locked.log"}),
            xml_file("delete-objects-request.xml"));

  // Whatever a key holds, the server reads back the same bytes.
  const std::vector<std::optional<std::string>> keys = {"a&b<c>\"d'e", std::nullopt, "line\r\nend\t", "\xE1\x88\xB4"};
  const std::string body = delete_objects_request(keys);
  // Without Quiet the server names the deleted keys as well as the failures.
  EXPECT_EQ(body.find("Quiet"), std::string::npos);
  EXPECT_NE(body.find("<Object></Object>"), std::string::npos);
  // Read the body back with the same parser rules the server applies.
  const std::string as_result = [&] {
    std::string s = body;
    // Replaces the seven characters of "<Delete" and leaves the blank after them, so two blanks
    // precede the attributes, which XML permits.
    s.replace(s.find("<Delete "), 7, "<DeleteResult ");
    s.replace(s.rfind("</Delete>"), 9, "</DeleteResult>");
    // Ends because the replacement does not contain the text searched for. Keys are not touched,
    // as a '<' inside one is escaped in the body.
    for (std::size_t p; (p = s.find("<Object>")) != std::string::npos;) s.replace(p, 8, "<Deleted>");
    for (std::size_t p; (p = s.find("</Object>")) != std::string::npos;) s.replace(p, 9, "</Deleted>");
    return s;
  }();
  auto back = parse_delete_result(as_result);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << as_result;
  // The missing key comes back as an empty string, since its element is there but holds no Key.
  EXPECT_EQ(back->deleted, (std::vector<std::string>{"a&b<c>\"d'e", "", "line\r\nend\t", "\xE1\x88\xB4"}));
}


// References are decoded in full: a NUL no longer cuts a key short, and a
// reference that names no character stays as written.
TEST(XmlListing, KeysKeepEveryCharacterTheirReferencesName) {
  struct Case {
    std::string xml, key;
  };
  // The largest code point, 10FFFF, is decoded even behind many zeros, so leading zeros must not
  // count as overflow, while 110000 is one too many and stays as written. Inside CDATA "&amp;" is
  // plain text and is not decoded. The expected bytes are split before "B" because a hex escape
  // takes in every hex digit that follows, and B is one.
  const std::vector<Case> cases = {
      {"x&#0;y", std::string("x\0y", 3)},
      {"&#x0;", std::string(1, '\0')},
      {"a&amp;b&lt;&gt;&quot;&apos;", "a&b<>\"'"},
      {"&#x41;&#66;&#x1F600;&#xe9;", "AB\xF0\x9F\x98\x80\xC3\xA9"},
      {"&#x000000000010FFFF;&#0000000000000000000000066;", "\xF4\x8F\xBF\xBF" "B"},
      {"&bogus;&#x110000;&#;& x", "&bogus;&#x110000;&#;& x"},
      {"<![CDATA[&amp;]]>", "&amp;"},
      {"a<![CDATA[b]]>c&#x63;", "abcc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    auto page = parse_list_objects_v2("<ListBucketResult><Contents><Key>" + c.xml +
                                      "</Key></Contents></ListBucketResult>");
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->contents.size(), 1u);
    EXPECT_EQ(page->contents[0].key, c.key);
  }
}

TEST(XmlDelete, CarriesOnlyNamesXml10Allows) {
  struct Case {
    std::string key;
    bool carried;
  };
  // Below 0x20 only tab, LF and CR are allowed, while 0x7F passes. U+FFFD is accepted and its
  // neighbour U+FFFE is not. The other refused rows are not valid UTF-8: a byte that never occurs
  // in it, a two-byte character cut after its first byte, an overlong form and a surrogate.
  const std::vector<Case> cases = {
      {"plain/name", true},   {"tab\tlf\ncr\r", true},     {"\x7f", true},
      {"\xC3\xA9\xF0\x9F\x98\x80", true},                   {"\xEF\xBF\xBD", true},
      {std::string(1, '\0'), false}, {"a\x01", false},        {"\x1f", false},
      {"\xff", false},        {"\xC3", false},              {"\xC0\xAF", false},  // overlong '/'
      {"\xED\xA0\x80", false},  // a surrogate
      {"\xEF\xBF\xBE", false},  // U+FFFE
  };
  for (const auto& c : cases) {
    // Prints the key with its unprintable bytes escaped, so a failing row can be told apart in the
    // output.
    SCOPED_TRACE(testing::PrintToString(c.key));
    EXPECT_EQ(xml_can_carry(c.key), c.carried);
  }
}

}  // namespace
}  // namespace kb::s3
