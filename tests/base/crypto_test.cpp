/*
 * Checks the base64 forms, the SHA digests, the random values and the comparison of base::crypto
 * against fixed vectors and size rules. The encoding tests share one table, which is read in both
 * directions for the URL form; the other tests carry their own cases. Nothing is kept between
 * tests.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace {

using namespace base::crypto;

// One input with its padded standard form and its unpadded URL form. The bytes fb ff bf split into
// the six-bit values 62, 63, 62, 63, which give "+/+/" in one alphabet and "-_-_" in the other.
struct Encoding {
  std::string_view bytes, standard, url;
};

// RFC 4648's vectors, and bytes that use the last two letters of each alphabet.
constexpr Encoding ENCODINGS[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
    {std::string_view("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
};

TEST(Crypto, Base64Forms) {
  for (const auto& [bytes, standard, url] : ENCODINGS) {
    EXPECT_EQ(base64(bytes), standard) << bytes;
    EXPECT_EQ(base64url_nopad(bytes), url) << bytes;
    EXPECT_EQ(base64url_decode(url), std::string(bytes)) << url;
  }
}

TEST(Crypto, AppendKeepsWhatIsThere) {
  std::string out = "{\"images\": [\"";
  append_base64(out, "foob");
  EXPECT_EQ(out, "{\"images\": [\"Zm9vYg==");
}

TEST(Crypto, LongInputRoundTrips) {
  std::string bytes;
  // 7919 is odd, so the bytes run through all 256 values in every 256 steps.
  for (int i = 0; i < 100003; ++i) bytes += static_cast<char>(i * 7919 % 256);
  std::string url = base64url_nopad(bytes);
  // 100003 bytes are 33334 groups of three and one byte over: 133336 + 2 = 133338 letters without
  // padding, and 133340 with it.
  EXPECT_EQ(url.size(), (bytes.size() * 4 + 2) / 3);
  EXPECT_EQ(base64url_decode(url), bytes);
  EXPECT_EQ(base64(bytes).size(), 4 * ((bytes.size() + 2) / 3));
}

TEST(Crypto, DecodeRefusesWhatNoEncodingGives) {
  // One letter left over after groups of four carries only six bits, less than a byte. "+" and "/"
  // belong to the standard alphabet, and white space is not skipped.
  for (std::string_view text : {"A", "Zm9vY", "Zm9v+g", "Zm/v", "Zm 9v", "Zm9v\n"})
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  // Padding is accepted on decoding, although base64url_nopad() writes none.
  EXPECT_EQ(base64url_decode("Zm8="), "fo");
}

TEST(Crypto, Sha1) {
  struct Case {
    std::string bytes;
    std::string_view hex;
  };
  // The 56-letter text fills one 64-byte block too far: the padding needs at least nine more
  // bytes, so a second block is hashed. A failure prints the length, as the last input has a
  // million letters.
  for (const auto& [bytes, hex] : std::initializer_list<Case>{
           {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
           {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
           {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
           {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
       })
    EXPECT_EQ(sha1_hex(bytes), hex) << bytes.size();
}

TEST(Crypto, Sha256) {
  struct Case {
    std::string bytes;
    std::string_view hex;
  };
  // FIPS 180-2's vectors, and one input longer than a block with a byte of every value.
  std::string every;
  for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
  for (const auto& [bytes, hex] : std::initializer_list<Case>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           {std::string(1000000, 'a'),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
           {every, "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
       })
    EXPECT_EQ(sha256_hex(bytes), hex) << bytes.size();
}

TEST(Crypto, RandomBytesDiffer) {
  EXPECT_EQ(random_bytes(0), "");
  // Twenty draws of 16 bytes practically never repeat by chance, so a smaller set means a broken
  // source.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string bytes = random_bytes(16);
    ASSERT_EQ(bytes.size(), 16u);
    seen.insert(bytes);
  }
  EXPECT_EQ(seen.size(), 20u);
  // The lengths are those of unpadded base64: 128 bits need 22 letters of six bits, 256 bits need
  // 43.
  EXPECT_EQ(random_token(16).size(), 22u);
  EXPECT_EQ(random_token(32).size(), 43u);
}

// Covers the answers only, unequal lengths and empty text included; no timing is measured.
TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (auto [a, b, equal] : std::initializer_list<Case>{{"", "", true},
                                                        {"token", "token", true},
                                                        {"token", "tokeN", false},
                                                        {"Token", "token", false},
                                                        {"token", "token2", false},
                                                        {"", "x", false}})
    EXPECT_EQ(constant_time_equal(a, b), equal) << a << " " << b;
}

}  // namespace
