/*
 * Turns bytes into Base64 text and back, compares strings without an early exit and makes random
 * tokens. Encoding goes through append_base64: base64 gives it an empty string, and
 * base64url_nopad rewrites that result into the URL-safe alphabet. A token is random_bytes passed
 * through base64url_nopad, so base64url_decode can read it back. The lookup tables are built at
 * compile time and never change, so the functions share no mutable state.
 */
#include "base/crypto.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace base::crypto {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 bits of input: one look-up per half of a 3-byte group,
// which keeps the image payloads (megabytes per request) cheap to encode.
constexpr std::array<char, 2 * 4096> make_pairs() {
  std::array<char, 2 * 4096> pairs{};
  for (std::size_t i = 0; i < 4096; ++i) {
    pairs[2 * i] = ALPHABET[i >> 6];
    pairs[2 * i + 1] = ALPHABET[i & 63];
  }
  return pairs;
}
constexpr auto PAIRS = make_pairs();

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // Four characters per started group of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups, so 8
  // characters. The resize can move the storage, so the write pointer is taken after it and
  // `bytes` must not view `out`.
  out.resize(start + 4 * ((bytes.size() + 2) / 3));
  char* to = out.data() + start;
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  for (std::size_t i = 0; i < whole; i += 3, to += 4) {
    const std::uint32_t group =
        std::uint32_t{from[i]} << 16 | std::uint32_t{from[i + 1]} << 8 | std::uint32_t{from[i + 2]};
    // "Man" is the group 0x4d616e: the upper half 0x4d6 looks up "TW", the lower half 0x16e "Fu".
    std::memcpy(to, &PAIRS[2 * (group >> 12)], 2);
    std::memcpy(to + 2, &PAIRS[2 * (group & 0xfff)], 2);
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest == 0) return;
  // The missing bytes count as zero bits: the single byte "A" gives 0x410000, written as "QQ==".
  const std::uint32_t group =
      std::uint32_t{from[whole]} << 16 | (rest == 2 ? std::uint32_t{from[whole + 1]} << 8 : 0);
  to[0] = ALPHABET[group >> 18];
  to[1] = ALPHABET[(group >> 12) & 63];
  to[2] = rest == 2 ? ALPHABET[(group >> 6) & 63] : '=';
  to[3] = '=';
}

std::string base64(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::string base64url_nopad(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // One character left over carries 6 bits, too few for a byte; two give one byte and three give
  // two.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : s) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    // At most 6 bits wait between characters, so one more character completes at most one byte.
    // Bits already written drift out of the top of the unsigned word.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the first difference; volatile keeps the compiler from
  // ending the loop early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string random_token(std::size_t n) { return base64url_nopad(random_bytes(n)); }

}  // namespace base::crypto
