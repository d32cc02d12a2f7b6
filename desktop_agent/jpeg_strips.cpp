/*
 * Joins JPEGs that were encoded separately as horizontal strips of one picture, without decoding
 * them. parse splits each file into views of its headers and its entropy-coded data;
 * join_jpeg_strips checks that the strips fit together, then writes the first strip's headers with
 * the total height and a restart interval, followed by the scans with restart markers between
 * them. A decoder resets its DC prediction and bit position at a restart, which is the state each
 * strip was encoded from. Input that does not fit yields nothing.
 */
#include "desktop_agent/jpeg_strips.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace desktop_agent {
namespace {

constexpr unsigned SOF0 = 0xC0;
constexpr unsigned DHT = 0xC4;
constexpr unsigned JPG = 0xC8;
constexpr unsigned DAC = 0xCC;
constexpr unsigned SOS = 0xDA;
constexpr unsigned DRI = 0xDD;
constexpr unsigned RST0 = 0xD0;
constexpr unsigned EOI = 0xD9;

// The views point into the string given to parse, which must outlive the Strip. Offsets count from
// the file's first byte, so they also index `headers`.
struct Strip {
  std::string_view headers;   // from SOI to the end of the SOS segment
  std::size_t sos = 0;        // where the SOS marker begins
  std::size_t height_at = 0;  // where the frame's two height bytes are
  unsigned width = 0;
  unsigned height = 0;
  unsigned mcu_width = 0;
  unsigned mcu_height = 0;
  std::string_view scan;  // the entropy-coded data, without EOI
};

// The cast keeps bytes above 0x7F from turning negative where char is signed.
unsigned byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
// Big-endian, as in JPEG segments: 01 2C gives 300. The caller checks that both bytes exist.
unsigned word_at(std::string_view s, std::size_t i) {
  return byte_at(s, i) << 8 | byte_at(s, i + 1);
}

// A baseline JPEG with one scan of all its components and no restart interval of its own, as
// libjpeg writes it; nothing for anything else.
std::optional<Strip> parse(std::string_view jpeg) {
  if (jpeg.size() < 4 || byte_at(jpeg, 0) != 0xFF || byte_at(jpeg, 1) != 0xD8) return std::nullopt;
  Strip strip;
  unsigned components = 0;
  for (std::size_t pos = 2;;) {
    // Each pass handles one segment: FF, the marker code, then a length that counts its own two
    // bytes but not the marker.
    if (pos + 4 > jpeg.size() || byte_at(jpeg, pos) != 0xFF) return std::nullopt;
    const unsigned marker = byte_at(jpeg, pos + 1);
    const std::size_t length = word_at(jpeg, pos + 2);
    const std::size_t body = pos + 4;
    if (length < 2 || pos + 2 + length > jpeg.size()) return std::nullopt;
    if (marker == SOF0) {
      // Eight covers the length field, precision, height, width and component count; each
      // component adds three bytes, so a colour frame needs 17.
      if (length < 8) return std::nullopt;
      components = byte_at(jpeg, body + 5);
      if (components == 0 || length < 8 + 3 * components) return std::nullopt;
      strip.height_at = body + 1;
      strip.height = word_at(jpeg, body + 1);
      strip.width = word_at(jpeg, body + 3);
      unsigned h = 1, v = 1;
      for (unsigned c = 0; c < components; ++c) {
        // The high four bits are the horizontal factor, the low four the vertical: 0x22 on the
        // first component and 0x11 on the others give an MCU of 16 by 16.
        const unsigned factors = byte_at(jpeg, body + 7 + 3 * c);
        h = std::max(h, factors >> 4);
        v = std::max(v, factors & 0x0Fu);
      }
      // A scan of one component has one block per MCU, whatever its sampling factors.
      strip.mcu_width = components == 1 ? 8 : 8 * h;
      strip.mcu_height = components == 1 ? 8 : 8 * v;
    } else if ((marker > SOF0 && marker <= 0xCF && marker != DHT && marker != JPG &&
                marker != DAC) ||
               marker == DRI) {
      return std::nullopt;
    } else if (marker == SOS) {
      // A zero count here means that no frame header came before the scan.
      if (components == 0 || length < 3 || byte_at(jpeg, body) != components) return std::nullopt;
      strip.sos = pos;
      strip.headers = jpeg.substr(0, pos + 2 + length);
      break;
    }
    pos += 2 + length;
  }
  const std::size_t start = strip.headers.size();
  // The size test also keeps the subtraction below from wrapping.
  if (jpeg.size() < start + 2 || byte_at(jpeg, jpeg.size() - 2) != 0xFF ||
      byte_at(jpeg, jpeg.size() - 1) != EOI)
    return std::nullopt;
  strip.scan = jpeg.substr(start, jpeg.size() - 2 - start);
  // Within the data every 0xFF is a stuffed byte (FF 00): a marker there (a second scan, a
  // restart of its own) would not survive the join.
  for (const char* at = strip.scan.data(); at < strip.scan.data() + strip.scan.size();) {
    const std::size_t left = static_cast<std::size_t>(strip.scan.data() + strip.scan.size() - at);
    const void* found = std::memchr(at, 0xFF, left);
    if (found == nullptr) break;
    at = static_cast<const char*>(found);
    // An 0xFF as the very last byte is refused too, since nothing follows to mark it as stuffed.
    if (at + 1 >= strip.scan.data() + strip.scan.size() || at[1] != 0) return std::nullopt;
    at += 2;
  }
  return strip;
}

// The same headers but for the frame's height.
bool same_headers(const Strip& a, const Strip& b) {
  // The joined file keeps only the first strip's tables, and every scan is decoded with them, so
  // all other header bytes must be identical.
  if (a.headers.size() != b.headers.size() || a.height_at != b.height_at || a.sos != b.sos)
    return false;
  const std::size_t after = a.height_at + 2;
  return a.headers.substr(0, a.height_at) == b.headers.substr(0, b.height_at) &&
         a.headers.substr(after) == b.headers.substr(after);
}

}  // namespace

std::optional<std::string> join_jpeg_strips(const std::vector<std::string>& jpegs) {
  if (jpegs.empty()) return std::nullopt;
  std::vector<Strip> strips;
  strips.reserve(jpegs.size());
  for (const std::string& jpeg : jpegs) {
    auto strip = parse(jpeg);
    if (!strip) return std::nullopt;
    strips.push_back(*strip);
  }
  if (strips.size() == 1) return jpegs.front();

  const Strip& first = strips.front();
  // A first strip ending inside an MCU row would leave its padding rows in the middle of the
  // picture.
  if (first.height == 0 || first.height % first.mcu_height != 0) return std::nullopt;
  unsigned total = 0;
  std::size_t size = first.headers.size() + 6 + 2;
  for (std::size_t i = 0; i < strips.size(); ++i) {
    const Strip& strip = strips[i];
    if (!same_headers(first, strip) || strip.width != first.width || strip.height == 0)
      return std::nullopt;
    const bool last = i + 1 == strips.size();
    // The restart interval is one fixed MCU count, so only the last strip may be shorter.
    if (last ? strip.height > first.height : strip.height != first.height) return std::nullopt;
    total += strip.height;
    size += strip.scan.size() + 2;
  }
  // MCUs per full strip, with the width rounded up: 1240 by 256 pixels with 16 by 16 MCUs gives 78
  // * 16 = 1248.
  const unsigned interval =
      (first.width + first.mcu_width - 1) / first.mcu_width * (first.height / first.mcu_height);
  // The interval and the frame height are both stored in 16 bits.
  if (interval == 0 || interval > 0xFFFF || total > 0xFFFF) return std::nullopt;

  std::string out;
  out.reserve(size);
  out.append(first.headers.substr(0, first.sos));
  // `out` starts with the same bytes as the headers, and the frame header precedes the scan
  // header, so height_at is valid here. A total of 1000 is written as 03 E8.
  out[first.height_at] = static_cast<char>(total >> 8);
  out[first.height_at + 1] = static_cast<char>(total & 0xFF);
  const char dri[] = {'\xFF', static_cast<char>(DRI),           0,
                      4,      static_cast<char>(interval >> 8), static_cast<char>(interval & 0xFF)};
  out.append(dri, sizeof dri);
  out.append(first.headers.substr(first.sos));
  for (std::size_t i = 0; i < strips.size(); ++i) {
    out.append(strips[i].scan);
    // Restart markers count from 0 to 7 and wrap, so the ninth strip, if not the last, is followed
    // by RST0 again.
    const unsigned marker = i + 1 == strips.size() ? EOI : RST0 + i % 8;
    out.push_back('\xFF');
    out.push_back(static_cast<char>(marker));
  }
  return out;
}

}  // namespace desktop_agent
