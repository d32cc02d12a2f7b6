/*
 * Builds test images and PDFs, byte by byte or through the image libraries, and reads encoded
 * images back for checks. make_raster and make_heic draw the same kind of picture, a grey ground
 * with a marked top-left corner, and hand it to an encoder; most PDF makers put a black square in
 * the same corner. red_corner and dark_corner find such a mark again, wherever a turn of the image
 * has put it, through decode and mean_colour. Noise runs from a fixed seed, so a textured picture
 * has the same pixels on each run. Failures of the encoders and decoders leave as
 * std::runtime_error.
 */
#include "tests/support/fixtures.hpp"

#include <fmt/format.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>

#if ZENTADOK_HAVE_HEIF
#include <libheif/heif.h>
#endif

// The x265 encoder behind libheif keeps a few allocations it never frees; they belong to the
// HEIC fixtures, not to the code under test.
extern "C" const char* __lsan_default_suppressions() { return "leak:x265::x265_malloc\n"; }

namespace test_support {
namespace {

// Interleaved 8-bit samples, rows packed.
struct Pixels {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<unsigned char> data;

  unsigned char* at(int x, int y) {
    // In a picture 10 wide with 3 bands, at(2, 1) is byte (1 × 10 + 2) × 3 = 36. The cast comes
    // first so that the product is not computed in int, and no bounds are checked.
    return &data[(static_cast<std::size_t>(y) * width + x) * bands];
  }
  const unsigned char* at(int x, int y) const {
    return &data[(static_cast<std::size_t>(y) * width + x) * bands];
  }
};

Pixels blank(int width, int height, int bands) {
  return Pixels{width, height, bands,
                std::vector<unsigned char>(static_cast<std::size_t>(width) * height * bands)};
}

// Clips at the right and bottom edges only, so x0 and y0 must not be negative; colour needs
// exactly one value per band, as a longer one would run into the next pixel.
void fill(Pixels& image, int x0, int y0, int w, int h, const std::vector<unsigned char>& colour) {
  for (int y = y0; y < std::min(image.height, y0 + h); ++y)
    for (int x = x0; x < std::min(image.width, x0 + w); ++x)
      std::copy(colour.begin(), colour.end(), image.at(x, y));
}

// Roughly normal noise, cheap enough for photo-sized fixtures in a Debug build: the sum of four
// uniform values has the bell's shape and a standard deviation of 1 after scaling.
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : random_(seed) {}
  double next() {
    double sum = 0;
    // minstd_rand yields 1 to 2147483646, so after taking off the minimum and dividing by the
    // count of values each term lies between 0 and just under 1.
    constexpr double RANGE = double(std::minstd_rand::max() - std::minstd_rand::min()) + 1;
    for (int i = 0; i < 4; ++i) sum += double(random_() - std::minstd_rand::min()) / RANGE;
    // Four uniform values have mean 2 and variance 4/12 = 1/3, hence the shift by 2 and the factor
    // √3. The result stays within ±2√3, about 3.46, so there are no far outliers.
    return (sum - 2.0) * std::sqrt(3.0);
  }

 private:
  std::minstd_rand random_;
};

// Random values on a grid of `cell` pixels, interpolated by a cubic (Catmull-Rom) to each
// pixel: smooth areas of about that size.
std::vector<double> smooth_layer(int width, int height, int cell, double sigma, Noise& noise) {
  // Four grid values are needed per pixel, from base to base + 3, and the margin of 4 makes room
  // for them: at width 801 and cell 200 the last pixel has base 4 and reads up to column 7, the
  // last of 8.
  const int grid_w = width / cell + 4;
  const int grid_h = height / cell + 4;
  std::vector<double> grid(static_cast<std::size_t>(grid_w) * grid_h);
  for (double& v : grid) v = noise.next() * sigma;
  struct Taps {
    int first;
    std::array<double, 4> weight;
  };
  auto taps = [cell](int i) {
    const double at = static_cast<double>(i) / cell;
    const int base = static_cast<int>(at);
    const double t = at - base;
    // The four weights sum to 1. At t = 0 they are 0, 1, 0, 0, so the pixel takes grid value first
    // + 1 unchanged; at t = 0.5 they are -0.0625, 0.5625, 0.5625, -0.0625, and the negative ends
    // let a value overshoot its neighbours a little.
    return Taps{base,
                {((-t + 2) * t - 1) * t / 2, ((3 * t - 5) * t * t + 2) / 2,
                 ((-3 * t + 4) * t + 1) * t / 2, (t - 1) * t * t / 2}};
  };
  // Rows of the grid first, then down each column.
  std::vector<double> rows(static_cast<std::size_t>(grid_h) * width);
  for (int x = 0; x < width; ++x) {
    const Taps t = taps(x);
    for (int g = 0; g < grid_h; ++g) {
      double v = 0;
      for (int k = 0; k < 4; ++k) v += t.weight[k] * grid[std::size_t(g) * grid_w + t.first + k];
      rows[std::size_t(g) * width + x] = v;
    }
  }
  std::vector<double> out(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const Taps t = taps(y);
    for (int x = 0; x < width; ++x) {
      double v = 0;
      for (int k = 0; k < 4; ++k) v += t.weight[k] * rows[std::size_t(t.first + k) * width + x];
      out[std::size_t(y) * width + x] = v;
    }
  }
  return out;
}

// Mid grey around 128 in smooth areas of a few hundred pixels, finer structure and a little
// sensor noise, so neighbouring pixels correlate as in a photo.
Pixels texture(int width, int height, int bands) {
  Pixels image = blank(width, height, bands);
  // One generator feeds all layers in turn, so the order of the calls below decides the pixels;
  // changing it changes the textured fixtures.
  Noise noise(20250117);
  for (int b = 0; b < bands; ++b) {
    const std::vector<double> coarse = smooth_layer(width, height, 200, 45.0, noise);
    const std::vector<double> fine = smooth_layer(width, height, 12, 18.0, noise);
    for (std::size_t i = 0; i < coarse.size(); ++i) {
      const double v = 128.0 + coarse[i] + fine[i] + 3.0 * noise.next();
      // The sum can leave 0 to 255, and a double outside the range of unsigned char must not be
      // converted, so it is clamped first.
      image.data[i * bands + b] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
    }
  }
  return image;
}

// Grey (flat or textured) with the red block, 1 or 3 bands of 8 bits.
Pixels picture(int width, int height, int colour_bands, bool textured = false) {
  const bool rgb = colour_bands == 3;
  Pixels image =
      textured ? texture(width, height, colour_bands) : blank(width, height, colour_bands);
  if (!textured) std::fill(image.data.begin(), image.data.end(), 128);
  // The mark is a tenth of each side but at least one pixel: 20 × 10 in a picture of 200 × 100, 1
  // × 1 in one of 5 × 5. The patch that corner_where samples, from 1 % to 4 % of each side, falls
  // inside it.
  fill(image, 0, 0, std::max(1, width / 10), std::max(1, height / 10),
       rgb ? std::vector<unsigned char>{255, 0, 0} : std::vector<unsigned char>{255});
  return image;
}

// An EXIF block ("Exif\0\0" and a little-endian TIFF structure) holding only the orientation
// tag, as image libraries write it.
std::string exif_with_orientation(int orientation) {
  // The length is given because the text holds zero bytes. Six bytes of prefix come first, then
  // the TIFF header with the directory at offset 8, then the directory's entry count of 1.
  std::string out("Exif\0\0II*\0\x08\0\0\0\x01\0", 16);
  // Tag 0x0112 low byte first, type 3 (a 16-bit number), count 1, then the value; orientation must
  // fit into one byte. The whole block is 16 + 12 + 4 = 32 bytes.
  const unsigned char entry[12] = {
      0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<unsigned char>(orientation), 0, 0, 0};
  out.append(reinterpret_cast<const char*>(entry), sizeof entry);
  out.append(4, '\0');  // no next IFD
  return out;
}

// A small RGB display profile in the ICC format (version 2: white point, primaries and tone
// curves of sRGB), enough for every reader to take it as a colour profile.
std::string srgb_profile() {
  std::string tags;
  struct Tag {
    const char* signature;
    std::string body;
  };
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // Fixed point with 16 fraction bits: 0.9642 × 65536 rounds to 63190, stored as 00 00 F6 D6.
  auto fixed = [&](double v) { return be(static_cast<std::uint32_t>(std::lround(v * 65536))); };
  auto xyz = [&](double x, double y, double z) {
    return "XYZ " + be(0) + fixed(x) + fixed(y) + fixed(z);
  };
  const std::string curve = "curv" + be(0) + be(1) + std::string("\x02\x33", 2);  // gamma 2.2
  const std::string name = "sRGB";
  const std::string desc = "desc" + be(0) + be(static_cast<std::uint32_t>(name.size() + 1)) + name +
                           std::string(1, '\0') + be(0) + be(0) + std::string(2, '\0') +
                           std::string(1, '\0') + std::string(67, '\0');
  const std::vector<Tag> list{{"desc", desc},
                              {"wtpt", xyz(0.9642, 1.0, 0.8249)},
                              {"rXYZ", xyz(0.4361, 0.2225, 0.0139)},
                              {"gXYZ", xyz(0.3851, 0.7169, 0.0971)},
                              {"bXYZ", xyz(0.1431, 0.0606, 0.7141)},
                              {"rTRC", curve},
                              {"gTRC", curve},
                              {"bTRC", curve},
                              {"cprt", "text" + be(0) + "none" + std::string(1, '\0')}};
  std::string table = be(static_cast<std::uint32_t>(list.size()));
  std::string bodies;
  // Offsets in the table count from the start of the profile: 128 bytes of header, 4 of count and
  // 12 for each entry, which is 240 for the nine tags.
  const std::size_t first = 128 + 4 + 12 * list.size();
  for (const Tag& tag : list) {
    while (bodies.size() % 4) bodies += '\0';
    // The size is the body's own, without padding. "desc" takes 95 bytes from 240 on, and one zero
    // byte then puts "wtpt" at 336, a multiple of 4.
    table += std::string(tag.signature, 4) + be(static_cast<std::uint32_t>(first + bodies.size())) +
             be(static_cast<std::uint32_t>(tag.body.size()));
    bodies += tag.body;
  }
  while (bodies.size() % 4) bodies += '\0';
  const std::size_t size = 128 + table.size() + bodies.size();
  // The fields are laid out by position: "acsp" has to land on byte 36 and the white point on byte
  // 68, so a field of another length would shift all that follow. The rest stays zero up to byte
  // 128.
  std::string header = be(static_cast<std::uint32_t>(size)) + "none" + be(0x02100000) + "mntr" +
                       "RGB " + "XYZ " + std::string(12, '\0') + "acsp" + std::string(4, '\0') +
                       be(0) + std::string(8, '\0') + std::string(8, '\0') + be(0) + fixed(0.9642) +
                       fixed(1.0) + fixed(0.8249) + "none";
  header.resize(128, '\0');
  return header + table + bodies;
}

}  // namespace

namespace {

// libjpeg reports errors through a callback that must not return.
struct JpegErrors {
  // Has to stay the first member: libjpeg hands back a pointer to manager, and jpeg_fail casts it
  // to the whole struct.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

std::string encode_jpeg(const Pixels& image, int quality, const std::string& exif,
                        const std::string& icc) {
  jpeg_compress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  // A null buffer with size 0 makes libjpeg allocate and grow the memory itself. The pointer and
  // the size are final after jpeg_finish_compress, and the memory is then this function's to free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // setjmp returns 0 now and non-zero when jpeg_fail jumps back, so it has to be called before the
  // library calls that can fail.
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    throw std::runtime_error("libjpeg cannot encode the fixture");
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = image.bands;
  info.in_color_space = image.bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Reads in_color_space and so must follow it; it also sets a default quality and sampling, so
  // the changes below must come after it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  // Chroma at full resolution from quality 90 on, as cameras and image libraries store it.
  if (image.bands == 3 && quality >= 90) {
    // The default is 2 × 2 for luma against 1 × 1 for chroma, which halves chroma on both axes. A
    // textured fixture, at quality 92, comes here; a flat one, at 75, keeps the default.
    info.comp_info[0].h_samp_factor = 1;
    info.comp_info[0].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  // Markers go between the start and the first scanline; libjpeg accepts them nowhere else.
  if (!exif.empty())
    jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned>(exif.size()));
  if (!icc.empty())
    jpeg_write_icc_profile(&info, reinterpret_cast<const JOCTET*>(icc.data()),
                           static_cast<unsigned>(icc.size()));
  const std::size_t stride = static_cast<std::size_t>(image.width) * image.bands;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.data.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

void append_png(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}

std::string encode_png(const Pixels& image, bool sixteen_bit, const std::string& exif,
                       const std::string& icc) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng cannot encode the fixture");
  }
  png_set_write_fn(png, &out, append_png, nullptr);
  // Indexed by bands - 1, so bands has to be 1 to 4.
  static constexpr int TYPES[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                  PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), sixteen_bit ? 16 : 8, TYPES[image.bands - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Profile and EXIF have to be set before png_write_info, which writes the chunks that precede
  // the pixels.
  if (!icc.empty())
    png_set_iCCP(png, info, "sRGB", PNG_COMPRESSION_TYPE_BASE,
                 reinterpret_cast<png_const_bytep>(icc.data()),
                 static_cast<png_uint_32>(icc.size()));
  if (!exif.empty()) {
    // The chunk holds the TIFF structure without the "Exif\0\0" of JPEG's segment.
    const std::string tiff = exif.substr(6);
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(tiff.size()),
                   reinterpret_cast<png_bytep>(const_cast<char*>(tiff.data())));
  }
  png_write_info(png, info);
  const std::size_t samples = static_cast<std::size_t>(image.width) * image.bands;
  std::vector<unsigned char> row(samples * (sixteen_bit ? 2 : 1));
  for (int y = 0; y < image.height; ++y) {
    const unsigned char* source = image.at(0, y);
    if (sixteen_bit) {
      // Each 8-bit value v as v × 257, big-endian: the same grey on the full 16-bit scale.
      for (std::size_t i = 0; i < samples; ++i) row[2 * i] = row[2 * i + 1] = source[i];
    } else {
      std::copy(source, source + samples, row.begin());
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string encode_webp(const Pixels& image, const std::string& exif) {
  Pixels rgb = image;
  if (image.bands < 3) {  // WebP stores colour only
    // 1 band becomes 3 and 2 become 4: grey is repeated in red, green and blue, and alpha moves to
    // the last place.
    rgb = blank(image.width, image.height, image.bands + 2);
    for (std::size_t i = 0; i < static_cast<std::size_t>(image.width) * image.height; ++i) {
      const unsigned char* from = &image.data[i * image.bands];
      unsigned char* to = &rgb.data[i * rgb.bands];
      to[0] = to[1] = to[2] = from[0];
      if (image.bands == 2) to[3] = from[1];
    }
  }
  std::uint8_t* encoded = nullptr;
  const std::size_t size =
      rgb.bands == 4
          ? WebPEncodeRGBA(rgb.data.data(), rgb.width, rgb.height, rgb.width * 4, 75, &encoded)
          : WebPEncodeRGB(rgb.data.data(), rgb.width, rgb.height, rgb.width * 3, 75, &encoded);
  if (size == 0) throw std::runtime_error("libwebp cannot encode the fixture");
  std::string out(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  if (exif.empty()) return out;
  // The EXIF chunk holds the TIFF structure; the mux writes the extended header that names it.
  const std::string tiff = exif.substr(6);
  // The mux does not copy this data (second argument 0), so out has to live until the assembly is
  // done; the chunk is copied (last argument 1).
  const WebPData whole{reinterpret_cast<const std::uint8_t*>(out.data()), out.size()};
  std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)> mux(WebPMuxCreate(&whole, 0), WebPMuxDelete);
  const WebPData chunk{reinterpret_cast<const std::uint8_t*>(tiff.data()), tiff.size()};
  WebPData assembled{};
  if (!mux || WebPMuxSetChunk(mux.get(), "EXIF", &chunk, 1) != WEBP_MUX_OK ||
      WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK)
    throw std::runtime_error("libwebp cannot add the EXIF block");
  std::string with_exif(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  return with_exif;
}

// GIF with a palette of the picture's own colours. The codes are written without compressing
// (a clear code before the table would grow past 9 bits), which every decoder reads.
std::string encode_gif(const Pixels& image) {
  std::vector<std::array<unsigned char, 3>> palette;
  std::vector<unsigned char> indices(static_cast<std::size_t>(image.width) * image.height);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const unsigned char* p = &image.data[i * image.bands];
    // Alpha is dropped here, so the green of transparent pixels becomes visible in a GIF.
    const std::array<unsigned char, 3> colour =
        image.bands >= 3 ? std::array<unsigned char, 3>{p[0], p[1], p[2]}
                         : std::array<unsigned char, 3>{p[0], p[0], p[0]};
    auto found = std::find(palette.begin(), palette.end(), colour);
    if (found == palette.end()) {
      // An index is one byte. The flat pictures need two or three colours and a grey texture at
      // most 256; a textured RGB picture soon passes the limit.
      if (palette.size() == 256) throw std::runtime_error("a GIF fixture has at most 256 colours");
      found = palette.insert(palette.end(), colour);
    }
    indices[i] = static_cast<unsigned char>(found - palette.begin());
  }
  palette.resize(256);
  auto word = [](int v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  };
  std::string out =
      "GIF89a" + word(image.width) + word(image.height) + "\xF7" + std::string(2, '\0');
  for (const auto& c : palette) out.append(reinterpret_cast<const char*>(c.data()), 3);
  out += "," + word(0) + word(0) + word(image.width) + word(image.height) + std::string(1, '\0');
  out += '\x08';  // 8-bit codes, written as 9 bits
  std::string codes;
  std::uint32_t bits = 0;
  int count = 0;
  // Codes are packed from the low bit up. After CLEAR (256) and index 0 the bytes are 00 and 01,
  // with 2 bits left over for the next code to join.
  auto put = [&](std::uint32_t code) {
    bits |= code << count;
    count += 9;
    while (count >= 8) {
      codes += static_cast<char>(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  };
  constexpr std::uint32_t CLEAR = 256, END = 257;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // A decoder adds one table entry for each code after the first behind a CLEAR. 250 codes add
    // 249 entries, 258 to 506, which stays below 512, where codes would become 10 bits wide.
    if (i % 250 == 0) put(CLEAR);
    put(indices[i]);
  }
  put(END);
  if (count > 0) codes += static_cast<char>(bits & 0xFF);
  // GIF data comes in blocks of at most 255 bytes, each after its length; the zero byte written
  // after the loop ends the sequence.
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, codes.size() - at);
    out += static_cast<char>(n);
    out += codes.substr(at, n);
  }
  out += std::string(1, '\0') + ";";
  return out;
}

// Baseline TIFF, uncompressed, one strip, little-endian.
std::string encode_tiff(const Pixels& image, bool sixteen_bit) {
  std::string out("II*\0", 4);
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const int sample_bytes = sixteen_bit ? 2 : 1;
  const std::uint32_t strip =
      static_cast<std::uint32_t>(image.width) * image.height * image.bands * sample_bytes;
  const bool alpha = image.bands == 2 || image.bands == 4;
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // Values that do not fit into an entry (bits per sample of several bands) follow the IFD.
  const std::uint32_t entries = alpha ? 11 : 10;
  const std::uint32_t ifd = 8;
  // The directory takes 2 bytes of count, 12 for each entry and 4 for the link to the next one. An
  // 8-bit RGB picture with 10 entries has extra = 8 + 2 + 120 + 4 = 134 and its pixels at 134 + 6
  // = 140.
  const std::uint32_t extra = ifd + 2 + 12 * entries + 4;
  const std::uint32_t pixels = extra + 2 * static_cast<std::uint32_t>(image.bands);
  const std::uint32_t bits = static_cast<std::uint32_t>(8 * sample_bytes);
  // TIFF wants the entries in ascending tag order; 338 is the highest and is therefore appended
  // last.
  std::vector<Entry> list{
      {256, 4, 1, static_cast<std::uint32_t>(image.width)},
      {257, 4, 1, static_cast<std::uint32_t>(image.height)},
      {258, 3, static_cast<std::uint32_t>(image.bands), image.bands == 1 ? bits : extra},
      {259, 3, 1, 1},
      {262, 3, 1, image.bands >= 3 ? 2u : 1u},
      {273, 4, 1, pixels},
      {277, 3, 1, static_cast<std::uint32_t>(image.bands)},
      {278, 4, 1, static_cast<std::uint32_t>(image.height)},
      {279, 4, 1, strip},
      {284, 3, 1, 1},
  };
  if (alpha) list.push_back({338, 3, 1, 2});  // unassociated alpha
  put(ifd, 4);
  put(entries, 2);
  for (const Entry& e : list) {
    put(e.tag, 2);
    put(e.type, 2);
    put(e.count, 4);
    put(e.value, e.type == 3 && e.count == 1 ? 2 : 4);
    if (e.type == 3 && e.count == 1) put(0, 2);
  }
  put(0, 4);
  for (int b = 0; b < image.bands; ++b) put(bits, 2);
  for (unsigned char v : image.data) put(sixteen_bit ? v * 257u : v, sample_bytes);
  return out;
}

}  // namespace

std::string make_raster(const RasterFixture& fixture) {
  const bool alpha = fixture.bands == 2 || fixture.bands == 4;
  const int colour_bands = fixture.bands >= 3 ? 3 : 1;
  const Pixels base = picture(fixture.width, fixture.height, colour_bands, fixture.textured);
  Pixels image = base;
  if (alpha) {
    // The right half is fully transparent and stores pure green (white where grey).
    image = blank(fixture.width, fixture.height, colour_bands + 1);
    // Width 5 gives half = 2, so columns 0 and 1 are opaque and 2 to 4 are clear; with a width of
    // 1 the whole picture is clear, the mark included.
    const int half = fixture.width / 2;
    for (int y = 0; y < fixture.height; ++y)
      for (int x = 0; x < fixture.width; ++x) {
        unsigned char* to = image.at(x, y);
        const bool clear = x >= half;
        // The hidden colour differs from the grey beside it, so a reader that drops alpha shows
        // green or white there.
        if (clear && colour_bands == 3) {
          to[0] = 0, to[1] = 255, to[2] = 0;
        } else if (clear) {
          to[0] = 255;
        } else {
          std::copy_n(base.at(x, y), colour_bands, to);
        }
        to[colour_bands] = clear ? 0 : 255;
      }
  }
  // EXIF goes to JPEG, PNG and WebP, the profile to JPEG and PNG, and sixteen_bit to PNG and TIFF.
  // Other formats ignore the option without an error.
  const std::string exif = fixture.orientation ? exif_with_orientation(*fixture.orientation) : "";
  const std::string icc = fixture.icc ? srgb_profile() : "";
  const std::string& suffix = fixture.suffix;
  if (suffix == ".jpg" || suffix == ".jpeg") {
    // Going back to base also drops the green half, so the JPEG shows the plain picture there.
    if (alpha) image = base;  // JPEG has no alpha
    // Photos come out of cameras at high quality.
    return encode_jpeg(image, fixture.textured ? 92 : 75, exif, icc);
  }
  if (suffix == ".png") return encode_png(image, fixture.sixteen_bit, exif, icc);
  if (suffix == ".webp") return encode_webp(image, exif);
  if (suffix == ".gif") return encode_gif(image);
  if (suffix == ".tif" || suffix == ".tiff") return encode_tiff(image, fixture.sixteen_bit);
  throw std::runtime_error("no fixture format " + suffix);
}

#if ZENTADOK_HAVE_HEIF
namespace {

struct HeifFree {
  void operator()(heif_context* p) const { heif_context_free(p); }
  void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
  void operator()(heif_image* p) const { heif_image_release(p); }
  void operator()(heif_encoder* p) const { heif_encoder_release(p); }
  void operator()(heif_encoding_options* p) const { heif_encoding_options_free(p); }
};

void heif_ok(const heif_error& error) {
  if (error.code != heif_error_Ok)
    throw std::runtime_error(std::string("libheif: ") + error.message);
}

heif_error append_heif(heif_context*, const void* data, size_t size, void* target) {
  static_cast<std::string*>(target)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

bool can_make_heic() {
  // Whether an HEVC encoder exists depends on the installed libheif and its plugins, so it is
  // asked at run time, after heif_init has loaded them.
  heif_init(nullptr);
  return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

std::string make_heic(int width, int height, int irot, std::optional<int> exif_orientation,
                      bool textured) {
  heif_init(nullptr);
  const Pixels source = picture(width, height, 3, textured);

  heif_image* raw_image = nullptr;
  heif_ok(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                            &raw_image));
  // Each raw pointer goes into its unique_ptr at once, so a throw from a later heif_ok still
  // releases it.
  std::unique_ptr<heif_image, HeifFree> image(raw_image);
  heif_ok(heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8));
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  // libheif may pad its rows, so stride can be larger than width × 3 and the picture is copied row
  // by row.
  for (int y = 0; y < height; ++y)
    std::memcpy(plane + std::size_t(y) * stride, source.at(0, y), std::size_t(width) * 3);

  std::unique_ptr<heif_context, HeifFree> context(heif_context_alloc());
  heif_encoder* raw_encoder = nullptr;
  heif_ok(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &raw_encoder));
  std::unique_ptr<heif_encoder, HeifFree> encoder(raw_encoder);
  // Camera-like quality for the textured benchmark photo, near-lossless for the flat test images.
  heif_ok(heif_encoder_set_lossy_quality(encoder.get(), textured ? 50 : 90));
  std::unique_ptr<heif_encoding_options, HeifFree> options(heif_encoding_options_alloc());
  // irot is passed on unchecked as a heif_orientation value. It goes into the container, while
  // exif_orientation below is separate metadata, so the two can disagree.
  options->image_orientation = static_cast<heif_orientation>(irot);
  heif_image_handle* raw_handle = nullptr;
  heif_ok(heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(),
                                    &raw_handle));
  std::unique_ptr<heif_image_handle, HeifFree> handle(raw_handle);
  // The metadata hangs on the encoded image's handle, so it can only be added after encoding, and
  // it must precede the write.
  if (exif_orientation) {
    const std::string exif = exif_with_orientation(*exif_orientation);
    heif_ok(heif_context_add_exif_metadata(context.get(), handle.get(), exif.data(),
                                           static_cast<int>(exif.size())));
  }

  std::string out;
  heif_writer writer{1, append_heif};
  heif_ok(heif_context_write(context.get(), &writer, &out));
  return out;
}
#else
bool can_make_heic() { return false; }
std::string make_heic(int, int, int, std::optional<int>, bool) {
  throw std::runtime_error("built without libheif");
}
#endif

std::string with_heic_size(std::string heic, int width, int height) {
  // Changes the first "ispe" box only; the coded pixels keep their size, so the file then claims a
  // size that they do not have.
  const auto at = heic.find("ispe");
  if (at == std::string::npos) throw std::runtime_error("no ispe box");
  auto put = [&](std::size_t offset, int value) {
    for (int i = 0; i < 4; ++i)
      heic[offset + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  };
  put(at + 8, width);  // after the type come version and flags (4 bytes)
  put(at + 12, height);
  return heic;
}

namespace {

// A PDF of numbered objects (object i + 1 is objects[i]) with a correct cross-reference table.
std::string write_pdf(const std::vector<std::string>& objects, const std::string& trailer) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry is exactly 20 bytes, the space before the line end included, because readers jump
  // to an entry by its number.
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  // /Root names object 1, so objects[0] has to be the catalog.
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R {}>>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, trailer, xref);
  return out;
}

std::string stream(const std::string& data) {
  // The length counts the data alone, so data should end in a line break that puts endstream on
  // its own line.
  return fmt::format("<< /Length {} >>\nstream\n{}endstream", data.size(), data);
}

// The black square over the top-left tenth of each side (PDF's y axis points up).
std::string square(PageSize page) {
  // On a page of 200 × 200 this is a square of 20 × 20 with its lower left corner at (0, 180).
  return fmt::format("0 g 0 {} {} {} re f\n", page.height * 0.9, page.width / 10, page.height / 10);
}

// Pages 3, 5, … with their content streams 4, 6, … under the catalog (1) and the page tree (2);
// `resources` is each page's resource dictionary, `extra` more objects from number
// 3 + 2 × pages on.
std::string paged_pdf(const std::vector<PageSize>& pages, const std::vector<std::string>& contents,
                      const std::string& resources = "<< >>",
                      const std::vector<std::string>& extra = {},
                      const std::string& page_extra = "", const std::string& trailer = "") {
  std::string kids;
  // Two pages are objects 3 and 5 with contents 4 and 6, and extra starts at 7. With one page
  // extra starts at 5, the number that make_document_pdf and make_encrypted_pdf write out.
  for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 3 + 2 * i);
  std::vector<std::string> objects{
      "<< /Type /Catalog /Pages 2 0 R >>",
      fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size())};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources {} /Contents {} 0 R {}>>",
        pages[i].width, pages[i].height, resources, 4 + 2 * i, page_extra));
    objects.push_back(stream(contents[i]));
  }
  objects.insert(objects.end(), extra.begin(), extra.end());
  return write_pdf(objects, trailer);
}

// A font of the document itself (Type 3: each glyph drawn by PDF operators), so that the page
// renders the same wherever it is opened, with no font files on the system. Each byte code from
// 33 on has a glyph of strokes and a dot picked by its bits, slanted like handwriting, which the
// rasteriser draws with anti-aliased edges as it does real type.
std::vector<std::string> glyph_font(int first_object, std::string& font) {
  constexpr int FIRST = 32, LAST = 255, WIDTH = 600;
  std::vector<std::string> objects;
  std::string procs, names, widths;
  for (int code = FIRST; code <= LAST; ++code) {
    // d1 gives the width and the box of the glyph and leaves its colour to the text that uses it.
    // 600 units under the 0.001 matrix are 0.6 of the font size, 5.4 points at size 9.
    std::string ops = fmt::format("{} 0 40 -40 {} 740 d1\n", WIDTH, WIDTH - 40);
    if (code > FIRST) {
      // The product wraps at 32 bits, which gives neighbouring codes unlike bits, while one code
      // has the same shape in each file.
      const unsigned bits = static_cast<unsigned>(code) * 2654435761u >> 7;
      ops += "60 w 1 J\n";
      static constexpr int STROKES[6][4] = {{100, 0, 160, 700},   {160, 700, 480, 700},
                                            {480, 700, 420, 0},   {420, 0, 100, 0},
                                            {130, 350, 450, 350}, {100, 0, 480, 700}};
      // Stroke 0 is drawn in any case, so that no code but 32 ends up blank.
      for (int s = 0; s < 6; ++s)
        if (bits & (1u << s) || s == 0)
          ops += fmt::format("{} {} m {} {} l S\n", STROKES[s][0], STROKES[s][1], STROKES[s][2],
                             STROKES[s][3]);
      if (bits & 64u) ops += "300 520 m 340 560 380 520 340 480 c 300 440 260 480 300 520 c f\n";
    }
    // With first_object 5 the 224 glyphs are objects 5 to 228, the glyph list is 229 and the font
    // 230, which goes back to the caller through font.
    const int object = first_object + static_cast<int>(objects.size());
    objects.push_back(stream(ops));
    procs += fmt::format("/g{} {} 0 R ", code, object);
    names += fmt::format("/g{} ", code);
    widths += fmt::format("{} ", WIDTH);
  }
  const int procs_object = first_object + static_cast<int>(objects.size());
  objects.push_back("<< " + procs + ">>");
  objects.push_back(fmt::format(
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 -50 {} 750] /FontMatrix [0.001 0 0 0.001 0 0] "
      "/CharProcs {} 0 R /Encoding << /Type /Encoding /Differences [{} {}] >> /FirstChar {} "
      "/LastChar {} /Widths [{}] /Resources << >> >>",
      WIDTH, procs_object, FIRST, names, FIRST, LAST, widths));
  font = fmt::format("{} 0 R", first_object + static_cast<int>(objects.size()) - 1);
  return objects;
}

// A PDF string of any bytes, as hexadecimal digits.
std::string hex_string(std::string_view text) {
  std::string out = "<";
  // The loop variable is unsigned, so bytes from 0x80 on do not turn negative. In UTF-8 an
  // accented Czech letter is two bytes and so shows as two glyphs of glyph_font.
  for (unsigned char c : text) out += fmt::format("{:02X}", c);
  return out + ">";
}

}  // namespace

std::string make_pdf(const std::vector<PageSize>& pages) {
  std::vector<std::string> contents;
  for (const PageSize& page : pages) contents.push_back(square(page));
  return paged_pdf(pages, contents);
}

std::string make_pdf(PageSize page, int count) {
  return make_pdf(std::vector<PageSize>(static_cast<std::size_t>(count), page));
}

std::string make_document_pdf(PageSize page) {
  // From the top, as the page is read: y is measured down from the top edge.
  auto down = [&](double y) { return page.height - y; };
  std::string ops = square(page);
  ops += fmt::format("BT /F1 18 Tf 72 {} Td {} Tj ET\n", down(120),
                     hex_string("Faktura – daňový doklad č. 2025-0117"));
  for (int line = 0; line < 60; ++line) {
    const std::string text =
        fmt::format("{:3}  Položka {:<28} {:>6} ks  {:>10},{:02} Kč  DPH 21 %  {:>10},{:02} Kč",
                    line + 1, "kancelářské potřeby a služby", line % 7 + 1, 1000 + line * 37,
                    line % 100, 1210 + line * 45, (line * 7) % 100);
    // Baselines run from 150 to 150 + 59 × 10.5 = 769.5 points below the top, so the page has to
    // be taller than that; A4 is 842 points high.
    ops +=
        fmt::format("BT /F1 9 Tf 72 {} Td {} Tj ET\n", down(150 + line * 10.5), hex_string(text));
  }
  ops += "0.5 w\n";
  for (int row = 0; row <= 60; row += 5)
    ops += fmt::format("66 {0} m {1} {0} l\n", down(141 + row * 10.5), page.width - 66);
  ops += "S\n";
  std::string font;
  const std::vector<std::string> objects = glyph_font(5, font);
  return paged_pdf({page}, {ops}, "<< /Font << /F1 " + font + " >> >>", objects);
}

std::string make_raw_pdf(PageSize page, int rotate, const std::string& content) {
  // An empty content gives the black square. rotate is written as given; PDF allows only multiples
  // of 90.
  return paged_pdf({page}, {content.empty() ? square(page) : content}, "<< >>", {},
                   fmt::format("/Rotate {} ", rotate));
}

std::string make_empty_pdf() {
  return write_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"},
                   "");
}

std::string make_encrypted_pdf() {
  const PageSize page{200, 200};
  // Standard security handler, revision 2. /O and /U fit no password, not even the empty one.
  const std::string o(64, 'A');
  const std::string u(64, '5');
  return paged_pdf({page}, {square(page)}, "<< >>",
                   {fmt::format("<< /Filter /Standard /V 1 /R 2 /O <{}> /U <{}> /P -44 >>", o, u)},
                   "",
                   "/Encrypt 5 0 R /ID [<00112233445566778899AABBCCDDEEFF> "
                   "<00112233445566778899AABBCCDDEEFF>] ");
}

JpegInfo inspect_jpeg(std::string_view data) {
  JpegInfo info;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  auto word = [&](std::size_t i) { return (byte(i) << 8) | byte(i + 1); };
  if (data.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return info;
  std::size_t pos = 2;
  while (pos + 4 <= data.size()) {
    if (byte(pos) != 0xFF) return info;
    const unsigned marker = byte(pos + 1);
    // The length counts its own two bytes, so the payload is length - 2 and the next marker
    // follows it.
    const std::size_t length = static_cast<std::size_t>(word(pos + 2));
    const std::size_t body = pos + 4;
    if (body + length - 2 > data.size()) return info;
    const std::string_view segment = data.substr(body, length - 2);
    if (marker == 0xE1 && segment.substr(0, 6) == std::string_view("Exif\0\0", 6)) info.exif = true;
    if (marker == 0xE2 && segment.substr(0, 12) == std::string_view("ICC_PROFILE\0", 12))
      info.icc = true;
    if (marker == 0xDB) {
      for (std::size_t i = 0; i < segment.size();) {
        // One segment may hold several tables, each led by a byte with the precision in the high
        // half and the table number in the low half. 0x00 is an 8-bit table 0 of 64 bytes, 0x10 a
        // 16-bit one of 128 bytes.
        const unsigned pq = static_cast<unsigned char>(segment[i]) >> 4;
        const unsigned tq = static_cast<unsigned char>(segment[i]) & 0x0F;
        const std::size_t size = pq ? 128 : 64;
        if (tq == 0 && i + 1 + size <= segment.size()) {
          std::array<int, 64> table{};
          for (std::size_t k = 0; k < 64; ++k)
            table[k] = pq ? (static_cast<unsigned char>(segment[i + 1 + 2 * k]) << 8) |
                                static_cast<unsigned char>(segment[i + 2 + 2 * k])
                          : static_cast<unsigned char>(segment[i + 1 + k]);
          // Kept in the zigzag order of the file, the order that ijg_luma_table returns too, so
          // the two compare directly.
          info.luma_table = table;
        }
        i += 1 + size;
      }
    }
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      info.baseline = marker == 0xC0;
      info.progressive = marker == 0xC2;
      info.height = word(body + 1);
      info.width = word(body + 3);
      info.components = byte(body + 5);
      info.luma_h = byte(body + 7) >> 4;
      info.luma_v = byte(body + 7) & 0x0F;
    }
    if (marker == 0xDA) {
      // Only here is valid set: the scan data starts, and it counts if a frame header with a width
      // came before. A file cut off earlier returns whatever was found until then.
      info.valid = info.width > 0;
      return info;
    }
    pos = body + length - 2;
  }
  return info;
}

std::array<int, 64> ijg_luma_table(int quality) {
  static constexpr int BASE[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                   58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                   22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                   77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                   103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
  static constexpr int ZIGZAG[64] = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  // Quality 75 gives scale 50 and a first entry of (16 × 50 + 50) / 100 = 8; 25 gives scale 200
  // and 32. quality has to be 1 to 100, since 0 would divide by zero.
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<int, 64> table{};
  // At quality 100 the scale is 0 and each entry would be 0, which JPEG forbids, hence the floor
  // of 1; 255 is the most that an 8-bit table holds.
  for (int k = 0; k < 64; ++k) table[k] = std::clamp((BASE[ZIGZAG[k]] * scale + 50) / 100, 1, 255);
  return table;
}

namespace {

// A decoded image: JPEG, PNG (8 bits per sample) or WebP.
Pixels decode(std::string_view data) {
  // The format is told by the first bytes, not by a name. Pixels come as stored: an EXIF
  // orientation is not applied.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jpeg_fail;
    if (setjmp(errors.jump)) {
      jpeg_destroy_decompress(&info);
      throw std::runtime_error("libjpeg cannot decode the image");
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    Pixels image = blank(static_cast<int>(info.output_width), static_cast<int>(info.output_height),
                         info.output_components);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = image.at(0, static_cast<int>(info.output_scanline));
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return image;
  }
  if (data.starts_with("\x89PNG")) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data.data(), data.size()))
      throw std::runtime_error("libpng cannot decode the image");
    // Dropping the other format flags makes libpng convert 16-bit and palette images on reading,
    // so the picture has 1 to 4 bands.
    png.format &= PNG_FORMAT_FLAG_COLOR | PNG_FORMAT_FLAG_ALPHA;  // 8 bits, no palette
    Pixels image = blank(static_cast<int>(png.width), static_cast<int>(png.height),
                         static_cast<int>(PNG_IMAGE_PIXEL_CHANNELS(png.format)));
    if (!png_image_finish_read(&png, nullptr, image.data.data(), 0, nullptr))
      throw std::runtime_error("libpng cannot decode the image");
    return image;
  }
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes, data.size(), &features) == VP8_STATUS_OK) {
    // WebP decodes to colour in any case, so a grey fixture comes back with 3 or 4 bands.
    Pixels image = blank(features.width, features.height, features.has_alpha ? 4 : 3);
    const int stride = image.width * image.bands;
    const bool ok = features.has_alpha ? WebPDecodeRGBAInto(bytes, data.size(), image.data.data(),
                                                            image.data.size(), stride) != nullptr
                                       : WebPDecodeRGBInto(bytes, data.size(), image.data.data(),
                                                           image.data.size(), stride) != nullptr;
    if (!ok) throw std::runtime_error("libwebp cannot decode the image");
    return image;
  }
  // GIF, TIFF and HEIC fixtures end here.
  throw std::runtime_error("not an image the fixtures decode");
}

}  // namespace

std::vector<double> mean_colour(std::string_view image, double x0, double y0, double x1,
                                double y1) {
  const Pixels decoded = decode(image);
  // The corners are fractions of the sides: 0.25 to 0.75 of 100 pixels is columns 25 to 74. The
  // limits keep at least one pixel inside the picture, even for x0 = 1, which gives column 99.
  const int left = std::clamp(static_cast<int>(x0 * decoded.width), 0, decoded.width - 1);
  const int top = std::clamp(static_cast<int>(y0 * decoded.height), 0, decoded.height - 1);
  const int width =
      std::min(std::max(1, static_cast<int>(x1 * decoded.width) - left), decoded.width - left);
  const int height =
      std::min(std::max(1, static_cast<int>(y1 * decoded.height) - top), decoded.height - top);
  std::vector<double> sums(static_cast<std::size_t>(decoded.bands));
  for (int y = top; y < top + height; ++y)
    for (int x = left; x < left + width; ++x)
      for (int b = 0; b < decoded.bands; ++b) sums[b] += decoded.at(x, y)[b];
  for (double& sum : sums) sum /= static_cast<double>(width) * height;
  return sums;
}

namespace {

template <typename Test>
std::string corner_where(std::string_view image, Test test) {
  struct Corner {
    const char* name;
    double x, y;
  };
  std::string found;
  int hits = 0;
  // Each patch is 3 % of the side and lies within the tenth that the marks cover. test runs on all
  // four, and each mean_colour call decodes the image anew.
  for (const Corner& c : {Corner{"TL", 0.01, 0.01}, Corner{"TR", 0.96, 0.01},
                          Corner{"BL", 0.01, 0.96}, Corner{"BR", 0.96, 0.96}}) {
    if (test(mean_colour(image, c.x, c.y, c.x + 0.03, c.y + 0.03))) {
      found = c.name;
      ++hits;
    }
  }
  // Two or more matching corners count as none: an all-red picture returns "".
  return hits == 1 ? found : "";
}

}  // namespace

std::string red_corner(std::string_view image) {
  return corner_where(image, [](const std::vector<double>& c) {
    // The limits leave room for lossy coding around pure red (255, 0, 0), while the grey ground at
    // 128 fails the first. Grey images with 1 or 2 bands match nowhere.
    return c.size() >= 3 && c[0] > 180 && c[1] < 80 && c[2] < 80;
  });
}

std::string dark_corner(std::string_view image) {
  return corner_where(image, [](const std::vector<double>& c) {
    double sum = 0;
    for (double v : c) sum += v;
    return sum / static_cast<double>(c.size()) < 60;
  });
}

Size image_size(std::string_view image) {
  const Pixels decoded = decode(image);
  return Size{decoded.width, decoded.height, decoded.bands};
}

std::string decoded_pixels(std::string_view image) {
  const Pixels decoded = decode(image);
  // The size is not part of the result, so two pictures of 2 × 1 and 1 × 2 pixels can give equal
  // strings.
  return std::string(decoded.data.begin(), decoded.data.end());
}

}  // namespace test_support
