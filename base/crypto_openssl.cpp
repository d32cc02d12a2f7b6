// The system-library half of base/crypto: OpenSSL's random source and digests.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "base/crypto.hpp"

namespace base::crypto {

// Throws instead of returning a partly filled string; for n == 0 the loop does not run and the
// result is empty.
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  // RAND_bytes counts in int.
  for (std::size_t done = 0; done < n;) {
    const std::size_t piece = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(to + done, static_cast<int>(piece)) != 1)
      throw std::runtime_error("RAND_bytes failed");
    done += piece;
  }
  return out;
}

namespace {

std::string digest_hex(std::string_view bytes, const EVP_MD* kind, const char* name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets `len` to the size of the chosen digest: 20 bytes for SHA-1, hence 40 hex
  // digits. `name` only serves the error message.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, kind, nullptr) != 1)
    throw std::runtime_error(std::string(name) + " failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, and a leading zero is kept: 0x0a becomes "0a", so the text is exactly 2 *
    // len characters long.
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string sha1_hex(std::string_view bytes) { return digest_hex(bytes, EVP_sha1(), "SHA-1"); }

std::string sha256_hex(std::string_view bytes) {
  return digest_hex(bytes, EVP_sha256(), "SHA-256");
}

}  // namespace base::crypto
