// Secure random bytes, Base64 forms, SHA-1 and SHA-256 digests and constant-time comparison.
// Used for share tokens, the studio token, credential-store service names, image payloads and
// the content hashes of documents. Base64 and the comparison are our own code; random_bytes and
// the digests come from OpenSSL
// (base/crypto_openssl.cpp) on both systems; on Windows its random source is the system's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::crypto {

// `n` bytes from the operating system's secure random source.
std::string random_bytes(std::size_t n);

// Standard Base64 with "=" padding, no line breaks.
std::string base64(std::string_view bytes);
// The same appended to `out`, which grows once by the exact size (large image payloads).
void append_base64(std::string& out, std::string_view bytes);
// URL-safe Base64 ("-" and "_") without the trailing "=" characters.
std::string base64url_nopad(std::string_view bytes);
// URL-safe Base64 with or without "=" padding; nothing for any other character or a length
// no encoding gives.
std::optional<std::string> base64url_decode(std::string_view text);

// Lower-case hexadecimal SHA-1 digest.
std::string sha1_hex(std::string_view bytes);
// Lower-case hexadecimal SHA-256 digest (64 characters).
std::string sha256_hex(std::string_view bytes);

// True when equal; the time taken depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// `n` random bytes as URL-safe Base64 without padding (16 bytes give 22 characters).
std::string random_token(std::size_t n);

}  // namespace base::crypto
