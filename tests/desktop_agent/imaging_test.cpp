/*
 * Runs the preparation of photos and documents on each backend in the build and checks the JPEG,
 * the untouched bytes or the error text that comes out. The parameterised tests write a fixture
 * into a temporary directory, pass its path and the backend to prepare_with or preview_with, and
 * decode the result to compare its size, its colours and the corner where a mark ended up. What
 * HEIC and PDF cases expect depends on the build, so those tests ask can_read first and then check
 * the refusal or skip. The remaining tests cover the type rules, which need no backend, and the
 * program's own entry.
 */
#include "desktop_agent/imaging.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "desktop_agent/imaging_backend.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

#if ZENTADOK_HAVE_HEIF
#include <libheif/heif.h>
#endif
#if ZENTADOK_HAVE_POPPLER
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#endif

namespace {

using desktop_agent::can_read;
using desktop_agent::ImagingError;
using desktop_agent::JPEG_QUALITY;
using desktop_agent::prepare_for_model;
using desktop_agent::Prepared;
using desktop_agent::sniff_ext;
using test_support::PageSize;
using test_support::RasterFixture;
using test_support::Size;

using Backend = desktop_agent::imaging_detail::Backend;

// Every backend the build holds runs the same tests.
std::vector<const Backend*> backends() {
  // The list is put together by the preprocessor and holds one or two entries when a backend is
  // built in. Only addresses are kept, and the test parameters use them until the run ends, so the
  // backend objects must live that long.
  return {
#if ZENTADOK_IMAGING_VIPS
    &desktop_agent::imaging_detail::vips_backend(),
#endif
#if ZENTADOK_IMAGING_NATIVE
        &desktop_agent::imaging_detail::native_backend(),
#endif
  };
}

// GoogleTest makes a new object for each test and backend, so no two of them share dir_. The cases
// inside one test do share it, and several loops write one name again and again; each file is
// therefore prepared right after it is written.
class Imaging : public ::testing::TestWithParam<const Backend*> {
 protected:
  std::filesystem::path put(const std::string& name, const std::string& bytes) {
    const auto path = dir_.path() / name;
    test_support::write_text(path, bytes);
    return path;
  }
  // Names the backend explicitly through prepare_with. prepare_for_model would take the one the
  // build chose, and the other would never be tested.
  Prepared prepare_path(const std::filesystem::path& path) {
    return desktop_agent::imaging_detail::prepare_with(*GetParam(), path,
                                                       std::numeric_limits<std::uint64_t>::max());
  }
  Prepared prepare(const std::string& name, const std::string& bytes) {
    return prepare_path(put(name, bytes));
  }
  // libvips also reads GIF and TIFF content under a photo's name; the native backend passes it
  // on as it is.
  bool decodes_gif_and_tiff() const { return GetParam()->name == "vips"; }
  // Gives the error text as a value, so that tables of cases can compare it. A preparation that
  // succeeds shows up as a text no case expects. Only ImagingError is caught: any other exception
  // leaves the helper and fails the test.
  std::string message_of(const std::string& name, const std::string& bytes) {
    try {
      prepare(name, bytes);
    } catch (const ImagingError& e) {
      return e.what();
    }
    return "(no error)";
  }

  test_support::TempDir dir_;
};

// The facts every newly encoded image must show.
void expect_plain_jpeg(const std::string& data, int components) {
  const test_support::JpegInfo info = test_support::inspect_jpeg(data);
  // ASSERT ends this helper alone. The calling test goes on, so its later checks must not rely on
  // the data being a valid JPEG.
  ASSERT_TRUE(info.valid);
  EXPECT_TRUE(info.baseline);
  EXPECT_FALSE(info.exif);
  EXPECT_FALSE(info.icc);
  EXPECT_EQ(info.components, components);
  // A grey JPEG has a single component and thus no chroma that could be stored at a lower
  // resolution.
  if (components == 3) {
    EXPECT_EQ(info.luma_h, 2);  // 4:2:0
    EXPECT_EQ(info.luma_v, 2);
  }
  ASSERT_TRUE(info.luma_table);
  // A JPEG does not record the quality it was made with, only the quantisation tables that follow
  // from it. Equality with the table computed for JPEG_QUALITY is therefore how the setting is
  // checked.
  EXPECT_EQ(*info.luma_table, test_support::ijg_luma_table(JPEG_QUALITY));
}

bool heic_expected() {
#if ZENTADOK_HAVE_HEIF
  // Asked at run time, because libheif may be linked in and still have no HEVC decoder to use.
  // can_read must give the same answer for .heic and .heif.
  return heif_have_decoder_for_format(heif_compression_HEVC) != 0;
#else
  return false;
#endif
}

bool pdf_expected() {
#if ZENTADOK_HAVE_POPPLER
  // Unlike HEIC, this is settled when the program is built.
  return true;
#else
  return false;
#endif
}

// The argument is a whole extension with its dot, so both "jpg" and ".jpg.json" are refused. GIF
// and TIFF are refused here too, although one backend can decode their content under a photo's
// name.
TEST(CanRead, AnswersByExtensionInAnyCase) {
  struct Case {
    std::string_view ext;
    bool readable;
  };
  for (auto [ext, readable] : std::initializer_list<Case>{{".jpg", true},
                                                          {".JPG", true},
                                                          {".jpeg", true},
                                                          {".Jpeg", true},
                                                          {".png", true},
                                                          {".webp", true},
                                                          {".WEBP", true},
                                                          {".heic", heic_expected()},
                                                          {".HEIC", heic_expected()},
                                                          {".heif", heic_expected()},
                                                          {".pdf", pdf_expected()},
                                                          {".PDF", pdf_expected()},
                                                          {"", false},
                                                          {".", false},
                                                          {".gif", false},
                                                          {".tif", false},
                                                          {".bmp", false},
                                                          {".json", false},
                                                          {"jpg", false},
                                                          {".jpg.json", false},
                                                          {".txt", false}})
    EXPECT_EQ(can_read(ext), readable) << ext;
}

// Signatures hold zero bytes, which the sv literals keep. The HEIC ones are split in two because
// the f of "ftyp" is a hex digit and would otherwise be read as part of \x18.
TEST(SniffExt, RecognisesTypesFromFirstBytes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view data;
    std::optional<std::string_view> ext;
  };
  // Each signature appears complete and cut short: two bytes of a JPEG, seven of PNG's eight,
  // three letters of a four-letter brand. RIFF alone proves nothing, since WAVE files begin with
  // it as well; the letters WEBP at offset 8 decide. Likewise ftyp is not enough, as AVIF has it
  // too.
  for (auto [data, ext] :
       std::initializer_list<Case>{{"\xFF\xD8\xFF\xE0\x00\x10JFIF"sv, ".jpg"},
                                   {"\xFF\xD8"sv, std::nullopt},
                                   {"\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"sv, ".png"},
                                   {"\x89PNG\r\n\x1A"sv, std::nullopt},
                                   {"RIFF\x24\x00\x00\x00WEBPVP8 "sv, ".webp"},
                                   {"RIFF\x24\x00\x00\x00WAVEfmt "sv, std::nullopt},
                                   {"RIFF\x24\x00\x00\x00WEB"sv, std::nullopt},
                                   {"%PDF-1.7\n"sv, ".pdf"},
                                   {"%PD"sv, std::nullopt},
                                   {"\x00\x00\x00\x18"
                                    "ftypmif1"sv,
                                    ".heic"},
                                   {"\x00\x00\x00\x18"
                                    "ftypheic"sv,
                                    ".heic"},
                                   {"\x00\x00\x00\x18"
                                    "ftypheix"sv,
                                    ".heic"},
                                   {"\x00\x00\x00\x18"
                                    "ftyphevc"sv,
                                    ".heic"},
                                   {"\x00\x00\x00\x18"
                                    "ftyphevx"sv,
                                    ".heic"},
                                   {"\x00\x00\x00\x18"
                                    "ftypmsf1"sv,
                                    ".heic"},
                                   {"\x00\x00\x00\x18"
                                    "ftypheim"sv,
                                    ".heic"},
                                   {"\x00\x00\x00\x18"
                                    "ftypheis"sv,
                                    ".heic"},
                                   {"\x00\x00\x00\x1C"
                                    "ftypavif"sv,
                                    std::nullopt},
                                   {"\x00\x00\x00\x18"
                                    "ftypmif"sv,
                                    std::nullopt},
                                   {"\x00\x00\x00\x18"
                                    "ftyp"sv,
                                    std::nullopt},
                                   {"GIF89a"sv, std::nullopt},
                                   {"hello, world"sv, std::nullopt},
                                   {""sv, std::nullopt}})
    EXPECT_EQ(sniff_ext(data), ext) << testing::PrintToString(std::string(data));

  // Real files, whatever their names would be.
  EXPECT_EQ(sniff_ext(test_support::make_raster(RasterFixture(8, 8).as(".png"))), ".png");
  EXPECT_EQ(sniff_ext(test_support::make_raster(RasterFixture(8, 8).as(".webp"))), ".webp");
  EXPECT_EQ(sniff_ext(test_support::make_pdf(PageSize{100, 100})), ".pdf");
}

// A picture goes on untouched when it is a JPEG, PNG or WebP that needs neither a turn nor a
// reduction. The square of 2000 x 2000 lies exactly on the limit and still passes;
// ReducesTheLongerSideToMaxSide shows that 2001 does not.
TEST_P(Imaging, PassesSmallUprightImagesOnAsTheirOwnBytes) {
  const std::string jpeg = test_support::make_raster(RasterFixture(1500, 1000));
  struct Case {
    std::string name;
    std::string bytes;
  };
  for (const auto& [name, bytes] : std::vector<Case>{
           {"photo.jpg", jpeg},
           {"PHOTO.JPG", jpeg},
           {"photo.jpeg", jpeg},
           {"photo.png", test_support::make_raster(RasterFixture(1500, 1000).as(".png"))},
           {"photo.webp", test_support::make_raster(RasterFixture(1000, 1500).as(".webp"))},
           {"square.png", test_support::make_raster(RasterFixture(2000, 2000).as(".png"))},
           // The content decides the format, not the name.
           {"named.webp", jpeg},
           // Small and upright: the pixels are never decoded, so damage further on does not matter.
           {"cut.jpg", jpeg.substr(0, jpeg.size() / 2)},
       }) {
    const Prepared p = prepare(name, bytes);
    // Compared inside EXPECT_TRUE, so a failure prints the case's name and not two whole binary
    // files as EXPECT_EQ would.
    EXPECT_TRUE(p.data == bytes) << name;
    EXPECT_FALSE(p.converted) << name;
    EXPECT_FALSE(p.pages) << name;
  }
}

TEST_P(Imaging, PassesUndecodableFilesOnUnchanged) {
  // At 4000 x 3000 this photo has to be reduced and so must be decoded. That is how half of it
  // reaches the fallback, while the cut photo of 1500 x 1000 in the test above passes without any
  // decoding.
  const std::string big = test_support::make_raster(RasterFixture(4000, 3000));
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Under a photo's name, content that cannot be decoded is no error: the bytes come back with
  // converted unset. HEIC and PDF names differ, since the tests below expect an ImagingError for
  // damaged content there.
  for (const auto& [name, bytes] : std::vector<Case>{
           {"scan.png", "This is a text file, not an image.\n"},
           {"empty.jpg", ""},
           {"truncated.jpg", big.substr(0, big.size() / 2)},
           // Documents are never rendered on this path.
           {"invoice.jpg", test_support::make_pdf(PageSize{595.28, 841.89})},
       }) {
    const Prepared p = prepare(name, bytes);
    EXPECT_TRUE(p.data == bytes) << name;
    EXPECT_FALSE(p.converted) << name;
    EXPECT_FALSE(p.pages) << name;
  }
}

// Both sides are below the limit, so the orientation alone causes the conversion.
TEST_P(Imaging, TurnsPhotosUprightByExifOrientation) {
  struct Case {
    std::string suffix;
    int orientation;
    Size size;
    std::string red;  // where the stored top-left corner ends up
  };
  // Values 5 to 8 swap the sides, so 1500 x 1000 becomes 1000 x 1500. The corner tells apart the
  // cases that share a size: 6 is a quarter turn clockwise and takes the top left to the top
  // right, 8 is the opposite turn and takes it to the bottom left, and 5 mirrors along the
  // diagonal and leaves it in place.
  for (const auto& [suffix, orientation, size, red] : std::vector<Case>{
           {".jpg", 2, {1500, 1000, 3}, "TR"},
           {".jpg", 3, {1500, 1000, 3}, "BR"},
           {".jpg", 4, {1500, 1000, 3}, "BL"},
           {".jpg", 5, {1000, 1500, 3}, "TL"},
           {".jpg", 6, {1000, 1500, 3}, "TR"},
           {".jpg", 7, {1000, 1500, 3}, "BR"},
           {".jpg", 8, {1000, 1500, 3}, "BL"},
           {".webp", 6, {1000, 1500, 3}, "TR"},
           // Not an orientation the standard defines: re-encoded, pixels left as they are.
           {".jpg", 9, {1500, 1000, 3}, "TL"},
       }) {
    const std::string name = "photo" + suffix;
    const Prepared p = prepare(
        name,
        test_support::make_raster(RasterFixture(1500, 1000).as(suffix).oriented(orientation)));
    // expect_plain_jpeg does not know which case it serves; the trace adds the name and the
    // orientation to its failures.
    SCOPED_TRACE(name + " orientation " + std::to_string(orientation));
    EXPECT_TRUE(p.converted);
    EXPECT_EQ(test_support::image_size(p.data), size);
    EXPECT_EQ(test_support::red_corner(p.data), red);
    expect_plain_jpeg(p.data, 3);
  }
}

// The window's pictures of large JPEGs are decoded reduced (by 2, 4 or 8 where that still
// leaves PREVIEW_SIDE), then resampled: the same size, turn and colours as without.
TEST_P(Imaging, PicturesLargeJpegsAtTheWindowsSize) {
  struct Case {
    std::string suffix;
    int width, height, orientation;
    Size size;
    std::string red;
  };
  // The sizes are worked out before the turn: 1700 x 1000 is scaled by 1600 / 1700 to 1600 x 941
  // and then turned to 941 x 1600. Half of 3199 is 1599.5, just under the 1600 needed, while half
  // of 3200 is exactly enough. For 13000 x 650 the scale must come from the photo itself, 650 *
  // 1600 / 13000 = 80; taken from the reduced 1625 x 82 it would give 80.7 and a picture 81 high.
  for (const auto& [suffix, width, height, orientation, size, red] : std::vector<Case>{
           {".jpg", 4000, 3000, 6, {1200, 1600, 3}, "TR"},  // decoded at 2000 x 1500
           {".jpg", 3199, 1000, 1, {1600, 500, 3}, "TL"},   // too small to halve: decoded whole
           {".jpg", 3200, 999, 3, {1600, 500, 3}, "BR"},    // halved to 1600 x 499.5
           // Decoded at 1/8 as 1625 x 82, but sized from the photo's own 13000 x 650.
           {".jpg", 13000, 650, 1, {1600, 80, 3}, "TL"},
           {".jpg", 1700, 1000, 8, {941, 1600, 3}, "BL"},
           {".png", 4000, 3000, 1, {1600, 1200, 3}, "TL"},  // only JPEG decodes reduced
       }) {
    SCOPED_TRACE(testing::Message() << suffix << " " << width << " x " << height);
    const auto path = put(
        "photo" + suffix,
        test_support::make_raster(RasterFixture(width, height).as(suffix).oriented(orientation)));
    const desktop_agent::Preview preview = desktop_agent::imaging_detail::preview_with(
        *GetParam(), path, 1, std::numeric_limits<std::uint64_t>::max());
    // A photo counts as a document of one page.
    EXPECT_EQ(preview.page_count, 1);
    EXPECT_EQ(test_support::image_size(preview.jpeg), size);
    EXPECT_EQ(test_support::red_corner(preview.jpeg), red);
    expect_plain_jpeg(preview.jpeg, 3);
  }
}

TEST_P(Imaging, ReducesTheLongerSideToMaxSide) {
  struct Case {
    int width, height;
    Size size;
  };
  // The short side is scaled by the same factor and rounded: 2000 * 2000 / 3000 = 1333.3 gives
  // 1333. For 5000 x 1 the result is 0.4, which would round to 0, so it is held at 1. The two
  // halves belong together: rounding half up would turn 500.5 into 501, and cutting off would turn
  // 501.5 into 501.
  for (const auto& [width, height, size] : std::initializer_list<Case>{
           {4000, 3000, {2000, 1500, 3}},
           {3000, 2000, {2000, 1333, 3}},
           {2001, 2001, {2000, 2000, 3}},
           {5000, 1, {2000, 1, 3}},  // the short side never becomes 0
           {1, 5000, {1, 2000, 3}},
           {4000, 1001, {2000, 500, 3}},  // 500.5 rounds to even
           {4000, 1003, {2000, 502, 3}},  // 501.5 rounds to even
       }) {
    SCOPED_TRACE(testing::Message() << width << " x " << height);
    const Prepared p =
        prepare("big.png", test_support::make_raster(RasterFixture(width, height).as(".png")));
    EXPECT_TRUE(p.converted);
    EXPECT_EQ(test_support::image_size(p.data), size);
    expect_plain_jpeg(p.data, 3);
  }
}

TEST_P(Imaging, EncodesEightBitRgbOrGreyWithoutMetadata) {
  struct Case {
    std::string suffix;
    int bands;
    bool sixteen_bit;
    bool icc;
    int components;
  };
  // Only grey with one band of 8 bits stays a one-component JPEG. A second band or 16-bit samples
  // lead to three components, even where the picture shows nothing but grey.
  for (const auto& [suffix, bands, sixteen_bit, icc, components] : std::vector<Case>{
           {".png", 1, false, false, 1},  // grey stays grey
           {".png", 2, false, false, 3},  // grey with alpha is not plain grey: RGB
           {".png", 3, false, false, 3},
           {".png", 4, false, false, 3},
           {".png", 1, true, false, 3},
           {".png", 3, true, false, 3},
           {".tif", 3, true, false, 3},
           {".jpg", 3, false, true, 3},  // the colour profile is not carried over
       }) {
    SCOPED_TRACE(testing::Message() << suffix << " bands " << bands << " 16-bit " << sixteen_bit);
    const std::string bytes = test_support::make_raster(RasterFixture(2400, 1200)
                                                            .as(suffix)
                                                            .with_bands(bands)
                                                            .sixteen_bits(sixteen_bit)
                                                            .with_icc(icc));
    // The fixture holds what the case is about: its bit depth (PNG's IHDR) and its profile.
    if (suffix == ".png") {
      // Byte 24 is the bit depth: 8 bytes of signature, 4 of length, 4 of type, then 4 each for
      // width and height come before it.
      ASSERT_EQ(static_cast<int>(bytes.at(24)), sixteen_bit ? 16 : 8);
    }
    if (suffix == ".jpg") {
      ASSERT_EQ(test_support::inspect_jpeg(bytes).icc, icc);
    }
    // The name is the same for every case, also for JPEG and TIFF content, because under a photo's
    // name the content decides how the file is decoded.
    const Prepared p = prepare("wide.png", bytes);
    // Without a TIFF decoder the bytes must come back as they were, and there is no JPEG for the
    // checks below to look at.
    if (suffix == ".tif" && !decodes_gif_and_tiff()) {
      EXPECT_FALSE(p.converted);
      EXPECT_TRUE(p.data == bytes);
      continue;
    }
    ASSERT_TRUE(p.converted);
    EXPECT_EQ(test_support::image_size(p.data), (Size{2000, 1000, components}));
    expect_plain_jpeg(p.data, components);
    // Samples are scaled to 8 bits, not clipped: the grey stays mid grey.
    for (double v : test_support::mean_colour(p.data, 0.2, 0.4, 0.4, 0.6)) EXPECT_NEAR(v, 128, 6);
  }
}

TEST_P(Imaging, DropsAlphaKeepingTheStoredColours) {
  const Prepared p = prepare(
      "overlay.png", test_support::make_raster(RasterFixture(3000, 2000).as(".png").with_bands(4)));
  ASSERT_TRUE(p.converted);
  EXPECT_EQ(test_support::image_size(p.data), (Size{2000, 1333, 3}));
  expect_plain_jpeg(p.data, 3);
  // The transparent half stores pure green: it shows, neither blended onto white nor black.
  const auto right = test_support::mean_colour(p.data, 0.7, 0.4, 0.9, 0.6);
  // The area is given as left, top, right and bottom fractions of the picture, here columns 1400
  // to 1800 of 2000. Blending onto white would lift red and blue towards 255, and blending onto
  // black would pull green towards 0. The margin of 20 leaves room for JPEG loss.
  EXPECT_LT(right[0], 20);
  EXPECT_GT(right[1], 235);
  EXPECT_LT(right[2], 20);
  EXPECT_EQ(test_support::red_corner(p.data), "TL");
}

TEST_P(Imaging, ReencodesOtherRasterFormatsUnderAPhotoName) {
  const std::string gif = test_support::make_raster(RasterFixture(800, 600).as(".gif"));
  const Prepared p = prepare("photo.jpg", gif);
  if (!decodes_gif_and_tiff()) {
    EXPECT_FALSE(p.converted);
    EXPECT_TRUE(p.data == gif);
    return;
  }
  // At 800 x 600 nothing has to be reduced. It is converted because GIF is not among the formats
  // that are passed on.
  EXPECT_TRUE(p.converted);
  EXPECT_EQ(sniff_ext(p.data), ".jpg");
  EXPECT_EQ(test_support::image_size(p.data), (Size{800, 600, 3}));
  EXPECT_EQ(test_support::red_corner(p.data), "TL");
}

// The sizes give 16000 * 15001 = 240,016,000 pixels for the refused picture and 11000 * 11000 =
// 121,000,000 for the one still decoded. A single band keeps these large fixtures at one byte per
// pixel.
TEST_P(Imaging, AppliesTheDecodingLimit) {
  // More than twice MAX_PIXELS: not decoded at all, the bytes go on as they are.
  const std::string huge =
      test_support::make_raster(RasterFixture(16000, 15001).as(".png").with_bands(1));
  // A refusal in this path is not an exception: the caller gets the original bytes with converted
  // unset, just as for a file that cannot be decoded.
  const Prepared refused = prepare("huge.png", huge);
  EXPECT_FALSE(refused.converted);
  EXPECT_TRUE(refused.data == huge);

  // Above MAX_PIXELS but within twice that: decoded with a warning and reduced.
  testing::internal::CaptureStderr();
  const Prepared warned = prepare(
      "large.png", test_support::make_raster(RasterFixture(11000, 11000).as(".png").with_bands(1)));
  // This ends the capture that was started before the call, so the text covers that one
  // preparation.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(warned.converted);
  EXPECT_EQ(test_support::image_size(warned.data), (Size{2000, 2000, 1}));
  // The warning has to name the picture's width and height; just any line on stderr would not do.
  EXPECT_NE(log.find("11000 × 11000"), std::string::npos) << log;
}

TEST_P(Imaging, RendersTheFirstPdfPage) {
  if (!can_read(".pdf")) {
    // A build without the rasteriser refuses the type by name, and that refusal is all there is to
    // check.
    EXPECT_EQ(message_of("a.pdf", test_support::make_pdf(PageSize{100, 100})),
              "Typ .pdf se zatím nečte.");
    return;
  }
  struct Case {
    PageSize page;
    int pages;
    Size size;
  };
  // The scale is the smaller of 3 and 2000 divided by the longer side in points. For A4 that is
  // 2.376, and 595.28 * 2.376 gives 1414. For 100 points it would be 20, so the cap applies and
  // the picture is 300 wide. The last case has 200 pages, the highest count accepted:
  // ReportsPdfsThatCannotBeRead shows 201 being refused.
  for (const auto& [page, pages, size] : std::initializer_list<Case>{
           {{595.28, 841.89}, 3, {1414, 2000, 3}},  // A4: scale 2000 / 841.89
           {{841.89, 595.28}, 1, {2000, 1414, 3}},
           {{100, 100}, 1, {300, 300, 3}},        // at most 3 pixels per point
           {{10000, 10000}, 1, {2000, 2000, 3}},  // rendered at 0.5, then reduced
           {{595.28, 841.89}, 200, {1414, 2000, 3}},
       }) {
    SCOPED_TRACE(testing::Message() << page.width << " x " << page.height << ", " << pages);
    const Prepared p = prepare("invoice.pdf", test_support::make_pdf(page, pages));
    EXPECT_TRUE(p.converted);
    EXPECT_EQ(p.pages, pages);
    const Size got = test_support::image_size(p.data);
    // A page rarely measures a whole number of pixels, so one pixel either way is accepted.
    // MAX_SIDE below allows no such tolerance.
    EXPECT_NEAR(got.width, size.width, 1);
    EXPECT_NEAR(got.height, size.height, 1);
    EXPECT_LE(std::max(got.width, got.height), desktop_agent::MAX_SIDE);
    EXPECT_EQ(test_support::dark_corner(p.data), "TL");
    // The middle of the page is empty, so it must show white paper.
    for (double v : test_support::mean_colour(p.data, 0.4, 0.4, 0.6, 0.6)) EXPECT_GT(v, 250);
    expect_plain_jpeg(p.data, 3);
  }

  // Only the first page counts, whatever the others are like.
  const Prepared mixed =
      prepare("MIXED.PDF", test_support::make_pdf({PageSize{100, 100}, PageSize{30000, 30000}}));
  // As a first page, 30000 x 30000 points is refused as too large. Here it comes second, is
  // counted, and does no harm.
  EXPECT_EQ(mixed.pages, 2);
  EXPECT_EQ(test_support::image_size(mixed.data), (Size{300, 300, 3}));

  // The page's own rotation is applied: 200 x 100 points turned by 90 degrees clockwise.
  const Prepared rotated = prepare("rotated.pdf", test_support::make_raw_pdf({200, 100}, 90));
  // At 3 pixels per point the page is 600 x 300, and the quarter turn makes it 300 x 600. The dark
  // mark moves with it from the top left to the top right.
  EXPECT_EQ(test_support::image_size(rotated.data), (Size{300, 600, 3}));
  EXPECT_EQ(test_support::dark_corner(rotated.data), "TR");

  // Rendered with anti-aliasing: pixels on a diagonal edge are neither black nor white.
  // (Upright rectangles are snapped to whole pixels by the rasteriser either way.)
  const Prepared edge = prepare(
      "edge.pdf", test_support::make_raw_pdf({100, 100}, 0, "0 g 0 0 m 100 0 l 0 100 l f\n"));
  // The rows and columns sampled below are fractions of 300, so any other size makes them
  // meaningless and ends the test.
  ASSERT_EQ(test_support::image_size(edge.data), (Size{300, 300, 3}));
  // PDF coordinates start at the bottom left, so the triangle's long edge runs from the picture's
  // top left to its bottom right. In row y it crosses column y, and three pixels to each side are
  // searched.
  for (int y : {60, 150, 240}) {
    bool grey = false;
    for (int x = y - 3; x <= y + 3; ++x) {
      // Samples only the inside of one pixel, from 0.2 to 0.8 of its width and height, so that
      // rounding cannot draw in a neighbour.
      const double v = test_support::mean_colour(edge.data, (x + 0.2) / 300, (y + 0.2) / 300,
                                                 (x + 0.8) / 300, (y + 0.8) / 300)[0];
      // Values close to black or white do not count, because JPEG loss alone can shift a pure
      // pixel a little. One clear grey in the row is enough.
      grey = grey || (v > 30 && v < 225);
    }
    EXPECT_TRUE(grey) << "row " << y;
  }
}

#if ZENTADOK_HAVE_POPPLER
// The page is drawn and encoded in strips at once; the picture must be the page drawn whole and
// encoded whole, pixel for pixel.
TEST_P(Imaging, DrawsAPdfPageInStripsAsOneWholeDrawing) {
  for (const PageSize page : {PageSize{595.28, 841.89}, PageSize{841.89, 595.28}}) {
    SCOPED_TRACE(testing::Message() << page.width << " x " << page.height);
    const std::string pdf = test_support::make_document_pdf(page);
    // Poppler refers to these bytes and does not copy them, so pdf has to outlive the document. It
    // is declared first and therefore destroyed last.
    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
    const std::unique_ptr<poppler::page> first(document->create_page(0));
    poppler::page_renderer renderer;
    // The hints, the pixel format and the paper colour have to match what the preparation draws
    // with; the comparison is exact, and one different setting changes pixels along every edge.
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_image_format(poppler::image::format_rgb24);
    renderer.set_paper_color(0xffffffff);
    // A point is 1/72 inch, so for a longer side of 841.89 points this is 72 * 2000 / 841.89,
    // about 171 dpi. The scale of 2.376 stays below the cap of 3, which is why the cap does not
    // appear here.
    const double dpi = 72.0 * desktop_agent::MAX_SIDE / std::max(page.width, page.height);
    poppler::image whole = renderer.render_page(first.get(), dpi, dpi);
    std::vector<unsigned char> packed;
    // Rows in a Poppler image may be longer than their pixels, and encode_rgb_at is told only
    // width and height. Each row is therefore copied without its padding, three bytes per pixel.
    for (int y = 0; y < whole.height(); ++y) {
      const char* row = whole.const_data() + static_cast<std::size_t>(y) * whole.bytes_per_row();
      packed.insert(packed.end(), row, row + whole.width() * 3);
    }
    const std::string reference =
        GetParam()->encode_rgb_at(packed.data(), whole.width(), whole.height(), 2000);

    const Prepared prepared = prepare("page.pdf", pdf);
    EXPECT_EQ(test_support::image_size(prepared.data), test_support::image_size(reference));
    // The decoded pixels are compared, not the files: restart markers between the strips change
    // the bytes of a JPEG but not its picture.
    EXPECT_TRUE(test_support::decoded_pixels(prepared.data) ==
                test_support::decoded_pixels(reference));
    expect_plain_jpeg(prepared.data, 3);
    // Drawn in strips indeed, not whole after the strips failed: their restart interval is there.
    if (std::thread::hardware_concurrency() > 1) {
      // FF DD opens the segment that defines a restart interval, and 00 04 is its length. The view
      // needs its explicit size of 4, since it would otherwise end at the zero byte. With one
      // processor, or an unknown number, no strips are demanded.
      EXPECT_NE(prepared.data.find(std::string_view("\xFF\xDD\x00\x04", 4)), std::string::npos);
    }
  }
}
#endif

TEST_P(Imaging, ReportsPdfsThatCannotBeRead) {
  if (!can_read(".pdf")) GTEST_SKIP() << "built without the PDF rasteriser";
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // The complete text is compared, including the page count and the error kind in brackets. The
  // limits have their accepted side in RendersTheFirstPdfPage, with 10000 x 10000 points and 200
  // pages. Under a .pdf name nothing is passed on unchanged: each failure becomes an ImagingError.
  for (const auto& [name, bytes, message] : std::vector<Case>{
           {"big.pdf", test_support::make_pdf(PageSize{30000, 30000}),
            "Strana PDF je příliš velká."},
           {"long.pdf", test_support::make_pdf(PageSize{100, 100}, 201),
            "PDF má příliš mnoho stran (201)."},
           {"empty.pdf", test_support::make_empty_pdf(), "PDF nemá žádnou stranu."},
           {"locked.pdf", test_support::make_encrypted_pdf(),
            "PDF nelze otevřít (PasswordProtected)."},
           {"garbage.pdf", "%PDF-1.4\nthis is not a document\n",
            "PDF nelze otevřít (DecodeError)."},
           // Dispatch is by the name: an image called .pdf takes the PDF path.
           {"photo.pdf", test_support::make_raster(RasterFixture(10, 10).as(".png")),
            "PDF nelze otevřít (DecodeError)."},
       })
    EXPECT_EQ(message_of(name, bytes), message) << name;
}

TEST_P(Imaging, ConvertsHeicPhotos) {
  if (!can_read(".heic")) {
    EXPECT_EQ(message_of("a.heic",
                         "\x00\x00\x00\x18"
                         "ftypheic"),
              "Typ .heic se zatím nečte.");
    return;
  }
  // Reading and writing HEIC are separate abilities of libheif, so a build can pass the check
  // above and still have no means to make a fixture.
  if (!test_support::can_make_heic()) GTEST_SKIP() << "this build's libheif encodes no HEIC";
  struct Case {
    int width, height, irot;
    std::optional<int> exif;
    Size size;
    std::string red;
  };
  // The irot column uses the numbers of the EXIF orientations: 6 turns 640 x 480 into 480 x 640
  // with the mark at the top right, and 2 only mirrors. The exif column must not change the
  // outcome. With irot 6 and exif 6, a second turn would give 640 x 480 and the mark at the bottom
  // right.
  for (const auto& [width, height, irot, exif, size, red] : std::vector<Case>{
           {640, 480, 1, {}, {640, 480, 3}, "TL"},  // converted even when small
           {2400, 1600, 1, {}, {2000, 1333, 3}, "TL"},
           {640, 480, 3, {}, {640, 480, 3}, "BR"},
           {640, 480, 6, {}, {480, 640, 3}, "TR"},
           {640, 480, 2, {}, {640, 480, 3}, "TR"},
           // The EXIF orientation repeats the file's own turn: turned once, not twice.
           {640, 480, 6, 6, {480, 640, 3}, "TR"},
           // Only the file's own transformations count.
           {640, 480, 1, 6, {640, 480, 3}, "TL"},
       }) {
    SCOPED_TRACE(testing::Message()
                 << width << " x " << height << " irot " << irot << " exif " << exif.value_or(0));
    const Prepared p = prepare("photo.heic", test_support::make_heic(width, height, irot, exif));
    EXPECT_TRUE(p.converted);
    EXPECT_FALSE(p.pages);
    EXPECT_EQ(test_support::image_size(p.data), size);
    EXPECT_EQ(test_support::red_corner(p.data), red);
    expect_plain_jpeg(p.data, 3);
  }
  // Both the other extension and capitals are accepted, and a small photo is not enlarged.
  EXPECT_EQ(test_support::image_size(prepare("PHOTO.HEIF", test_support::make_heic(64, 48)).data),
            (Size{64, 48, 3}));
}

TEST_P(Imaging, ReportsHeicFilesThatCannotBeRead) {
  if (!can_read(".heic")) GTEST_SKIP() << "built or running without HEIC support";
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // These two need no encoder, so they run wherever HEIC can be read. The second is a valid JPEG:
  // under this name it is neither recognised by its content nor passed on.
  std::vector<Case> cases{
      {"text.heic", "not a photo", "Soubor HEIC nelze přečíst (DecodeError)."},
      {"photo.heic", test_support::make_raster(RasterFixture(10, 10)),
       "Soubor HEIC nelze přečíst (DecodeError)."},
  };
  // Damaged real files need a real one first, which only an encoder makes.
  if (test_support::can_make_heic()) {
    const std::string heic = test_support::make_heic(640, 480);
    cases.push_back(
        {"cut.heic", heic.substr(0, heic.size() / 2), "Soubor HEIC nelze přečíst (DecodeError)."});
    // The file itself is small and only states these dimensions. A photo under a .png name with
    // the same pixel count is passed on as it is, but here it must end in an error.
    cases.push_back({"huge.heic", test_support::with_heic_size(heic, 16000, 15001),
                     "Soubor HEIC nelze přečíst (ImageTooLarge)."});
  }
  for (const auto& [name, bytes, message] : cases)
    EXPECT_EQ(message_of(name, bytes), message) << name;
}

TEST_P(Imaging, RefusesUnknownTypesAndUnreadableFiles) {
  // The folder carries a photo's extension so that it gets past the type check and fails only when
  // it is read.
  std::filesystem::create_directory(dir_.path() / "folder.jpg");
  struct Case {
    std::string name;
    std::string message;
  };
  // A dot at the very start does not begin an extension, so .profile has none, while "photo." has
  // the extension ".". Capitals are lowered in the message, as .TXT shows.
  for (const auto& [name, message] : std::initializer_list<Case>{
           {"README", "Typ bez přípony se zatím nečte."},
           {".profile", "Typ bez přípony se zatím nečte."},
           {"notes.TXT", "Typ .txt se zatím nečte."},
           {"photo.", "Typ . se zatím nečte."},
           {"photo.gif", "Typ .gif se zatím nečte."},
       }) {
    put(name, "content");
    EXPECT_EQ(message_of(name, "content"), message) << name;
  }
  // The type is checked before the file is read.
  auto failure = [this](const std::filesystem::path& path) -> std::string {
    // Takes a path and writes nothing, unlike message_of, so that a file can really be missing.
    try {
      prepare_path(path);
    } catch (const ImagingError& e) {
      EXPECT_EQ(e.type_name(), "ImagingError");
      return e.what();
    }
    return "(no error)";
  };
  // This file is missing too, yet the message speaks of its type, which proves the order of the
  // two checks.
  EXPECT_EQ(failure(dir_.path() / "missing.txt"), "Typ .txt se zatím nečte.");
  EXPECT_EQ(failure(dir_.path() / "missing.jpg"), "Soubor nelze přečíst (FileNotFound).");
  EXPECT_EQ(failure(dir_.path() / "folder.jpg"), "Soubor nelze přečíst (IsADirectory).");
}

TEST_P(Imaging, PreparesOnSeveralThreadsAtOnce) {
  // Fresh process under CTest: the first calls race for the libraries' start-up as well.
  std::vector<std::filesystem::path> paths{
      put("photo.jpg", test_support::make_raster(RasterFixture(3000, 2000).oriented(6)))};
  // Only formats that this build can handle join in, so there are one to three paths. The photo is
  // always the first, and the last check relies on that.
  if (can_read(".pdf")) paths.push_back(put("scan.pdf", test_support::make_pdf({595.28, 841.89})));
  if (can_read(".heic") && test_support::can_make_heic())
    paths.push_back(put("photo.heic", test_support::make_heic(640, 480, 6)));
  constexpr int ROUNDS = 3;
  // Sized in full before any thread starts. Each thread writes just its own element, so no lock is
  // needed, but the vector must not grow while they run.
  std::vector<std::string> results(paths.size() * ROUNDS);
  std::vector<std::thread> threads;
  // Every path is prepared ROUNDS times: with three paths there are nine threads, and threads 0, 3
  // and 6 share the photo. The index is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = prepare_path(paths[i % paths.size()]).data; });
  // All threads must be finished before their results are read.
  for (auto& t : threads) t.join();
  // Worked out on one thread, and only after the others. Done earlier, it would start the
  // libraries before the threads could race for it.
  std::vector<std::string> expected;
  for (const auto& path : paths) expected.push_back(prepare_path(path).data);
  // The comparison is byte for byte, so the same file must give the same JPEG each time it is
  // prepared.
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_TRUE(results[i] == expected[i % paths.size()]) << paths[i % paths.size()];
  // 3000 x 2000 is reduced to 2000 x 1333, and orientation 6 then swaps the sides.
  EXPECT_EQ(test_support::image_size(expected[0]), (Size{1333, 2000, 3}));
}

INSTANTIATE_TEST_SUITE_P(Backends, Imaging, testing::ValuesIn(backends()),
                         [](const testing::TestParamInfo<const Backend*>& info) {
                           // Test names end in the backend's own name instead of a number, which
                           // shows at once which one failed. GoogleTest demands a std::string here
                           // that is unique and made of letters, digits and underscores.
                           return std::string(info.param->name);
                         });

// The program's own entry uses the backend the build chose.
TEST(ImagingBackend, PrepareForModelUsesTheChosenOne) {
#if ZENTADOK_IMAGING_SELECTED_NATIVE
  // A build may hold both backends, so the choice is checked by name against the macro that made
  // it.
  EXPECT_EQ(desktop_agent::imaging_detail::selected_backend().name, "native");
#else
  EXPECT_EQ(desktop_agent::imaging_detail::selected_backend().name, "vips");
#endif
  test_support::TempDir dir;
  const auto path = dir.path() / "photo.jpg";
  test_support::write_text(path, test_support::make_raster(RasterFixture(2400, 1200)));
  // The entry takes the path alone. The picture is larger than the limit so that the chosen
  // backend really has to work: 2400 x 1200 becomes 2000 x 1000.
  const Prepared p = prepare_for_model(path);
  EXPECT_TRUE(p.converted);
  EXPECT_EQ(test_support::image_size(p.data), (Size{2000, 1000, 3}));
}

}  // namespace

namespace {

// The listing of pending documents and the preparation read a name's type by this one rule.
TEST(ImagingExtension, OfAFileName) {
  struct Case {
    std::string_view name, ext;
  };
  // The last dot counts, unless it is the first character: "..jpg" gives .jpg, while .profile
  // gives nothing. A dot at the end is an extension of its own, distinct from having none.
  // Lowering the case has to reach beyond ASCII, as Ž shows.
  for (auto [name, ext] : std::initializer_list<Case>{{"a.JPG", ".jpg"},
                                                      {"scan.Pdf", ".pdf"},
                                                      {"..jpg", ".jpg"},
                                                      {"a.b.HEIC", ".heic"},
                                                      {".profile", ""},
                                                      {"README", ""},
                                                      {"photo.", "."},
                                                      {"x.ŽPG", ".žpg"}})
    EXPECT_EQ(desktop_agent::extension_of(name), ext) << name;
}

}  // namespace
