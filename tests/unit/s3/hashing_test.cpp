/*
 * Compares the SHA-256, HMAC and MD5 helpers with fixed digests, first for short known inputs and
 * then for a stored delete request. The encodings matter as much as the hashes: SHA-256 is wanted
 * as lower-case hex, MD5 as base64.
 */
#include "src/s3/hashing.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_data.hpp"

namespace kb::s3 {
namespace {

TEST(Hashing, KnownDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(hex_lower(hmac_sha256(std::string_view("Jefe"), "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 1864 style: base64 of the raw 16 bytes, not of the hex text.
  EXPECT_EQ(md5_base64(std::string_view("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(Hashing, DeleteRequestFileGivesTheWorkedIntegrityValues) {
  const std::string body = test::read_test_data("s3-xml/delete-objects-request.xml");
  // The size is asserted first, so that a changed data file, for instance one with converted line
  // endings, shows up as such and not as two wrong digests.
  ASSERT_EQ(body.size(), 227u);
  EXPECT_EQ(md5_base64(body), "+5Wr92Nj2RJSWOOPhNE0XA==");
  EXPECT_EQ(sha256_hex(body), "37709255a7c5873f92717626b49af19d24e0425b1e70c5df5c6af96717d0c9c6");
}

}  // namespace
}  // namespace kb::s3
