/*
 * Checks how the orientation tag is read from EXIF data, first from hand-built TIFF blocks, then
 * out of the containers that carry them. tiff() writes a block in either byte order, the container
 * test frames such a block as JPEG, PNG or WebP, and the last test uses files an encoder wrote.
 * Control runs in two steps there: a finder returns an optional view of the block, and
 * exif_orientation_of reads the value from that view. Where no block or no usable tag is present,
 * both steps answer with an empty optional.
 */
#include "desktop_agent/imaging_exif.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixtures.hpp"

namespace {

using desktop_agent::imaging_detail::exif_orientation_of;
using desktop_agent::imaging_detail::jpeg_exif_block;
using desktop_agent::imaging_detail::png_exif_block;
using desktop_agent::imaging_detail::webp_exif_block;
using namespace std::string_literals;

// The fields stand in the order of a TIFF directory entry, 2 + 2 + 4 + 4 = 12 bytes. The value is
// kept as a plain number; tiff() lays it out by the type.
struct Entry {
  std::uint16_t tag, type;
  std::uint32_t count, value;
};

// A TIFF structure with one IFD0 of these entries, in either byte order.
std::string tiff(bool little, const std::vector<Entry>& entries) {
  std::string out;
  // Writes the low bytes of v in the chosen order: put(274, 2), which is 0x0112, gives 12 01 when
  // little and 01 12 when big.
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = little ? 8 * i : 8 * (bytes - 1 - i);
      out += static_cast<char>((v >> shift) & 0xFF);
    }
  };
  // The s suffix keeps the zero byte; a plain literal would end at it and shift all that follows.
  out += little ? "II*\0"s : "MM\0*"s;
  // IFD0 starts at offset 8, right behind the four header bytes and this offset itself.
  put(8, 4);
  put(static_cast<std::uint32_t>(entries.size()), 2);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    put(e.count, 4);
    if (e.type == 3) {  // a SHORT sits in the first two bytes of the value field
      // Written as one big-endian 32-bit number, 6 would be 00 00 00 06 and a reader of the first
      // two bytes would get 0.
      put(e.value, 2);
      put(0, 2);
    } else {
      put(e.value, 4);
    }
  }
  // No further IFD follows.
  put(0, 4);
  return out;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// The unrelated width entry stands before or after the tag, so the reader has to walk the entries.
// A value of 9 comes back as it is: judging it is left to the caller.
TEST(ExifOrientation, ReadsTheTagOfIfdZero) {
  const Entry width{256, 4, 1, 640};
  struct Case {
    std::string name;
    std::string block;
    std::optional<int> orientation;
  };
  for (const auto& [name, block, orientation] : std::vector<Case>{
           {"little endian", tiff(true, {width, {274, 3, 1, 6}}), 6},
           {"big endian", tiff(false, {{274, 3, 1, 8}, width}), 8},
           {"with the Exif prefix", "Exif\0\0"s + tiff(true, {{274, 3, 1, 3}}), 3},
           {"a value the standard does not define", tiff(false, {{274, 3, 1, 9}}), 9},
           {"stored as LONG", tiff(true, {{274, 4, 1, 5}}), 5},
           {"stored as text", tiff(true, {{274, 2, 1, 0x36}}), std::nullopt},
           {"no values", tiff(true, {{274, 3, 0, 6}}), std::nullopt},
           {"no tag", tiff(true, {width}), std::nullopt},
           {"no TIFF header", "Exif\0\0XX*\0\x08\0\0\0"s, std::nullopt},
           {"empty", "", std::nullopt},
           {"IFD beyond the end", "II*\0\xff\xff\xff\x7f"s, std::nullopt},
           {"more entries than bytes", "II*\0\x08\0\0\0\xff\xff"s + std::string(20, '\0'),
            std::nullopt},
       })
    EXPECT_EQ(exif_orientation_of(block), orientation) << name;

  // Every cut of a valid block stays within its bytes (the sanitizers watch) and never
  // invents a value.
  const std::string whole = tiff(false, {width, width, {274, 3, 1, 6}});
  // The block has 50 bytes and the tag is its last entry, with the value at bytes 42 and 43, so
  // only cuts of 44 bytes or more can still give 6.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const auto got = exif_orientation_of(std::string_view(whole).substr(0, n));
    EXPECT_TRUE(!got || *got == 6) << n;
  }
}

TEST(ExifOrientation, FindsTheBlockInEachContainer) {
  const std::string exif = "Exif\0\0"s + tiff(true, {{274, 3, 1, 6}});
  // The length counts its own two bytes but not the marker: the 7-byte JFIF body is written with
  // length 9.
  auto segment = [](char marker, const std::string& body) {
    const std::size_t length = body.size() + 2;
    return "\xFF"s + marker + static_cast<char>(length >> 8) + static_cast<char>(length) + body;
  };
  // The length counts the body alone. The last four bytes are no computed checksum, so the finder
  // must accept a chunk without verifying it.
  auto png_chunk = [](const std::string& type, const std::string& body) {
    return be32(static_cast<std::uint32_t>(body.size())) + type + body + "CRC!";
  };
  // Chunks are padded to an even length that the size field leaves out: the 9-byte VP8X body takes
  // 8 + 9 + 1 bytes. A finder that forgets the pad misses the next chunk.
  auto riff_chunk = [](const std::string& type, const std::string& body) {
    return type + le32(static_cast<std::uint32_t>(body.size())) + body +
           (body.size() % 2 ? "\0"s : "");
  };
  const std::string soi = "\xFF\xD8"s;
  const std::string png = "\x89PNG\r\n\x1A\n"s;
  const std::string jfif = segment('\xE0', "JFIF\0\x01\x01"s);
  // XMP shares the marker E1 with EXIF, so the body's prefix has to tell them apart.
  const std::string xmp = segment('\xE1', "http://ns.adobe.com/xap/1.0/\0<x/>"s);
  const std::string sos = "\xFF\xDA\x00\x02";
  auto webp = [](const std::string& chunks) {
    return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
  };
  struct Case {
    std::string name;
    std::optional<std::string_view> (*find)(std::string_view);
    std::string file;
    bool found;
  };
  for (const auto& [name, find, file, found] : std::vector<Case>{
           {"jpeg", jpeg_exif_block, soi + jfif + segment('\xE1', exif) + sos, true},
           {"jpeg, after an XMP block and fill bytes", jpeg_exif_block,
            soi + xmp + "\xFF\xFF"s + segment('\xE1', exif), true},
           {"jpeg, only after the scan", jpeg_exif_block, soi + sos + segment('\xE1', exif), false},
           {"jpeg, segment longer than the file", jpeg_exif_block,
            soi + segment('\xE1', exif).substr(0, 12), false},
           {"jpeg without SOI", jpeg_exif_block, segment('\xE1', exif), false},
           {"png", png_exif_block,
            png + png_chunk("IHDR", std::string(13, '\0')) + png_chunk("eXIf", exif), true},
           {"png, after its end", png_exif_block,
            png + png_chunk("IEND", "") + png_chunk("eXIf", exif), false},
           {"png, chunk longer than the file", png_exif_block,
            png + be32(0xFFFFFFF0) + "eXIf" + exif, false},
           {"webp, after an odd-sized chunk", webp_exif_block,
            webp(riff_chunk("VP8X", std::string(9, '\0')) + riff_chunk("EXIF", exif)), true},
           {"webp, chunk longer than the file", webp_exif_block,
            webp("EXIF" + le32(0xFFFFFFF0) + exif), false},
           {"webp header only", webp_exif_block, "RIFF\0\0\0\0WEB"s, false},
       }) {
    const auto block = find(file);
    EXPECT_EQ(block.has_value(), found) << name;
    // EXPECT_EQ does not stop the test, so an empty optional must be kept from being dereferenced
    // here.
    if (block && found) {
      EXPECT_EQ(exif_orientation_of(*block), 6) << name;
    }
  }
}

TEST(ExifOrientation, OfFilesTheImageLibraryWrote) {
  using test_support::RasterFixture;
  struct Case {
    std::string suffix;
    std::optional<std::string_view> (*find)(std::string_view);
  };
  for (const auto& [suffix, find] :
       std::vector<Case>{{".jpg", jpeg_exif_block}, {".webp", webp_exif_block}}) {
    const std::string turned =
        test_support::make_raster(RasterFixture(64, 48).as(suffix).oriented(6));
    const auto oriented = find(turned);
    ASSERT_TRUE(oriented) << suffix;
    EXPECT_EQ(exif_orientation_of(*oriented), 6) << suffix;
    // The library may write an EXIF block of its own into a photo without a turn.
    const std::string upright = test_support::make_raster(RasterFixture(64, 48).as(suffix));
    const auto plain = find(upright);
    // No block, a block without the tag and a stored 1 all count as upright.
    EXPECT_EQ(plain ? exif_orientation_of(*plain).value_or(1) : 1, 1) << suffix;
  }
}

}  // namespace
