// Compressing test bodies the way servers do (gzip, deflate with and without the zlib wrapper),
// for fake servers and in-memory answers that exercise the client's content decoding.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace test_support {

enum class Encoding { identity, gzip, deflate, raw_deflate };

// Value of the Content-Encoding header for `encoding`; "" for identity.
std::string_view content_encoding_name(Encoding encoding);

// Compresses a body piece by piece. Each piece ends with a flush, so a reader can decode it
// before the next one arrives.
class BodyEncoder {
 public:
  explicit BodyEncoder(Encoding encoding);
  ~BodyEncoder();
  BodyEncoder(const BodyEncoder&) = delete;
  BodyEncoder& operator=(const BodyEncoder&) = delete;

  std::string piece(std::string_view data);
  // The end of the stream (trailer included).
  std::string finish();

 private:
  struct Zlib;
  std::unique_ptr<Zlib> zlib_;  // none for identity
};

// The whole of `data` encoded.
std::string encode(std::string_view data, Encoding encoding);

}  // namespace test_support
