/*
 * Compares the MD5 code with known digests, with itself when fed in pieces, and with the system's
 * md5sum. Md5Hex is the one-call path that the tests share, so the known digests also vouch for
 * the values the piecewise test relies on.
 */
#include "support/Md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/store/StoreTestUtil.h"

namespace zk::qal {
namespace {

using storetest::Hex;

std::string Md5Hex(const std::string& text) {
  uint8_t digest[kMd5Size];
  ComputeMd5(text.data(), text.size(), digest);
  return Hex(digest);
}

TEST(Md5, MatchesTheReferenceVectors) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

// Lengths around the 56- and 64-byte padding limits, fed in uneven pieces.
TEST(Md5, PiecewiseEqualsWholeAcrossBlockEdges) {
  for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string text;
    // The factor 7 is odd, so the byte values repeat only after 256 positions and a misplaced
    // piece would alter the digest.
    for (size_t i = 0; i < length; ++i) text += static_cast<char>(i * 7 + 3);
    Md5 md5;
    // Steps grow as 1, 3, 7, 15, 31, and the last one is cut to what is left. A length of 55 is
    // fed as 1 + 3 + 7 + 15 + 29.
    for (size_t at = 0, step = 1; at < length; at += step, step = step * 2 + 1)
      md5.update(text.data() + at, std::min(step, length - at));
    uint8_t digest[kMd5Size];
    md5.finish(digest);
    EXPECT_EQ(Hex(digest), Md5Hex(text)) << length;
  }
}

TEST(Md5, EqualsTheSystemToolOnARealFile) {
  std::string content;
  // The product is computed in unsigned arithmetic, where wrapping is well defined, so the content
  // is the same on every run.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>((i * 2654435761u) >> 13);
  const std::string path = storetest::PathOf("blob.bin");
  storetest::WriteBytes(path, content);
  const std::string tool = storetest::SystemMd5(path);
  if (tool.empty()) GTEST_SKIP() << "md5sum is not available";
  EXPECT_EQ(Md5Hex(content), tool);
}

}  // namespace
}  // namespace zk::qal
