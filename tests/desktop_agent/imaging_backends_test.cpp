// The two imaging backends against each other: the prepared JPEG of each fixture from the
// native backend must be close to what the libvips backend makes of it.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop_agent/imaging_backend.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

#if ZENTADOK_IMAGING_VIPS && ZENTADOK_IMAGING_NATIVE
#include <vips/vips8>

namespace {

using desktop_agent::imaging_detail::native_backend;
using desktop_agent::imaging_detail::prepare_with;
using desktop_agent::imaging_detail::vips_backend;
using test_support::PageSize;
using test_support::RasterFixture;

// This test reads and writes with libvips itself, before or beside the backend's own start.
void start_vips() {
  static const bool started = VIPS_INIT("zentadok-tests") == 0;
  if (!started) throw std::runtime_error("libvips cannot start");
}

// Peak signal-to-noise ratio of two 8-bit images of the same size over all their samples, in dB.
double psnr(const std::string& a, const std::string& b) {
  start_vips();
  const vips::VImage x = vips::VImage::new_from_buffer(a.data(), a.size(), "");
  const vips::VImage y = vips::VImage::new_from_buffer(b.data(), b.size(), "");
  if (x.width() != y.width() || x.height() != y.height() || x.bands() != y.bands()) return 0;
  const vips::VImage difference = x.cast(VIPS_FORMAT_FLOAT) - y.cast(VIPS_FORMAT_FLOAT);
  const double mse = (difference * difference).avg();
  if (mse == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 / mse);
}

// A fixture saved again by libvips with other PNG options (interlaced, palette).
std::string png_with(const std::string& png, const char* options) {
  start_vips();
  const vips::VImage image = vips::VImage::new_from_buffer(png.data(), png.size(), "");
  void* buffer = nullptr;
  std::size_t length = 0;
  image.write_to_buffer(options, &buffer, &length);
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

// Photos at camera quality with fine texture are the hardest case for two resamplers to agree
// on; flat pictures and rendered pages agree more closely.
constexpr double MIN_PSNR_DB = 42.0;

TEST(ImagingBackends, NativeOutputIsCloseToTheVipsOutput) {
  test_support::TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases{
      {"photo_4000x3000_o6.jpg",
       test_support::make_raster(RasterFixture(4000, 3000).oriented(6).photo_like())},
      {"photo_3000x2000_o3.webp",
       test_support::make_raster(RasterFixture(3000, 2000).as(".webp").oriented(3).photo_like())},
      {"overlay_3000x2000_rgba.png",
       test_support::make_raster(RasterFixture(3000, 2000).as(".png").with_bands(4).photo_like())},
      {"flat_4000x3000.png", test_support::make_raster(RasterFixture(4000, 3000).as(".png"))},
      {"grey_2500x1800.jpg",
       test_support::make_raster(RasterFixture(2500, 1800).with_bands(1).photo_like())},
      {"grey16_2400x1200.png",
       test_support::make_raster(
           RasterFixture(2400, 1200).as(".png").with_bands(1).sixteen_bits())},
      {"interlaced_2400x1600.png",
       png_with(test_support::make_raster(RasterFixture(2400, 1600).as(".png").photo_like()),
                ".png[interlace]")},
      {"palette_2400x1600.png",
       png_with(test_support::make_raster(RasterFixture(2400, 1600).as(".png")), ".png[palette]")},
      {"photo_1500x1000_o8.jpg", test_support::make_raster(RasterFixture(1500, 1000).oriented(8))},
      {"invoice_a4.pdf", test_support::make_pdf(PageSize{595.28, 841.89}, 3)},
      {"poster_10000x10000.pdf", test_support::make_pdf(PageSize{10000, 10000})},
  };
  if (desktop_agent::can_read(".heic"))
    cases.push_back(
        {"photo_4032x3024.heic", test_support::make_heic(4032, 3024, 1, std::nullopt, true)});
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const auto path = dir.path() / name;
    test_support::write_text(path, bytes);
    constexpr auto ANY = std::numeric_limits<std::uint64_t>::max();
    const desktop_agent::Prepared reference = prepare_with(vips_backend(), path, ANY);
    const desktop_agent::Prepared native = prepare_with(native_backend(), path, ANY);
    ASSERT_TRUE(reference.converted);
    ASSERT_TRUE(native.converted);
    EXPECT_EQ(native.pages, reference.pages);
    EXPECT_EQ(test_support::image_size(native.data), test_support::image_size(reference.data));
    const double db = psnr(native.data, reference.data);
    std::cout << "PSNR " << name << ": " << db << " dB\n";
    RecordProperty("psnr_" + name, std::to_string(db));
    EXPECT_GE(db, MIN_PSNR_DB);
  }
}

}  // namespace
#endif
