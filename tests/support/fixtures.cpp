#include "tests/support/fixtures.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vips/vips8>

#if ZENTADOK_HAVE_HEIF
#include <libheif/heif.h>
#endif

// The x265 encoder behind libheif keeps a few allocations it never frees; they belong to the
// HEIC fixtures, not to the code under test. So does fontconfig, which cairo asks for the fonts
// of the PDF fixtures with text: its caches live as long as the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:x265::x265_malloc\nleak:libfontconfig.so\n";
}

namespace test_support {
namespace {

using vips::VImage;

void init_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("zentadok-tests")) throw std::runtime_error("libvips cannot start");
  });
}

VImage solid(int width, int height, std::vector<double> colour) {
  return VImage::black(width, height, VImage::option()->set("bands", int(colour.size())))
      .cast(VIPS_FORMAT_UCHAR)
      .new_from_image(colour);
}

// Mid grey around 128 with a little blur, so neighbouring pixels correlate as in a photo.
VImage texture(int width, int height, int bands) {
  // Smooth areas of a few hundred pixels, finer structure, and a little sensor noise.
  auto layer = [&](int cell, double sigma) {
    const VImage coarse =
        VImage::gaussnoise(std::max(2, width / cell + 2), std::max(2, height / cell + 2),
                           VImage::option()->set("sigma", sigma)->set("mean", 0.0));
    return coarse.resize(cell, VImage::option()->set("kernel", VIPS_KERNEL_CUBIC))
        .crop(0, 0, width, height);
  };
  std::vector<VImage> planes;
  for (int b = 0; b < bands; ++b)
    planes.push_back(
        layer(200, 45.0) + layer(12, 18.0) +
        VImage::gaussnoise(width, height, VImage::option()->set("sigma", 3.0)->set("mean", 128.0)));
  return VImage::bandjoin(planes).cast(VIPS_FORMAT_UCHAR);
}

// Grey (flat or textured) with the red block, 1 or 3 bands of 8 bits.
VImage picture(int width, int height, int colour_bands, bool textured = false) {
  const int block_w = std::max(1, width / 10);
  const int block_h = std::max(1, height / 10);
  const bool rgb = colour_bands == 3;
  const VImage ground =
      textured
          ? texture(width, height, colour_bands)
          : solid(width, height, rgb ? std::vector<double>{128, 128, 128} : std::vector{128.0});
  VImage image = ground.insert(
      solid(block_w, block_h, rgb ? std::vector<double>{255, 0, 0} : std::vector{255.0}), 0, 0);
  return image.copy(VImage::option()->set(
      "interpretation", rgb ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

std::string to_buffer(const VImage& image, const std::string& suffix) {
  void* buffer = nullptr;
  std::size_t length = 0;
  image.write_to_buffer(suffix.c_str(), &buffer, &length);
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

VImage load(std::string_view data) {
  init_vips();
  return VImage::new_from_buffer(data.data(), data.size(), "");
}

}  // namespace

std::string make_raster(const RasterFixture& fixture) {
  init_vips();
  const bool alpha = fixture.bands == 2 || fixture.bands == 4;
  const int colour_bands = fixture.bands >= 3 ? 3 : 1;
  VImage image = picture(fixture.width, fixture.height, colour_bands, fixture.textured);
  if (alpha) {
    const int half = fixture.width / 2;
    const int rest = fixture.width - half;
    if (rest > 0) {
      image = image.insert(
          solid(rest, fixture.height,
                colour_bands == 3 ? std::vector<double>{0, 255, 0} : std::vector{255.0}),
          half, 0);
      const VImage opacity = solid(fixture.width, fixture.height, {255})
                                 .insert(solid(rest, fixture.height, {0}), half, 0);
      image = image.bandjoin(opacity);
    }
  }
  if (fixture.sixteen_bit) {
    image = (image.cast(VIPS_FORMAT_USHORT) * 257)
                .cast(VIPS_FORMAT_USHORT)
                .copy(VImage::option()->set("interpretation", colour_bands == 3
                                                                  ? VIPS_INTERPRETATION_RGB16
                                                                  : VIPS_INTERPRETATION_GREY16));
  } else {
    image = image.copy(VImage::option()->set(
        "interpretation", colour_bands == 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
  }
  if (fixture.icc)
    image = image.icc_transform("srgb", VImage::option()->set("input_profile", "srgb"));
  if (fixture.orientation) image.set(VIPS_META_ORIENTATION, *fixture.orientation);
  // Photos come out of cameras at high quality.
  return to_buffer(image,
                   fixture.textured && fixture.suffix == ".jpg" ? ".jpg[Q=92]" : fixture.suffix);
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

// An EXIF block with only the orientation tag, as libvips writes it into a JPEG.
std::string exif_with_orientation(int orientation) {
  VImage tiny = picture(8, 8, 3);
  tiny.set(VIPS_META_ORIENTATION, orientation);
  const VImage back = load(to_buffer(tiny, ".jpg"));
  std::size_t length = 0;
  const void* blob = back.get_blob(VIPS_META_EXIF_NAME, &length);
  return std::string(static_cast<const char*>(blob), length);
}

}  // namespace

std::string make_heic(int width, int height, int irot, std::optional<int> exif_orientation,
                      bool textured) {
  init_vips();
  heif_init(nullptr);
  const VImage source = picture(width, height, 3, textured).copy_memory();
  const auto* pixels = static_cast<const unsigned char*>(source.data());

  heif_image* raw_image = nullptr;
  heif_ok(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                            &raw_image));
  std::unique_ptr<heif_image, HeifFree> image(raw_image);
  heif_ok(heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8));
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y)
    std::memcpy(plane + std::size_t(y) * stride, pixels + std::size_t(y) * width * 3,
                std::size_t(width) * 3);

  std::unique_ptr<heif_context, HeifFree> context(heif_context_alloc());
  heif_encoder* raw_encoder = nullptr;
  heif_ok(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &raw_encoder));
  std::unique_ptr<heif_encoder, HeifFree> encoder(raw_encoder);
  // Camera-like quality for the textured benchmark photo, near-lossless for the flat test images.
  heif_ok(heif_encoder_set_lossy_quality(encoder.get(), textured ? 50 : 90));
  std::unique_ptr<heif_encoding_options, HeifFree> options(heif_encoding_options_alloc());
  options->image_orientation = static_cast<heif_orientation>(irot);
  heif_image_handle* raw_handle = nullptr;
  heif_ok(heif_context_encode_image(context.get(), image.get(), encoder.get(), options.get(),
                                    &raw_handle));
  std::unique_ptr<heif_image_handle, HeifFree> handle(raw_handle);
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
std::string make_heic(int, int, int, std::optional<int>, bool) {
  throw std::runtime_error("built without libheif");
}
#endif

std::string with_heic_size(std::string heic, int width, int height) {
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

cairo_status_t append_pdf(void* target, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(target)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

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
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R {}>>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, trailer, xref);
  return out;
}

std::string square_page(PageSize page, const std::string& extra) {
  return fmt::format(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << >> /Contents 4 0 R {}>>",
      page.width, page.height, extra);
}

// The operators, or the black square over the top-left tenth when there are none.
std::string content_stream(PageSize page, std::string ops) {
  if (ops.empty())
    ops =
        fmt::format("0 g 0 {} {} {} re f\n", page.height * 0.9, page.width / 10, page.height / 10);
  return fmt::format("<< /Length {} >>\nstream\n{}endstream", ops.size(), ops);
}

}  // namespace

std::string make_pdf(const std::vector<PageSize>& pages) {
  std::string out;
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(append_pdf, &out, pages.at(0).width, pages.at(0).height);
  cairo_t* cr = cairo_create(surface);
  for (const PageSize& page : pages) {
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, 0, 0, page.width / 10, page.height / 10);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
  return out;
}

std::string make_pdf(PageSize page, int count) {
  return make_pdf(std::vector<PageSize>(static_cast<std::size_t>(count), page));
}

std::string make_document_pdf(PageSize page) {
  std::string out;
  cairo_surface_t* surface =
      cairo_pdf_surface_create_for_stream(append_pdf, &out, page.width, page.height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, 0, 0, page.width / 10, page.height / 10);
  cairo_fill(cr);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 18);
  cairo_move_to(cr, 72, 120);
  cairo_show_text(cr, "Faktura – daňový doklad č. 2025-0117");
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 9);
  for (int line = 0; line < 60; ++line) {
    cairo_move_to(cr, 72, 150 + line * 10.5);
    const std::string text =
        fmt::format("{:3}  Položka {:<28} {:>6} ks  {:>10},{:02} Kč  DPH 21 %  {:>10},{:02} Kč",
                    line + 1, "kancelářské potřeby a služby", line % 7 + 1, 1000 + line * 37,
                    line % 100, 1210 + line * 45, (line * 7) % 100);
    cairo_show_text(cr, text.c_str());
  }
  cairo_set_line_width(cr, 0.5);
  for (int row = 0; row <= 60; row += 5) {
    cairo_move_to(cr, 66, 141 + row * 10.5);
    cairo_line_to(cr, page.width - 66, 141 + row * 10.5);
  }
  cairo_stroke(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

std::string make_raw_pdf(PageSize page, int rotate, const std::string& content) {
  return write_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       square_page(page, fmt::format("/Rotate {} ", rotate)), content_stream(page, content)},
      "");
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
  return write_pdf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       square_page(page, ""), content_stream(page, ""),
       fmt::format("<< /Filter /Standard /V 1 /R 2 /O <{}> /U <{}> /P -44 >>", o, u)},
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
    const std::size_t length = static_cast<std::size_t>(word(pos + 2));
    const std::size_t body = pos + 4;
    if (body + length - 2 > data.size()) return info;
    const std::string_view segment = data.substr(body, length - 2);
    if (marker == 0xE1 && segment.substr(0, 6) == std::string_view("Exif\0\0", 6)) info.exif = true;
    if (marker == 0xE2 && segment.substr(0, 12) == std::string_view("ICC_PROFILE\0", 12))
      info.icc = true;
    if (marker == 0xDB) {
      for (std::size_t i = 0; i < segment.size();) {
        const unsigned pq = static_cast<unsigned char>(segment[i]) >> 4;
        const unsigned tq = static_cast<unsigned char>(segment[i]) & 0x0F;
        const std::size_t size = pq ? 128 : 64;
        if (tq == 0 && i + 1 + size <= segment.size()) {
          std::array<int, 64> table{};
          for (std::size_t k = 0; k < 64; ++k)
            table[k] = pq ? (static_cast<unsigned char>(segment[i + 1 + 2 * k]) << 8) |
                                static_cast<unsigned char>(segment[i + 2 + 2 * k])
                          : static_cast<unsigned char>(segment[i + 1 + k]);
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
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<int, 64> table{};
  for (int k = 0; k < 64; ++k) table[k] = std::clamp((BASE[ZIGZAG[k]] * scale + 50) / 100, 1, 255);
  return table;
}

std::vector<double> mean_colour(std::string_view image, double x0, double y0, double x1,
                                double y1) {
  const VImage decoded = load(image);
  const int left = static_cast<int>(x0 * decoded.width());
  const int top = static_cast<int>(y0 * decoded.height());
  const int width = std::max(1, static_cast<int>(x1 * decoded.width()) - left);
  const int height = std::max(1, static_cast<int>(y1 * decoded.height()) - top);
  const VImage region = decoded.crop(left, top, width, height);
  std::vector<double> out;
  for (int b = 0; b < region.bands(); ++b) out.push_back(region.extract_band(b).avg());
  return out;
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
  for (const Corner& c : {Corner{"TL", 0.01, 0.01}, Corner{"TR", 0.96, 0.01},
                          Corner{"BL", 0.01, 0.96}, Corner{"BR", 0.96, 0.96}}) {
    if (test(mean_colour(image, c.x, c.y, c.x + 0.03, c.y + 0.03))) {
      found = c.name;
      ++hits;
    }
  }
  return hits == 1 ? found : "";
}

}  // namespace

std::string red_corner(std::string_view image) {
  return corner_where(image, [](const std::vector<double>& c) {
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
  const VImage decoded = load(image);
  return Size{decoded.width(), decoded.height(), decoded.bands()};
}

std::string decoded_pixels(std::string_view image) {
  const VImage decoded = load(image);
  std::size_t size = 0;
  void* memory = decoded.write_to_memory(&size);
  std::string pixels(static_cast<const char*>(memory), size);
  g_free(memory);
  return pixels;
}

}  // namespace test_support
