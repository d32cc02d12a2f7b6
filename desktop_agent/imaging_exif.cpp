/*
 * Finds the EXIF block inside a JPEG, PNG or WebP and reads the orientation from it. Each block
 * finder checks the file's signature, then steps from segment to segment or chunk to chunk by the
 * stored lengths, and returns a view into the caller's bytes, which must outlive it. That view
 * goes to the orientation reader, which takes the byte order from the TIFF header and scans the
 * first directory. The small integer readers check no bounds, so each caller proves the bytes
 * exist first.
 */
#include "desktop_agent/imaging_exif.hpp"

#include <cstdint>

namespace desktop_agent::imaging_detail {
namespace {

using namespace std::string_view_literals;

// The sv suffix keeps both NULs, so the size is 6; a conversion from a plain literal would stop
// after "Exif".
constexpr std::string_view EXIF_PREFIX = "Exif\0\0"sv;

std::uint32_t byte_at(std::string_view data, std::size_t at) {
  // Where char is signed, 0xFF would otherwise widen to 0xFFFFFFFF and spoil the shifts and
  // comparisons.
  return static_cast<unsigned char>(data[at]);
}

std::uint32_t be16(std::string_view data, std::size_t at) {
  return byte_at(data, at) << 8 | byte_at(data, at + 1);
}
std::uint32_t be32(std::string_view data, std::size_t at) {
  return be16(data, at) << 16 | be16(data, at + 2);
}
std::uint32_t le16(std::string_view data, std::size_t at) {
  return byte_at(data, at) | byte_at(data, at + 1) << 8;
}
std::uint32_t le32(std::string_view data, std::size_t at) {
  return le16(data, at) | le16(data, at + 2) << 16;
}

std::string_view without_prefix(std::string_view exif) {
  if (exif.starts_with(EXIF_PREFIX)) exif.remove_prefix(EXIF_PREFIX.size());
  return exif;
}

}  // namespace

std::optional<std::string_view> jpeg_exif_block(std::string_view jpeg) {
  if (jpeg.size() < 2 || byte_at(jpeg, 0) != 0xFF || byte_at(jpeg, 1) != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at + 1 < jpeg.size()) {
    if (byte_at(jpeg, at) != 0xFF) return std::nullopt;
    const std::uint32_t marker = byte_at(jpeg, at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end of image, start of scan
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (at + 2 > jpeg.size()) return std::nullopt;
    // The length counts its own two bytes but not the marker: 16 means 14 bytes of payload, and
    // adding 16 lands on the next marker.
    const std::size_t length = be16(jpeg, at);
    if (length < 2 || at + length > jpeg.size()) return std::nullopt;
    const std::string_view segment = jpeg.substr(at + 2, length - 2);
    // APP1 also carries XMP, so a segment without the prefix is stepped over.
    if (marker == 0xE1 && segment.starts_with(EXIF_PREFIX)) return segment;
    at += length;
  }
  return std::nullopt;
}

std::optional<std::string_view> png_exif_block(std::string_view png) {
  if (!png.starts_with("\x89PNG\r\n\x1A\n"sv)) return std::nullopt;
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    const std::size_t length = be32(png, at);
    const std::string_view type = png.substr(at + 4, 4);
    // The loop condition keeps the subtraction from wrapping, whereas a sum with a huge length
    // could overflow a 32-bit size_t.
    if (length > png.size() - at - 8) return std::nullopt;
    if (type == "eXIf") return png.substr(at + 8, length);
    if (type == "IEND") return std::nullopt;
    at += 8 + length + 4;  // the chunk's CRC follows its data
  }
  return std::nullopt;
}

std::optional<std::string_view> webp_exif_block(std::string_view webp) {
  if (webp.size() < 12 || !webp.starts_with("RIFF") || webp.substr(8, 4) != "WEBP")
    return std::nullopt;
  std::size_t at = 12;
  while (at + 8 <= webp.size()) {
    const std::size_t length = le32(webp, at + 4);
    const std::string_view type = webp.substr(at, 4);
    if (length > webp.size() - at - 8) return std::nullopt;
    if (type == "EXIF") return webp.substr(at + 8, length);
    // A length of 5 advances 8 + 5 + 1 = 14 bytes.
    at += 8 + length + (length & 1);  // chunks are padded to an even length
  }
  return std::nullopt;
}

std::optional<int> exif_orientation_of(std::string_view exif) {
  const std::string_view tiff = without_prefix(exif);
  if (tiff.size() < 8) return std::nullopt;
  bool little;
  if (tiff.starts_with("II*\0"sv))
    little = true;
  else if (tiff.starts_with("MM\0*"sv))
    little = false;
  else
    return std::nullopt;
  auto u16 = [&](std::size_t at) { return little ? le16(tiff, at) : be16(tiff, at); };
  auto u32 = [&](std::size_t at) { return little ? le32(tiff, at) : be32(tiff, at); };

  // The offset counts from the TIFF header, hence the prefix is removed first.
  const std::size_t ifd = u32(4);
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return std::nullopt;
  const std::size_t entries = u16(ifd);
  for (std::size_t i = 0; i < entries; ++i) {
    // Entries of 12 bytes follow a two-byte count: with ifd 8, entry 2 starts at 34.
    const std::size_t entry = ifd + 2 + 12 * i;
    if (entry > tiff.size() || tiff.size() - entry < 12) return std::nullopt;
    if (u16(entry) != 274) continue;
    const std::uint32_t type = u16(entry + 2);
    if (u32(entry + 4) < 1) return std::nullopt;
    // The value sits in the entry itself: a SHORT in its first two bytes, a LONG in all four.
    if (type == 3) return static_cast<int>(u16(entry + 8));
    // Clearing the top bit keeps the result non-negative as an int.
    if (type == 4) return static_cast<int>(u32(entry + 8) & 0x7FFFFFFF);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace desktop_agent::imaging_detail
