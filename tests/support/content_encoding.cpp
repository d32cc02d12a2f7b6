/*
 * Encodes bodies with zlib's deflate, one stream per BodyEncoder: the constructor picks the
 * wrapper, any number of piece calls follow, and finish comes once at the end; without a Zlib
 * object data passes unchanged.
 */
#include "tests/support/content_encoding.hpp"

#include <zlib.h>

#include <stdexcept>

namespace test_support {

struct BodyEncoder::Zlib {
  z_stream z{};

  std::string run(std::string_view data, int flush) {
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buffer[16384];
    // A full buffer means that more output may be waiting: 20000 bytes come as 16384 and then
    // 3616.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  }
};

std::string_view content_encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::identity:
      return "";
    case Encoding::gzip:
      return "gzip";
    // Both forms share one header value, so a client has to tell them apart by the bytes.
    case Encoding::deflate:
    case Encoding::raw_deflate:
      return "deflate";
  }
  return "";
}

BodyEncoder::BodyEncoder(Encoding encoding) {
  if (encoding == Encoding::identity) return;
  // With MAX_WBITS at 15 this gives 31 for gzip, 15 for the zlib wrapper and -15 for bare deflate
  // data.
  int window_bits = encoding == Encoding::gzip      ? 16 + MAX_WBITS
                    : encoding == Encoding::deflate ? MAX_WBITS
                                                    : -MAX_WBITS;
  zlib_ = std::make_unique<Zlib>();
  if (deflateInit2(&zlib_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
}

BodyEncoder::~BodyEncoder() {
  if (zlib_) deflateEnd(&zlib_->z);
}

std::string BodyEncoder::piece(std::string_view data) {
  if (!zlib_) return std::string(data);
  return zlib_->run(data, Z_SYNC_FLUSH);
}

std::string BodyEncoder::finish() {
  if (!zlib_) return "";
  return zlib_->run({}, Z_FINISH);
}

std::string encode(std::string_view data, Encoding encoding) {
  BodyEncoder encoder(encoding);
  std::string out = encoder.piece(data);
  return out + encoder.finish();
}

}  // namespace test_support
