// The imaging backend on the format libraries themselves, for systems without libvips: JPEG
// with libjpeg-turbo (read and written), PNG with libpng, WebP with libwebp, the EXIF
// orientation from imaging_exif, and a separable Lanczos3 reduction of our own. GIF and TIFF
// content under a photo's name is not decoded here: those files pass on as they are.
//
// libjpeg (set up in jpeg_codec) and libpng report errors by longjmp. The functions that call
// setjmp, and the code run under it, hold only plain data and call nothing that throws between
// setjmp and the library's destroy call; buffers with destructors belong to their callers, so a
// jump never skips a destructor.
#include <png.h>
#include <webp/decode.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <vector>

#include "desktop_agent/imaging_backend.hpp"
#include "desktop_agent/imaging_exif.hpp"
#include "desktop_agent/jpeg_codec.hpp"
#include "platform/memory.hpp"

namespace desktop_agent::imaging_detail {
namespace {

void init_native() {
  static std::once_flag once;
  // Decoded photos are tens of megabytes each: given back as soon as a document is done.
  std::call_once(once, [] { platform::return_large_blocks_at_once(); });
}

// Packed 8-bit pixels, one (grey) or three (RGB) channels.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;
};

// ---------------------------------------------------------------------------------------------
// Lanczos3 reduction

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

constexpr int WEIGHT_BITS = 14;
constexpr int WEIGHT_ONE = 1 << WEIGHT_BITS;

// For each output position along one axis: the first input sample it reads and its weights,
// fixed point, summing to WEIGHT_ONE. Samples beyond the edges repeat the edge sample, so their
// weights are folded onto it.
struct Taps {
  int count = 0;  // weights per output position
  std::vector<int> first;
  // 16 bits, so that the sums vectorise as 16-bit multiplications into 32-bit sums.
  std::vector<std::int16_t> weights;  // count per output position

  Taps(int in, int out) : first(out) {
    const double shrink = static_cast<double>(in) / out;
    const double stretch = std::max(shrink, 1.0);
    const double support = 3.0 * stretch;
    count = std::min(in, static_cast<int>(std::ceil(2.0 * support)) + 1);
    weights.assign(static_cast<std::size_t>(count) * out, 0);
    std::vector<double> w(static_cast<std::size_t>(count));
    for (int o = 0; o < out; ++o) {
      const double centre = (o + 0.5) * shrink - 0.5;
      int lo = static_cast<int>(std::floor(centre - support)) + 1;
      int hi = static_cast<int>(std::floor(centre + support));
      std::fill(w.begin(), w.end(), 0.0);
      // The window of `count` samples in range that holds every sample with a weight.
      const int start = std::clamp(lo, 0, in - count);
      for (int i = lo; i <= hi; ++i) {
        const int at = std::clamp(i, 0, in - 1) - start;
        if (at < 0 || at >= count) continue;
        w[at] += lanczos3((i - centre) / stretch);
      }
      double sum = 0;
      for (double v : w) sum += v;
      std::int16_t* fixed = &weights[static_cast<std::size_t>(o) * count];
      std::int32_t fixed_sum = 0;
      int largest = 0;
      for (int k = 0; k < count; ++k) {
        fixed[k] = static_cast<std::int16_t>(std::lround(w[k] / sum * WEIGHT_ONE));
        fixed_sum += fixed[k];
        if (fixed[k] > fixed[largest]) largest = k;
      }
      fixed[largest] = static_cast<std::int16_t>(fixed[largest] + WEIGHT_ONE - fixed_sum);
      first[o] = start;
    }
  }
};

// Written without std::clamp so that loops over it vectorise.
std::uint8_t clip(std::int32_t acc) {
  std::int32_t v = (acc + WEIGHT_ONE / 2) >> WEIGHT_BITS;
  v = v < 0 ? 0 : v;
  v = v > 255 ? 255 : v;
  return static_cast<std::uint8_t>(v);
}

// Takes the decoded rows one by one and reduces down, then across, as soon as the rows an output
// row needs are in: only those rows and the result are held, never the whole photo. Every
// buffer is allocated up front, so adding a row never allocates or throws (the decoders call it
// between setjmp and their clean-up).
class Reducer {
 public:
  Reducer(int width, int height, int channels, int max_side = MAX_SIDE)
      : Reducer(width, height, channels, fitted_size(width, height, max_side)) {}
  // To a given size no larger than the input.
  Reducer(int width, int height, int channels, Dimensions out)
      : in_width_(width), in_height_(height), channels_(channels) {
    out_width_ = out.width;
    out_height_ = out.height;
    if (out_width_ != in_width_) across_.emplace(in_width_, out_width_);
    const std::size_t in_row = static_cast<std::size_t>(in_width_) * channels_;
    if (out_height_ != in_height_) {
      down_.emplace(in_height_, out_height_);
      window_.resize(in_row * down_->count);
      sums_.resize(in_row);
      column_row_.resize(in_row);
    }
    pixels_.resize(static_cast<std::size_t>(out_width_) * channels_ * out_height_);
#if defined(__SSE2__)
    prepare_sse2();
#endif
  }

  int channels() const { return channels_; }
  int width() const { return in_width_; }
  int height() const { return in_height_; }

  // The next decoded row, width × channels bytes.
  void add_row(const std::uint8_t* row) {
    if (received_ >= in_height_) return;
    if (!down_) {
      reduce_across(row, out_row(received_++));
      ++produced_;
      return;
    }
    const std::size_t in_row = static_cast<std::size_t>(in_width_) * channels_;
    const Taps& taps = *down_;
    std::memcpy(&window_[(received_ % taps.count) * in_row], row, in_row);
    ++received_;
    while (produced_ < out_height_ && taps.first[produced_] + taps.count <= received_) {
      reduce_down(produced_);
      reduce_across(column_row_.data(), out_row(produced_));
      ++produced_;
    }
  }

  bool complete() const { return received_ == in_height_ && produced_ == out_height_; }

  Image finish() { return Image{out_width_, out_height_, channels_, std::move(pixels_)}; }

 private:
  std::uint8_t* out_row(int y) {
    return &pixels_[static_cast<std::size_t>(y) * out_width_ * channels_];
  }

  // Output row y from the window of input rows it reads, into column_row_.
  void reduce_down(int y) {
    const Taps& taps = *down_;
    const std::size_t in_row = static_cast<std::size_t>(in_width_) * channels_;
    std::fill(sums_.begin(), sums_.end(), 0);
    const std::int16_t* w = &taps.weights[static_cast<std::size_t>(y) * taps.count];
    for (int k = 0; k < taps.count; ++k) {
      const std::uint8_t* in = &window_[((taps.first[y] + k) % taps.count) * in_row];
      const std::int16_t weight = w[k];
      std::int32_t* sum = sums_.data();
      for (std::size_t i = 0; i < in_row; ++i) sum[i] += static_cast<std::int16_t>(in[i]) * weight;
    }
    for (std::size_t i = 0; i < in_row; ++i) column_row_[i] = clip(sums_[i]);
  }

  void reduce_across(const std::uint8_t* row, std::uint8_t* out) const {
    if (!across_) {
      std::memcpy(out, row, static_cast<std::size_t>(in_width_) * channels_);
      return;
    }
    const Taps& taps = *across_;
#if defined(__SSE2__)
    if (channels_ == 3) return reduce_across_rgb_sse2(row, out);
#endif
    for (int x = 0; x < out_width_; ++x) {
      const std::int16_t* w = &taps.weights[static_cast<std::size_t>(x) * taps.count];
      const std::uint8_t* in = row + static_cast<std::size_t>(taps.first[x]) * channels_;
      if (channels_ == 3) {
        std::int32_t r = 0, g = 0, b = 0;
        for (int k = 0; k < taps.count; ++k, in += 3) {
          r += in[0] * w[k];
          g += in[1] * w[k];
          b += in[2] * w[k];
        }
        out[3 * x] = clip(r);
        out[3 * x + 1] = clip(g);
        out[3 * x + 2] = clip(b);
      } else {
        std::int32_t v = 0;
        for (int k = 0; k < taps.count; ++k) v += in[k] * w[k];
        out[x] = clip(v);
      }
    }
  }

#if defined(__SSE2__)
  // Two taps per step: each pixel widened to four 16-bit lanes (R, G, B, 0), two neighbours
  // interleaved, and one multiply-add gives the R, G and B sums of both.
  void reduce_across_rgb_sse2(const std::uint8_t* row, std::uint8_t* out) const {
    const Taps& taps = *across_;
    std::int16_t* wide = wide_row_.data();
    for (int x = 0; x < in_width_; ++x) {
      wide[4 * x] = row[3 * x];
      wide[4 * x + 1] = row[3 * x + 1];
      wide[4 * x + 2] = row[3 * x + 2];
      wide[4 * x + 3] = 0;
    }
    const int pairs = (taps.count + 1) / 2;
    const __m128i half = _mm_set1_epi32(WEIGHT_ONE / 2);
    for (int x = 0; x < out_width_; ++x) {
      const std::int32_t* w = &pair_weights_[static_cast<std::size_t>(x) * pairs];
      const std::int16_t* in = wide + 4 * static_cast<std::size_t>(taps.first[x]);
      __m128i sum = _mm_setzero_si128();
      for (int p = 0; p < pairs; ++p, in += 8) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 4));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), _mm_set1_epi32(w[p])));
      }
      sum = _mm_srai_epi32(_mm_add_epi32(sum, half), WEIGHT_BITS);
      const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum, sum), sum);
      const std::uint32_t rgbx = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
      out[3 * x] = static_cast<std::uint8_t>(rgbx);
      out[3 * x + 1] = static_cast<std::uint8_t>(rgbx >> 8);
      out[3 * x + 2] = static_cast<std::uint8_t>(rgbx >> 16);
    }
  }

  // The weights of taps 2p and 2p + 1 in one 32-bit lane pattern for _mm_madd_epi16; the wide
  // row has one zero pixel more than the image, read by the odd last pair at the right edge.
  void prepare_sse2() {
    if (!across_ || channels_ != 3) return;
    const Taps& taps = *across_;
    const int pairs = (taps.count + 1) / 2;
    pair_weights_.resize(static_cast<std::size_t>(pairs) * out_width_);
    for (int x = 0; x < out_width_; ++x) {
      const std::int16_t* w = &taps.weights[static_cast<std::size_t>(x) * taps.count];
      for (int p = 0; p < pairs; ++p) {
        const std::uint16_t lo = static_cast<std::uint16_t>(w[2 * p]);
        const std::uint16_t hi =
            2 * p + 1 < taps.count ? static_cast<std::uint16_t>(w[2 * p + 1]) : 0;
        pair_weights_[static_cast<std::size_t>(x) * pairs + p] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(hi) << 16 | lo);
      }
    }
    wide_row_.assign(4 * (static_cast<std::size_t>(in_width_) + 1), 0);
  }

  std::vector<std::int32_t> pair_weights_;
  mutable std::vector<std::int16_t> wide_row_;
#endif

  int in_width_, in_height_, channels_;
  int out_width_ = 0, out_height_ = 0;
  std::optional<Taps> across_, down_;
  std::vector<std::uint8_t> window_;      // the last down_->count input rows, by row % count
  std::vector<std::int32_t> sums_;        // one input row's worth of weighted sums
  std::vector<std::uint8_t> column_row_;  // one row reduced down, not yet across
  std::vector<std::uint8_t> pixels_;      // the result
  int received_ = 0;
  int produced_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Orientation and encoding

// EXIF orientation values 2 to 8; any other value leaves the pixels as they are.
Image turn_upright(Image image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const int w = image.width, h = image.height, c = image.channels;
  const bool swap = orientation >= 5;
  Image out{swap ? h : w, swap ? w : h, c, {}};
  out.pixels.resize(image.pixels.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;  // transpose
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;  // transverse
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(&out.pixels[(static_cast<std::size_t>(y) * out.width + x) * c],
                  &image.pixels[(static_cast<std::size_t>(sy) * w + sx) * c], c);
    }
  }
  return out;
}

// Reduced to MAX_SIDE, then turned: the pixels are the same up to rounding, and only the small
// result has to be held for the turn.
std::string jpeg_of(const std::uint8_t* pixels, int width, int height, int channels) {
  auto jpeg =
      write_jpeg(pixels, width, height, channels, static_cast<std::size_t>(width) * channels);
  if (!jpeg) throw Failure(KIND_ENCODE);
  return std::move(*jpeg);
}

std::string encode(Reducer& reducer, int orientation) {
  if (!reducer.complete()) throw Failure(KIND_DECODE);
  const Image image = turn_upright(reducer.finish(), orientation);
  return jpeg_of(image.pixels.data(), image.width, image.height, image.channels);
}

std::string encode_rgb_at(unsigned char* pixels, int width, int height, int max_side) {
  init_native();
  // A bitmap that fits (a rendered page) is encoded from where it lies, not copied first.
  if (std::max(width, height) <= max_side) return jpeg_of(pixels, width, height, 3);
  Reducer reducer(width, height, 3, max_side);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  for (int y = 0; y < height; ++y) reducer.add_row(pixels + y * row_bytes);
  return encode(reducer, 1);
}

std::string encode_rgb(unsigned char* pixels, int width, int height) {
  return encode_rgb_at(pixels, width, height, MAX_SIDE);
}

// ---------------------------------------------------------------------------------------------
// JPEG

struct Header {
  int width = 0;
  int height = 0;
  int channels = 0;  // of the decoded pixels: 1 or 3
  bool interlaced = false;
};

bool read_jpeg_header(const std::string& bytes, Header* header) {
  return read_jpeg(bytes, [header](jpeg_decompress_struct& info) {
    header->width = static_cast<int>(info.image_width);
    header->height = static_cast<int>(info.image_height);
    header->channels = info.num_components == 1 ? 1 : 3;
    return true;
  });
}

// CMYK as Adobe writes it (inverted) or plainly, to RGB without a colour profile.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, int width, bool inverted) {
  for (int x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const int k = inverted ? cmyk[3] : 255 - cmyk[3];
    for (int i = 0; i < 3; ++i) {
      const int c = inverted ? cmyk[i] : 255 - cmyk[i];
      rgb[i] = static_cast<std::uint8_t>((c * k + 127) / 255);
    }
  }
}

// `row` holds a row of the file's components (up to four per pixel), `rgb` a row of three.
// `shrink` (1, 2, 4 or 8) reduces while decoding.
bool decode_jpeg(const std::string& bytes, Reducer* reducer, std::uint8_t* row, std::uint8_t* rgb,
                 int shrink) {
  return read_jpeg(bytes, [=](jpeg_decompress_struct& info) {
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    if (cmyk)
      info.out_color_space = JCS_CMYK;
    else if (info.num_components == 1)
      info.out_color_space = JCS_GRAYSCALE;
    else
      info.out_color_space = JCS_RGB;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned>(shrink);
    jpeg_start_decompress(&info);
    if (static_cast<int>(info.output_width) != reducer->width() ||
        static_cast<int>(info.output_height) != reducer->height() ||
        (info.output_components == 1) != (reducer->channels() == 1))
      return false;
    while (info.output_scanline < info.output_height) {
      JSAMPROW target = row;
      jpeg_read_scanlines(&info, &target, 1);
      if (cmyk) {
        cmyk_to_rgb(row, rgb, reducer->width(), info.saw_Adobe_marker);
        reducer->add_row(rgb);
      } else {
        reducer->add_row(row);
      }
    }
    jpeg_finish_decompress(&info);
    return true;
  });
}

// ---------------------------------------------------------------------------------------------
// PNG

struct PngSource {
  const std::string* bytes;
  std::size_t at;
};

void png_read_from(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->bytes->size() - source->at) png_error(png, "truncated");
  std::memcpy(out, source->bytes->data() + source->at, length);
  source->at += length;
}

// Errors end in the jump to the setjmp of the reading function, without a line on stderr (the
// file passes on as it is); warnings are dropped.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// 8-bit grey without transparency stays grey; everything else becomes 8-bit RGB: palettes
// expanded, samples of 16 bits cut to their high byte, alpha dropped with the stored colours.
void png_transforms(png_structp png, png_infop info, bool grey) {
  const int type = png_get_color_type(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  if (!grey && (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA))
    png_set_gray_to_rgb(png);
}

bool png_stays_grey(png_structp png, png_infop info) {
  return png_get_color_type(png, info) == PNG_COLOR_TYPE_GRAY &&
         png_get_bit_depth(png, info) <= 8 && !png_get_valid(png, info, PNG_INFO_tRNS);
}

bool read_png_header(const std::string& bytes, Header* header) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  PngSource source{&bytes, 0};
  png_set_read_fn(png, &source, png_read_from);
  // The limit is ours (check_decoding_limit), applied to the size read here.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);
  header->width = static_cast<int>(png_get_image_width(png, info));
  header->height = static_cast<int>(png_get_image_height(png, info));
  header->channels = png_stays_grey(png, info) ? 1 : 3;
  header->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// An interlaced file is read whole into `whole` (width × height × channels bytes) first; any
// other row by row through `row`.
bool decode_png(const std::string& bytes, Reducer* reducer, std::uint8_t* row, std::uint8_t* whole,
                png_bytep* row_pointers) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  PngSource source{&bytes, 0};
  png_set_read_fn(png, &source, png_read_from);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);
  png_transforms(png, info, reducer->channels() == 1);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (static_cast<int>(png_get_image_width(png, info)) != reducer->width() ||
      static_cast<int>(png_get_image_height(png, info)) != reducer->height() ||
      static_cast<int>(png_get_channels(png, info)) != reducer->channels() ||
      png_get_bit_depth(png, info) != 8 || (passes > 1 && whole == nullptr)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (passes > 1) {
    png_read_image(png, row_pointers);
    for (int y = 0; y < reducer->height(); ++y) reducer->add_row(row_pointers[y]);
  } else {
    for (int y = 0; y < reducer->height(); ++y) {
      png_read_row(png, row, nullptr);
      reducer->add_row(row);
    }
  }
  // The rest of the file (its end chunk) is not needed.
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Direct path

enum class Raster { Jpeg, Png, Webp };

// From the content, as the vips backend's loaders recognise it.
std::optional<Raster> raster_of(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\xFF\xD8"sv)) return Raster::Jpeg;
  if (bytes.starts_with("\x89PNG\r\n\x1A\n"sv)) return Raster::Png;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP")
    return Raster::Webp;
  return std::nullopt;
}

int orientation_of(Raster raster, std::string_view bytes) {
  std::optional<std::string_view> block;
  switch (raster) {
    case Raster::Jpeg:
      block = jpeg_exif_block(bytes);
      break;
    case Raster::Png:
      block = png_exif_block(bytes);
      break;
    case Raster::Webp:
      block = webp_exif_block(bytes);
      break;
  }
  if (!block) return 1;
  return exif_orientation_of(*block).value_or(1);
}

Header read_header(Raster raster, const std::string& bytes) {
  Header header;
  bool ok = false;
  switch (raster) {
    case Raster::Jpeg:
      ok = read_jpeg_header(bytes, &header);
      break;
    case Raster::Png:
      ok = read_png_header(bytes, &header);
      break;
    case Raster::Webp: {
      WebPBitstreamFeatures features;
      ok = WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                           &features) == VP8_STATUS_OK &&
           !features.has_animation;
      header.width = features.width;
      header.height = features.height;
      header.channels = 3;
      break;
    }
  }
  if (!ok || header.width <= 0 || header.height <= 0) throw Failure(KIND_DECODE);
  return header;
}

void decode_into(Raster raster, const std::string& bytes, const Header& header, Reducer& reducer,
                 int shrink = 1) {
  const std::size_t row_bytes = static_cast<std::size_t>(header.width) * header.channels;
  bool ok = false;
  switch (raster) {
    case Raster::Jpeg: {
      std::vector<std::uint8_t> row(static_cast<std::size_t>(header.width) * 4);
      std::vector<std::uint8_t> rgb(static_cast<std::size_t>(header.width) * 3);
      ok = decode_jpeg(bytes, &reducer, row.data(), rgb.data(), shrink);
      break;
    }
    case Raster::Png: {
      std::vector<std::uint8_t> row(row_bytes);
      std::vector<std::uint8_t> whole;
      std::vector<png_bytep> pointers;
      if (header.interlaced) {
        whole.resize(row_bytes * header.height);
        for (int y = 0; y < header.height; ++y) pointers.push_back(&whole[y * row_bytes]);
      }
      ok = decode_png(bytes, &reducer, row.data(), header.interlaced ? whole.data() : nullptr,
                      pointers.data());
      break;
    }
    case Raster::Webp: {
      std::vector<std::uint8_t> whole(row_bytes * header.height);
      ok = WebPDecodeRGBInto(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                             whole.data(), whole.size(), static_cast<int>(row_bytes)) != nullptr;
      if (ok)
        for (int y = 0; y < header.height; ++y) reducer.add_row(&whole[y * row_bytes]);
      break;
    }
  }
  if (!ok) throw Failure(KIND_DECODE);
}

std::optional<std::string> convert_direct(const std::string& bytes) {
  init_native();
  const auto raster = raster_of(bytes);
  if (!raster) return std::nullopt;
  // libjpeg takes the size as an unsigned long, which has 32 bits on Windows.
  if (bytes.size() > std::numeric_limits<unsigned long>::max()) throw Failure(KIND_TOO_LARGE);
  const Header header = read_header(*raster, bytes);
  check_decoding_limit(header.width, header.height);
  const int orientation = orientation_of(*raster, bytes);
  // A small upright image in a format the model reads is never decoded at all.
  if (std::max(header.width, header.height) <= MAX_SIDE && orientation == 1) return std::nullopt;
  Reducer reducer(header.width, header.height, header.channels);
  decode_into(*raster, bytes, header, reducer);
  return encode(reducer, orientation);
}

std::string picture(const std::string& bytes, int max_side) {
  init_native();
  const auto raster = raster_of(bytes);
  if (!raster) throw Failure(KIND_DECODE);
  if (bytes.size() > std::numeric_limits<unsigned long>::max()) throw Failure(KIND_TOO_LARGE);
  const Header header = read_header(*raster, bytes);
  check_decoding_limit(header.width, header.height);
  const int orientation = orientation_of(*raster, bytes);
  // The window's picture is small: a large JPEG is decoded at the smallest of its reduced sizes
  // that is still no smaller than the picture, then resampled as any other.
  const int shrink =
      *raster == Raster::Jpeg ? jpeg_shrink(std::max(header.width, header.height), max_side) : 1;
  // Sized from the photo itself: the reduced decoding rounds its sides up.
  Reducer reducer((header.width + shrink - 1) / shrink, (header.height + shrink - 1) / shrink,
                  header.channels, fitted_size(header.width, header.height, max_side));
  decode_into(*raster, bytes, header, reducer, shrink);
  return encode(reducer, orientation);
}

}  // namespace

const Backend& native_backend() {
  static const Backend backend{"native", convert_direct, encode_rgb, encode_rgb_at, picture};
  return backend;
}

}  // namespace desktop_agent::imaging_detail
