/*
 * Checks Base64 encoding and decoding and SHA-256 hex digests, first against fixed vectors and
 * then, for longer input, against a slow encoder kept here. Its text is both what the tested
 * encoder must produce and what the decoder must turn back into bytes, so matching mistakes in the
 * tested pair cannot cancel out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "codec/base64.h"
#include "codec/sha256.h"

namespace qrd {
namespace {

TEST(Base64Test, EncodesPaddedAndRoundTrips) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\xfd\x00", 4)), "//79AA==");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 leaves 1 when divided by 3, so the lengths 0, 37, 74 up to 222 need no, two and one padding
  // characters in turn.
  for (std::size_t n = 0; n <= all.size(); n += 37)
    EXPECT_EQ(base64_decode(base64_encode(all.substr(0, n))), all.substr(0, n));
}

TEST(Base64Test, DecodeIsStrict) {
  struct Case { const char* text; bool ok; };
  const Case cases[] = {
      {"Zm9v", true}, {"Zg==", true}, {"Zm8=", true}, {"", true},
      {"Zg", false},      // padding missing
      {"Zg=", false},     // length not a multiple of 4
      {"Zh==", false},    // bits left over in the last character
      {"Zm9=", false},
      {"Z===", false}, {"====", false}, {"Zg=a", false}, {"Zg==Zm9v", false},
      {"Zm9v\n", false}, {"Zm 9", false}, {"Zm9-", false}, {"Zm9_", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text).has_value(), c.ok) << c.text;
}

// A plain bit-by-bit encoder to hold the fast one against.
std::string reference_base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out.push_back(alphabet[(acc >> (bits -= 6)) & 63]);
  }
  // Two or four bits can remain; zeros fill them up on the right. For "f" (0x66) the first six
  // bits give 25, Z, and the last two, 10, become 100000, which is 32, g.
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// Long texts take the vector paths; every length and every byte value at
// each place of a group must give what the plain rules give.
TEST(Base64Test, LongTextsMatchThePlainRules) {
  unsigned x = 7;
  std::string bytes;
  for (std::size_t n = 0; n < 200; ++n) {
    const std::string text = reference_base64(bytes);
    ASSERT_EQ(base64_encode(bytes), text) << n;
    ASSERT_EQ(base64_decode(text), bytes) << n;
    bytes.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 16));
  }
  const std::string text = reference_base64(bytes.substr(0, 150));  // 200 characters, no padding
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t at : {0u, 5u, 17u, 66u, 131u, 150u, 199u}) {
    for (int c = 0; c < 256; ++c) {
      std::string t = text;
      t[at] = static_cast<char>(c);
      // An '=' at 199 would be legal padding if the character before it had its two low bits
      // clear, so this rule leans on the generated bytes.
      const bool valid = alphabet.find(static_cast<char>(c)) != std::string::npos;
      auto got = base64_decode(t);
      ASSERT_EQ(got.has_value(), valid) << at << " " << c;
      if (valid) {
        ASSERT_EQ(reference_base64(*got), t) << at << " " << c;
      }
    }
  }
}

TEST(Sha256Test, KnownDigestsInLowerCaseHexAndPieceByPiece) {
  Sha256 empty;
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.update("a");
  // An empty piece must not disturb the bytes already taken in.
  abc.update("");
  abc.update("bc");
  EXPECT_EQ(abc.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qrd
