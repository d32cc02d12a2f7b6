#include "desktop_agent/imaging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <vips/vips8>

#if ZENTADOK_HAVE_HEIF
#include <libheif/heif.h>
#endif
#if ZENTADOK_HAVE_POPPLER
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#endif

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"

namespace desktop_agent {
namespace {

using vips::VImage;

// ---------------------------------------------------------------------------------------------
// {kind} names. Every name that can appear in a message is chosen here; file-system failures
// take their names from base::file_error_kind.

constexpr std::string_view KIND_DECODE = "DecodeError";
constexpr std::string_view KIND_TOO_LARGE = "ImageTooLarge";
constexpr std::string_view KIND_ENCODE = "EncodeError";
constexpr std::string_view KIND_RENDER = "RenderError";
constexpr std::string_view KIND_PASSWORD = "PasswordProtected";
constexpr std::string_view KIND_FILE_TOO_LARGE = "FileTooLarge";
constexpr std::string_view KIND_UNSUPPORTED = "UnsupportedFeature";
constexpr std::string_view KIND_MEMORY = "MemoryError";

// A failure inside one step of preparation, carrying its {kind}.
class Failure : public std::runtime_error {
 public:
  explicit Failure(std::string_view kind) : std::runtime_error(std::string(kind)) {}
  std::string_view kind() const noexcept { return what(); }
};

std::string kind_of(const std::exception& e) {
  if (auto* failure = dynamic_cast<const Failure*>(&e)) return std::string(failure->kind());
  if (auto* system = dynamic_cast<const std::system_error*>(&e))
    return base::file_error_kind(system->code());
  if (dynamic_cast<const std::bad_alloc*>(&e)) return std::string(KIND_MEMORY);
  return base::type_name_of(e);
}

#if ZENTADOK_HAVE_HEIF
std::string_view heif_kind(const heif_error& error) {
  if (error.subcode == heif_suberror_Security_limit_exceeded) return KIND_TOO_LARGE;
  switch (error.code) {
    case heif_error_Memory_allocation_error:
      return KIND_MEMORY;
    case heif_error_Unsupported_feature:
      return KIND_UNSUPPORTED;
    default:
      return KIND_DECODE;
  }
}
#endif

// ---------------------------------------------------------------------------------------------
// Libraries

// Once per process, from whichever worker thread gets here first.
void init_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("zentadok")) throw std::runtime_error("libvips cannot start");
    // Decoded photos are tens of megabytes each: given back as soon as a document is done.
    platform::return_large_blocks_at_once();
    // Every document is decoded once: cached operations would only pin memory, and a cached
    // buffer load could be matched by a later buffer at the same address.
    vips_cache_set_max(0);
    // The decoders work serially; one thread for the decoder and two for resampling keep pace
    // with it, and more threads per pipeline only contend for the decoder (measured: a large
    // JPEG takes a third longer with 15 threads than with 3).
    if (std::getenv("VIPS_CONCURRENCY") == nullptr)
      vips_concurrency_set(std::min(vips_concurrency_get(), 3));
  });
}

#if ZENTADOK_HAVE_HEIF
void init_heif() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}
#endif

bool heic_supported() {
#if ZENTADOK_HAVE_HEIF
  init_heif();
  return heif_have_decoder_for_format(heif_compression_HEVC) != 0;
#else
  return false;
#endif
}

bool pdf_supported() {
#if ZENTADOK_HAVE_POPPLER
  return poppler::page_renderer::can_render();
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------------------------
// Small helpers

template <std::size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

void warn(const std::string& message) { base::log(message); }

// The decoding limit: refused above twice MAX_PIXELS, decoded with a warning above MAX_PIXELS.
void check_decoding_limit(std::int64_t width, std::int64_t height) {
  const std::int64_t pixels = width * height;
  if (pixels > 2 * MAX_PIXELS) throw Failure(KIND_TOO_LARGE);
  if (pixels > MAX_PIXELS)
    warn(fmt::format("Obrázek má {} × {} pixelů, víc než {}; čtu ho i tak.", width, height,
                     MAX_PIXELS));
}

// Independent of the thread's floating-point rounding mode.
double round_half_even(double x) {
  if (std::fabs(x - std::trunc(x)) == 0.5) return 2.0 * std::round(x / 2.0);
  return std::round(x);
}

// ---------------------------------------------------------------------------------------------
// Encoding, shared by all three paths

bool is_plain_rgb_or_grey(const VImage& image) {
  if (image.coding() != VIPS_CODING_NONE || image.format() != VIPS_FORMAT_UCHAR) return false;
  if (image.bands() == 1) return true;
  const auto space = image.interpretation();
  return image.bands() == 3 &&
         (space == VIPS_INTERPRETATION_sRGB || space == VIPS_INTERPRETATION_RGB ||
          space == VIPS_INTERPRETATION_MULTIBAND);
}

// Anything else becomes 8-bit RGB: alpha is dropped (the stored colours stay), palettes are
// already expanded by the loaders, other colour spaces go through libvips' own conversion.
VImage to_rgb_or_grey(VImage image) {
  if (is_plain_rgb_or_grey(image)) return image;
  if (image.coding() == VIPS_CODING_RAD) image = image.rad2float();
  if (image.has_alpha())
    image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
  if (vips_colourspace_issupported(image.get_image()))
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.format() != VIPS_FORMAT_UCHAR)
    image = image.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
  if (image.bands() < 3) {
    const VImage grey = image.extract_band(0);
    image = VImage::bandjoin({grey, grey, grey});
  } else if (image.bands() > 3) {
    image = image.extract_band(0, VImage::option()->set("n", 3));
  }
  return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage fit_to_max_side(const VImage& image, int max_side) {
  const int width = image.width();
  const int height = image.height();
  const int longer = std::max(width, height);
  if (longer <= max_side) return image;
  const double scale = static_cast<double>(max_side) / longer;
  const int new_width = std::max(1, static_cast<int>(round_half_even(width * scale)));
  const int new_height = std::max(1, static_cast<int>(round_half_even(height * scale)));
  // reduce (not resize): exact Lanczos over the whole support, no box pre-shrink.
  return image.reduce(static_cast<double>(width) / new_width,
                      static_cast<double>(height) / new_height,
                      VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
}

// EXIF orientation values 2 to 8; any other value leaves the pixels as they are.
VImage turn_upright(const VImage& image, int orientation) {
  switch (orientation) {
    case 2:
      return image.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3:
      return image.rot(VIPS_ANGLE_D180);
    case 4:
      return image.flip(VIPS_DIRECTION_VERTICAL);
    case 5:
      return image.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);  // transpose
    case 6:
      return image.rot(VIPS_ANGLE_D90);
    case 7:
      return image.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_VERTICAL);  // transverse
    case 8:
      return image.rot(VIPS_ANGLE_D270);
    default:
      return image;
  }
}

// Upright (by `orientation`), 8-bit RGB or grey, at most `max_side` on the longer side, baseline
// JPEG without metadata. The image is reduced before it is turned: the pixels are the same up
// to rounding, the loader can stream, and only the small result has to be held for the turn.
std::string encode_jpeg(VImage image, int orientation = 1, int max_side = MAX_SIDE) {
  try {
    image = fit_to_max_side(to_rgb_or_grey(image), max_side);
    if (orientation >= 3 && orientation <= 8) image = image.copy_memory();
    image = turn_upright(image, orientation);
    VipsBlob* blob = image.jpegsave_buffer(VImage::option()
                                               ->set("Q", JPEG_QUALITY)
                                               ->set("strip", true)
                                               ->set("interlace", false)
                                               ->set("optimize_coding", false)
                                               ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON));
    const std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> owned(
        blob, [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
    std::size_t length = 0;
    const void* bytes = vips_blob_get(blob, &length);
    return std::string(static_cast<const char*>(bytes), length);
  } catch (const vips::VError&) {
    vips_error_clear();
    throw Failure(KIND_ENCODE);
  }
}

#if ZENTADOK_HAVE_HEIF || ZENTADOK_HAVE_POPPLER
// The decoders' RGB bitmaps have padded rows; libvips wants them packed. Moving the rows
// together in place (each moves towards the start) saves a second copy of a large bitmap.
void pack_rows(unsigned char* pixels, std::size_t row_bytes, std::size_t stride, int height) {
  if (stride == row_bytes) return;
  for (int y = 1; y < height; ++y)
    std::memmove(pixels + y * row_bytes, pixels + y * stride, row_bytes);
}

// A view of packed 8-bit RGB pixels; they must outlive every use of the image.
VImage wrap_rgb(unsigned char* pixels, int width, int height) {
  return VImage::new_from_memory(pixels, static_cast<std::size_t>(width) * 3 * height, width,
                                 height, 3, VIPS_FORMAT_UCHAR);
}
#endif

// ---------------------------------------------------------------------------------------------
// Direct path: JPEG, PNG, WebP (and GIF or TIFF content under those names)

enum class Raster { Jpeg, Png, Webp, Gif, Tiff };

// Raster formats only: documents (PDF, SVG), HEIF with its own orientation rules and the
// ImageMagick catch-all are not decoded here; their bytes pass on unchanged.
std::optional<Raster> raster_of_loader(std::string_view loader) {
  if (loader == "VipsForeignLoadJpegBuffer") return Raster::Jpeg;
  if (loader == "VipsForeignLoadPngBuffer") return Raster::Png;
  if (loader == "VipsForeignLoadWebpBuffer") return Raster::Webp;
  if (loader == "VipsForeignLoadNsgifBuffer") return Raster::Gif;
  if (loader == "VipsForeignLoadTiffBuffer") return Raster::Tiff;
  return std::nullopt;
}

// The raw EXIF value: libvips' own "orientation" field folds unknown values into 1..8.
int exif_orientation(const VImage& image) {
  constexpr const char* RAW = "exif-ifd0-Orientation";
  if (image.get_typeof(RAW) != 0) return std::atoi(image.get_string(RAW));
  if (image.get_typeof(VIPS_META_ORIENTATION) != 0) return image.get_int(VIPS_META_ORIENTATION);
  return 1;
}

// Loads with the loader already found: new_from_buffer would ask every loader about the bytes
// a second time. The blob only borrows the bytes, which outlive the image.
VImage load_with(Raster raster, const std::string& bytes) {
  const std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
      vips_blob_new(nullptr, bytes.data(), bytes.size()),
      [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
  auto* options =
      VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
  switch (raster) {
    case Raster::Jpeg:
      return VImage::jpegload_buffer(blob.get(), options);
    case Raster::Png:
      return VImage::pngload_buffer(blob.get(), options);
    case Raster::Webp:
      return VImage::webpload_buffer(blob.get(), options);
    case Raster::Gif:
      return VImage::gifload_buffer(blob.get(), options);
    case Raster::Tiff:
      return VImage::tiffload_buffer(blob.get(), options);
  }
  throw Failure(KIND_DECODE);
}

// The new JPEG, or nothing when the file's own bytes are the answer.
std::optional<std::string> convert_direct(const std::string& bytes) {
  init_vips();
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  const auto raster = raster_of_loader(loader);
  if (!raster) return std::nullopt;

  // Only the header is read here; pixels are decoded while encoding, so a small upright
  // image in a format the model reads is never decoded at all.
  VImage image = load_with(*raster, bytes);
  check_decoding_limit(image.width(), image.height());
  const int orientation = exif_orientation(image);
  const bool model_format =
      *raster == Raster::Jpeg || *raster == Raster::Png || *raster == Raster::Webp;
  if (std::max(image.width(), image.height()) <= MAX_SIDE && orientation == 1 && model_format)
    return std::nullopt;
  return encode_jpeg(image, orientation);
}

// Never fails: whatever cannot be decoded goes to the model as it is.
Prepared direct_path(std::string bytes) {
  try {
    if (auto jpeg = convert_direct(bytes)) return Prepared{std::move(*jpeg), std::nullopt, true};
  } catch (const std::exception&) {
    vips_error_clear();
  }
  return Prepared{std::move(bytes), std::nullopt, false};
}

// ---------------------------------------------------------------------------------------------
// HEIC path

#if ZENTADOK_HAVE_HEIF
struct HeifFree {
  void operator()(heif_context* p) const { heif_context_free(p); }
  void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
  void operator()(heif_image* p) const { heif_image_release(p); }
};

void heif_check(const heif_error& error) {
  if (error.code != heif_error_Ok) throw Failure(heif_kind(error));
}

std::string convert_heic(const std::string& bytes, int max_side = MAX_SIDE) {
  init_vips();
  std::unique_ptr<heif_context, HeifFree> context(heif_context_alloc());
  if (!context) throw std::bad_alloc();
  heif_check(heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(),
                                                        nullptr));
  heif_image_handle* raw_handle = nullptr;
  heif_check(heif_context_get_primary_image_handle(context.get(), &raw_handle));
  std::unique_ptr<heif_image_handle, HeifFree> handle(raw_handle);
  check_decoding_limit(heif_image_handle_get_width(handle.get()),
                       heif_image_handle_get_height(handle.get()));

  // libheif applies the file's rotation and mirroring (irot, imir) while decoding. An EXIF
  // orientation inside a HEIC describes that same turn, so it is not applied on top.
  heif_image* raw_image = nullptr;
  heif_check(heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                               heif_chroma_interleaved_RGB, nullptr));
  std::unique_ptr<heif_image, HeifFree> image(raw_image);
  int stride = 0;
  uint8_t* pixels = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (pixels == nullptr || width <= 0 || height <= 0 || stride < width * 3)
    throw Failure(KIND_DECODE);
  pack_rows(pixels, static_cast<std::size_t>(width) * 3, static_cast<std::size_t>(stride), height);
  return encode_jpeg(wrap_rgb(pixels, width, height), 1, max_side);
}

Prepared heic_path(const std::string& bytes) {
  try {
    return Prepared{convert_heic(bytes), std::nullopt, true};
  } catch (const std::exception& e) {
    throw ImagingError(fmt::format("Soubor HEIC nelze přečíst ({}).", kind_of(e)));
  }
}
#endif

// ---------------------------------------------------------------------------------------------
// PDF path

#if ZENTADOK_HAVE_POPPLER
std::unique_ptr<poppler::document> open_pdf(const std::string& bytes) {
  auto fail = [](std::string_view kind) {
    return ImagingError(fmt::format("PDF nelze otevřít ({}).", kind));
  };
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw fail(KIND_FILE_TOO_LARGE);
  std::unique_ptr<poppler::document> document;
  try {
    document.reset(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  } catch (const std::exception& e) {
    throw fail(kind_of(e));
  }
  if (!document) throw fail(KIND_DECODE);
  if (document->is_locked()) throw fail(KIND_PASSWORD);
  return document;
}

// Scale so that the longer side becomes `max_side` pixels, within 0.5 to 3 pixels per point.
double pdf_scale(double width, double height, int max_side) {
  const double scale = std::min(3.0, max_side / std::max({width, height, 1.0}));
  return std::max(scale, 0.5);
}

// Pixels per point at which the page is drawn: the scale above, except that a page too large
// for `max_side` even at 0.5 is drawn at the size asked for rather than drawn large and
// reduced (a 10000-point page took a 25-megapixel bitmap for a 4-megapixel picture).
double drawing_scale(double width, double height, double scale, int max_side) {
  const double longer = std::max(width, height) * scale;
  return longer > max_side ? scale * max_side / longer : scale;
}

poppler::image render_band(const poppler::page& page, double dpi, int y, int width, int height) {
  poppler::page_renderer renderer;
  // Without anti-aliasing small print breaks up into stairs the model misreads.
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_rgb24);
  renderer.set_paper_color(0xffffffff);
  return renderer.render_page(&page, dpi, dpi, width < 0 ? -1 : 0, y, width, height);
}

// Drawing a page is single-threaded in the rasteriser and was most of a PDF's preparation. The
// page is drawn in horizontal bands at once, each from a document of its own (a document is not
// to be shared between threads); the bands' pixels are those of one whole drawing.
constexpr int PDF_BANDS = 3;
constexpr int MIN_BAND_ROWS = 300;

int band_count(int rows) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(std::min(cores, rows / MIN_BAND_ROWS), 1, PDF_BANDS);
}

// The bands of the page, top to bottom; empty when they do not add up to a `width` ×
// `rows` bitmap (the rasteriser rounded otherwise), and the page is then drawn whole.
std::vector<poppler::image> render_in_bands(const poppler::page& page, const std::string& bytes,
                                            int index, double dpi, int width, int rows) {
  const int bands = band_count(rows);
  std::vector<std::future<poppler::image>> others;
  for (int band = 1; band < bands; ++band) {
    const int top = rows * band / bands;
    const int height = rows * (band + 1) / bands - top;
    others.push_back(std::async(std::launch::async, [&bytes, index, dpi, top, width, height] {
      const std::unique_ptr<poppler::document> own(
          poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
      const std::unique_ptr<poppler::page> own_page(own ? own->create_page(index) : nullptr);
      if (!own_page) throw Failure(KIND_RENDER);
      return render_band(*own_page, dpi, top, width, height);
    }));
  }
  std::vector<poppler::image> result;
  result.push_back(render_band(page, dpi, 0, width, rows / bands));
  for (auto& other : others) result.push_back(other.get());
  int total = 0;
  for (const poppler::image& band : result) {
    if (!band.is_valid() || band.width() != width) return {};
    total += band.height();
  }
  if (total != rows) return {};
  return result;
}

// Page `index` (from 0), its longer side `max_side` pixels.
std::string render_page(const poppler::document& document, const std::string& bytes, int index = 0,
                        int max_side = MAX_SIDE) {
  init_vips();
  std::unique_ptr<poppler::page> page(document.create_page(index));
  if (!page) throw Failure(KIND_RENDER);
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  const double width = std::fabs(box.width());
  const double height = std::fabs(box.height());
  const double scale = pdf_scale(width, height, max_side);
  if (width * scale * height * scale > static_cast<double>(MAX_PIXELS))
    throw ImagingError("Strana PDF je příliš velká.");

  const double dpi = 72.0 * drawing_scale(width, height, scale, max_side);
  // The bitmap's size as the rasteriser rounds it, the page's rotation applied.
  const auto orientation = page->orientation();
  const bool turned =
      orientation == poppler::page::landscape || orientation == poppler::page::seascape;
  const int columns = static_cast<int>((turned ? height : width) * dpi / 72.0 + 0.5);
  const int rows = static_cast<int>((turned ? width : height) * dpi / 72.0 + 0.5);
  std::vector<poppler::image> bands;
  if (columns > 0 && rows > 0) bands = render_in_bands(*page, bytes, index, dpi, columns, rows);
  if (bands.empty()) bands.push_back(render_band(*page, dpi, -1, -1, -1));
  page.reset();

  if (bands.size() == 1) {
    poppler::image& bitmap = bands.front();
    if (!bitmap.is_valid() || bitmap.width() <= 0 || bitmap.height() <= 0)
      throw Failure(KIND_RENDER);
    auto* pixels = reinterpret_cast<unsigned char*>(bitmap.data());
    pack_rows(pixels, static_cast<std::size_t>(bitmap.width()) * 3,
              static_cast<std::size_t>(bitmap.bytes_per_row()), bitmap.height());
    return encode_jpeg(wrap_rgb(pixels, bitmap.width(), bitmap.height()), 1, max_side);
  }
  // One packed bitmap: the encoder reads it far faster than a join of the bands.
  const std::size_t row_bytes = static_cast<std::size_t>(columns) * 3;
  std::unique_ptr<unsigned char[]> pixels(new unsigned char[row_bytes * rows]);
  unsigned char* at = pixels.get();
  for (poppler::image& band : bands) {
    for (int y = 0; y < band.height(); ++y, at += row_bytes)
      std::memcpy(at, band.const_data() + static_cast<std::size_t>(y) * band.bytes_per_row(),
                  row_bytes);
    band = poppler::image();
  }
  return encode_jpeg(wrap_rgb(pixels.get(), columns, rows), 1, max_side);
}

Prepared pdf_path(const std::string& bytes) {
  const std::unique_ptr<poppler::document> document = open_pdf(bytes);
  try {
    const int pages = document->pages();
    if (pages <= 0) throw ImagingError("PDF nemá žádnou stranu.");
    if (pages > MAX_PDF_PAGES)
      throw ImagingError(fmt::format("PDF má příliš mnoho stran ({}).", pages));
    return Prepared{render_page(*document, bytes), pages, true};
  } catch (const ImagingError&) {
    throw;
  } catch (const std::exception& e) {
    throw ImagingError(fmt::format("PDF nelze vykreslit ({}).", kind_of(e)));
  }
}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------------

bool can_read(std::string_view ext) {
  const std::string e = base::text::lower(ext);
  if (member(DIRECT_EXT, e)) return true;
  if (member(HEIC_EXT, e)) return heic_supported();
  if (member(PDF_EXT, e)) return pdf_supported();
  return false;
}

namespace {

// The readable document's extension and bytes, or the ImagingError that says why not.
std::pair<std::string, std::string> read_document(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes) {
  std::string ext = extension_of(base::to_utf8(path.filename()));
  if (!can_read(ext))
    throw ImagingError(fmt::format("Typ {} se zatím nečte.", ext.empty() ? "bez přípony" : ext));
  try {
    return {std::move(ext), platform::read_file(path, max_bytes)};
  } catch (const base::FileTooLarge&) {
    throw ImagingError(
        fmt::format("Soubor je větší než povolený limit ({} MB).", max_bytes / (1024 * 1024)));
  } catch (const std::exception& e) {
    throw ImagingError(fmt::format("Soubor nelze přečíst ({}).", kind_of(e)));
  }
}

}  // namespace

Preview prepare_preview(const std::filesystem::path& path, int page, std::uint64_t max_bytes) {
  auto [ext, bytes] = read_document(path, max_bytes);
  if (page < 1) throw ImagingError("Taková strana v dokladu není.");
#if ZENTADOK_HAVE_POPPLER
  if (member(PDF_EXT, ext)) {
    const std::unique_ptr<poppler::document> document = open_pdf(bytes);
    const int pages = document->pages();
    if (page > pages) throw ImagingError("Taková strana v dokladu není.");
    try {
      return Preview{render_page(*document, bytes, page - 1, PREVIEW_SIDE), pages};
    } catch (const ImagingError&) {
      throw;
    } catch (const std::exception& e) {
      throw ImagingError(fmt::format("PDF nelze vykreslit ({}).", kind_of(e)));
    }
  }
#endif
  if (page != 1) throw ImagingError("Taková strana v dokladu není.");
#if ZENTADOK_HAVE_HEIF
  if (member(HEIC_EXT, ext)) {
    try {
      return Preview{convert_heic(bytes, PREVIEW_SIDE), 1};
    } catch (const std::exception& e) {
      throw ImagingError(fmt::format("Soubor HEIC nelze přečíst ({}).", kind_of(e)));
    }
  }
#endif
  try {
    init_vips();
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    const auto raster = loader ? raster_of_loader(loader) : std::nullopt;
    if (!raster) throw Failure(KIND_DECODE);
    VImage image = load_with(*raster, bytes);
    check_decoding_limit(image.width(), image.height());
    return Preview{encode_jpeg(image, exif_orientation(image), PREVIEW_SIDE), 1};
  } catch (const ImagingError&) {
    throw;
  } catch (const std::exception& e) {
    vips_error_clear();
    throw ImagingError(fmt::format("Obrázek nelze přečíst ({}).", kind_of(e)));
  }
}

Prepared prepare_for_model(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto [ext, bytes] = read_document(path, max_bytes);
  if (member(DIRECT_EXT, ext)) return direct_path(std::move(bytes));
#if ZENTADOK_HAVE_HEIF
  if (member(HEIC_EXT, ext)) return heic_path(bytes);
#endif
#if ZENTADOK_HAVE_POPPLER
  if (member(PDF_EXT, ext)) return pdf_path(bytes);
#endif
  // can_read admitted nothing else.
  throw ImagingError(fmt::format("Typ {} se zatím nečte.", ext));
}

}  // namespace desktop_agent
