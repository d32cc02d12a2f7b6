/*
 * Draws a patterned picture, has each compiled-in imaging backend encode its rows in horizontal
 * strips, and checks that joining the strips gives one baseline JPEG. The proof of a good join is
 * in the pixels: the joined file must decode to exactly what the same backend's encoding of the
 * whole picture decodes to. A second group of cases feeds strips that cannot form one picture and
 * expects a result that tests false. Both groups run once per backend, through the suite's
 * parameter.
 */
#include "desktop_agent/jpeg_strips.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop_agent/imaging_backend.hpp"
#include "tests/support/fixtures.hpp"

namespace {

using desktop_agent::join_jpeg_strips;
using Backend = desktop_agent::imaging_detail::Backend;

// The list is settled at compile time by the two macros, and both backends are tested when both
// are built in.
std::vector<const Backend*> backends() {
  return {
#if ZENTADOK_IMAGING_VIPS
    &desktop_agent::imaging_detail::vips_backend(),
#endif
#if ZENTADOK_IMAGING_NATIVE
        &desktop_agent::imaging_detail::native_backend(),
#endif
  };
}

// Packed RGB rows with edges, gradients and noise, so that every DCT block differs.
std::vector<unsigned char> picture(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  // The fixed seed makes the noise, and so the encoded bytes, the same on every run.
  std::uint32_t seed = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Unsigned arithmetic wraps modulo 2^32, so the growing product is well defined.
      seed = seed * 1103515245 + 12345;
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      // Tiles of 7 by 5 pixels do not line up with the 8 by 8 DCT blocks. Pixel (0, 0) gives 0 and
      // is dark, while (7, 0) gives 1 and takes the gradient.
      const bool dark = ((x / 7) + (y / 5)) % 3 == 0;
      p[0] = static_cast<unsigned char>(dark ? 20 : (x * 255) / width);
      p[1] = static_cast<unsigned char>(dark ? 30 : (y * 255) / height);
      p[2] = static_cast<unsigned char>((seed >> 16) & 0xFF);
    }
  return pixels;
}

// The picture's rows [top, top + rows) as a JPEG from the backend.
std::string encode_rows(const Backend& backend, std::vector<unsigned char> pixels, int width,
                        int top, int rows) {
  // A width of 333 and a top of 64 skip 64 * 333 * 3 = 63936 bytes. The rows asked for must lie
  // inside the picture, as nothing here checks it.
  return backend.encode_rgb_at(pixels.data() + static_cast<std::size_t>(top) * width * 3, width,
                               rows, desktop_agent::MAX_SIDE);
}

// Cuts from the top down, so the heights may add up to less than the picture but never to more.
std::vector<std::string> strips_of(const Backend& backend, const std::vector<unsigned char>& all,
                                   int width, const std::vector<int>& heights) {
  std::vector<std::string> strips;
  int top = 0;
  for (int rows : heights) {
    strips.push_back(encode_rows(backend, all, width, top, rows));
    top += rows;
  }
  return strips;
}

class JpegStrips : public ::testing::TestWithParam<const Backend*> {};

TEST_P(JpegStrips, JoinedStripsDecodeToThePixelsOfTheWholePicture) {
  const Backend& backend = *GetParam();
  struct Case {
    int width;
    std::vector<int> heights;
  };
  for (const auto& [width, heights] : std::initializer_list<Case>{
           {333, {64, 64, 64, 37}},  // width no multiple of 16, a short last strip
           {320, {48, 48}},
           {200, {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 9}},  // restart numbers wrap after 7
           {150, {96}},
       }) {
    int height = 0;
    for (int rows : heights) height += rows;
    SCOPED_TRACE(testing::Message() << width << " x " << height << " in " << heights.size());
    const std::vector<unsigned char> all = picture(width, height);
    const auto joined = join_jpeg_strips(strips_of(backend, all, width, heights));
    ASSERT_TRUE(joined);
    const std::string whole = encode_rows(backend, all, width, 0, height);
    const test_support::JpegInfo info = test_support::inspect_jpeg(*joined);
    EXPECT_TRUE(info.baseline);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    // Luma sampled 2 by 2 makes an MCU 16 by 16 pixels, which is why the strip heights above the
    // last one are multiples of 16.
    EXPECT_EQ(info.luma_h, 2);
    EXPECT_EQ(info.luma_v, 2);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both pixel buffers.
    EXPECT_TRUE(test_support::decoded_pixels(*joined) == test_support::decoded_pixels(whole));
  }
}

TEST_P(JpegStrips, RefusesStripsThatDoNotFitTogether) {
  const Backend& backend = *GetParam();
  const std::vector<unsigned char> all = picture(160, 200);
  const std::string baseline = encode_rows(backend, all, 160, 0, 32);
  // The same strip claiming a progressive frame.
  std::string progressive = baseline;
  // FF C0 marks a baseline frame and FF C2 a progressive one, so changing the marker's second byte
  // alters the claim and leaves the rest of the strip as it was.
  progressive[progressive.find("\xFF\xC0") + 1] = '\xC2';
  struct Case {
    const char* what;
    std::vector<std::string> strips;
  };
  for (const auto& [what, strips] : std::vector<Case>{
           {"none", {}},
           {"not a JPEG", {"not a JPEG", encode_rows(backend, all, 160, 0, 32)}},
           {"first strip not whole MCU rows", strips_of(backend, all, 160, {40, 40})},
           {"middle strips of other heights", strips_of(backend, all, 160, {32, 48, 16})},
           {"last strip higher", strips_of(backend, all, 160, {32, 48})},
           {"other widths",
            {encode_rows(backend, all, 160, 0, 32),
             encode_rows(backend, picture(144, 32), 144, 0, 32)}},
           {"a progressive strip", {baseline, progressive}},
           {"cut short",
            {encode_rows(backend, all, 160, 0, 32),
             encode_rows(backend, all, 160, 32, 32).substr(0, 500)}},
       }) {
    EXPECT_FALSE(join_jpeg_strips(strips)) << what;
  }
  // One strip is the picture itself.
  const std::string one = encode_rows(backend, all, 160, 0, 200);
  // The height of 200 is 12 and a half MCU rows, so a lone strip is free of the whole-row rule
  // that refuses {40, 40} above.
  EXPECT_EQ(join_jpeg_strips({one}), one);
}

// The backend's name becomes part of the test name, so it may hold only characters GoogleTest
// accepts there.
INSTANTIATE_TEST_SUITE_P(Backends, JpegStrips, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
