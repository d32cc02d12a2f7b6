// Document fixtures made at run time for the imaging tests and benchmarks, the same on Linux and
// Windows: raster images encoded with libjpeg, libpng and libwebp (GIF and TIFF written by hand),
// HEIC with libheif's encoder where the build has one, PDFs written by hand; and readers of the
// facts that the prepared images must show.
#pragma once

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Every raster fixture is mid grey with a red block over the top-left tenth of each side, so
// that a test can see where that corner ended up. Options are chained:
// RasterFixture(3000, 2000).as(".png").with_bands(4).
struct RasterFixture {
  RasterFixture(int w, int h) : width(w), height(h) {}
  RasterFixture& as(std::string s) {
    suffix = std::move(s);
    return *this;
  }
  RasterFixture& with_bands(int b) {
    bands = b;
    return *this;
  }
  RasterFixture& sixteen_bits(bool on = true) {
    sixteen_bit = on;
    return *this;
  }
  RasterFixture& with_icc(bool on = true) {
    icc = on;
    return *this;
  }
  RasterFixture& oriented(int o) {
    orientation = o;
    return *this;
  }
  RasterFixture& photo_like(bool on = true) {
    textured = on;
    return *this;
  }

  int width;
  int height;
  std::string suffix = ".jpg";     // the format: .jpg .png .webp .gif .tif
  int bands = 3;                   // 1 grey, 2 grey with alpha, 3 RGB, 4 RGBA; with alpha the
                                   // right half is fully transparent and stores pure green
  bool sixteen_bit = false;        // 16-bit samples (PNG, TIFF)
  bool icc = false;                // embed an sRGB colour profile
  std::optional<int> orientation;  // EXIF orientation tag (JPEG, PNG, WebP)
  bool textured = false;           // fine random texture instead of flat grey, coding like a photo
};
std::string make_raster(const RasterFixture& fixture);

// Whether make_heic can work: libheif has an HEVC encoder (x265) only in some builds; the
// Windows build decodes HEIC but encodes none.
bool can_make_heic();
// HEIC of the same picture, encoded by libheif (x265). `irot` is stored as the file's own
// rotation and mirroring (an EXIF orientation value, 1 = none); `exif_orientation` adds an
// EXIF block with that tag.
std::string make_heic(int width, int height, int irot = 1,
                      std::optional<int> exif_orientation = std::nullopt, bool textured = false);
// The same file claiming other dimensions in its 'ispe' box (nothing is decoded before the
// size is checked, so the pixel limit can be tested without a huge encode).
std::string with_heic_size(std::string heic, int width, int height);

// PDF with each page of its given size in points, white, with a black square over the top-left
// tenth of each side.
struct PageSize {
  double width = 0;
  double height = 0;
};
std::string make_pdf(const std::vector<PageSize>& pages);
std::string make_pdf(PageSize page, int count = 1);
// A page like a scanned-in invoice made digitally: the square, a heading, 60 lines of 9-point
// text and a ruled table. The text is set in a font drawn inside the document, so that it
// renders alike everywhere without font files.
std::string make_document_pdf(PageSize page);

// One page of `page` points turned by the page's own /Rotate, drawn by the PDF operators in
// `content` (empty: the black square).
std::string make_raw_pdf(PageSize page, int rotate = 0, const std::string& content = "");
std::string make_empty_pdf();      // a valid document with no page at all
std::string make_encrypted_pdf();  // needs a user password that nobody knows

// Facts read from a JPEG's own markers, independent of any decoder.
struct JpegInfo {
  bool valid = false;
  bool baseline = false;     // SOF0
  bool progressive = false;  // SOF2
  int width = 0;
  int height = 0;
  int components = 0;
  int luma_h = 0;  // sampling factors of the first component (2 × 2 for 4:2:0)
  int luma_v = 0;
  bool exif = false;                              // APP1 "Exif"
  bool icc = false;                               // APP2 "ICC_PROFILE"
  std::optional<std::array<int, 64>> luma_table;  // quantisation table 0, zig-zag order
};
JpegInfo inspect_jpeg(std::string_view data);

// The IJG luminance table for a quality, zig-zag order.
std::array<int, 64> ijg_luma_table(int quality);

// Mean colour (one value per band) of a rectangle of a decoded image (JPEG, PNG as 8 bits,
// WebP), given in fractions of its width and height.
std::vector<double> mean_colour(std::string_view image, double x0, double y0, double x1, double y1);

// Which corner of a decoded image is red: "TL", "TR", "BL", "BR", or "" when none or several.
std::string red_corner(std::string_view image);
// Which corner is dark (the PDF fixtures' square), same answers.
std::string dark_corner(std::string_view image);

struct Size {
  int width = 0;
  int height = 0;
  int bands = 0;
  bool operator==(const Size&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Size& s) {
    return out << s.width << " x " << s.height << " x " << s.bands;
  }
};
Size image_size(std::string_view image);
// The decoded pixels, packed rows of interleaved bands: equal exactly when two files show the
// same picture.
std::string decoded_pixels(std::string_view image);

}  // namespace test_support
