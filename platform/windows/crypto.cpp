// The system-library half of base/crypto on Windows: the system's preferred random source and
// SHA-1, both from BCrypt (bcrypt.dll).
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "base/crypto.hpp"

namespace base::crypto {
namespace {

bool ok(NTSTATUS status) { return status >= 0; }

// One provider for the life of the process; opening it is the slow part of a digest.
BCRYPT_ALG_HANDLE sha1_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA1_ALGORITHM, nullptr, 0)))
      throw std::runtime_error("SHA-1 is not available");
    return handle;
  }();
  return provider;
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto* to = reinterpret_cast<PUCHAR>(out.data());
  // BCryptGenRandom counts in ULONG.
  for (std::size_t done = 0; done < n;) {
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(n - done, 1u << 30));
    if (!ok(BCryptGenRandom(nullptr, to + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw std::runtime_error("BCryptGenRandom failed");
    done += piece;
  }
  return out;
}

std::string sha1_hex(std::string_view bytes) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!ok(BCryptCreateHash(sha1_provider(), &hash, nullptr, 0, nullptr, 0, 0)))
    throw std::runtime_error("SHA-1 failed");
  unsigned char digest[20];
  bool hashed = true;
  // BCryptHashData only reads the input, though its parameter is not const.
  auto* from = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
  for (std::size_t done = 0; hashed && done < bytes.size();) {
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    hashed = ok(BCryptHashData(hash, from + done, piece, 0));
    done += piece;
  }
  hashed = hashed && ok(BCryptFinishHash(hash, digest, sizeof digest, 0));
  BCryptDestroyHash(hash);
  if (!hashed) throw std::runtime_error("SHA-1 failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char byte : digest) {
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
  }
  return out;
}

}  // namespace base::crypto
