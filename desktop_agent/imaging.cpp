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
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if ZENTADOK_HAVE_HEIF
#include <libheif/heif.h>
#endif
#if ZENTADOK_HAVE_POPPLER
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#endif

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "desktop_agent/imaging_backend.hpp"
#if ZENTADOK_HAVE_POPPLER
#include "desktop_agent/jpeg_codec.hpp"
#endif
#include "desktop_agent/jpeg_strips.hpp"
#include "platform/files.hpp"

namespace desktop_agent {
namespace imaging_detail {
namespace {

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

// Independent of the thread's floating-point rounding mode.
double round_half_even(double x) {
  if (std::fabs(x - std::trunc(x)) == 0.5) return 2.0 * std::round(x / 2.0);
  return std::round(x);
}

}  // namespace

void check_decoding_limit(std::int64_t width, std::int64_t height) {
  const std::int64_t pixels = width * height;
  if (pixels > 2 * MAX_PIXELS) throw Failure(KIND_TOO_LARGE);
  if (pixels > MAX_PIXELS)
    warn(fmt::format("Obrázek má {} × {} pixelů, víc než {}; čtu ho i tak.", width, height,
                     MAX_PIXELS));
}

Dimensions fitted_size(int width, int height, int max_side) {
  const int longer = std::max(width, height);
  if (longer <= max_side) return {width, height};
  const double scale = static_cast<double>(max_side) / longer;
  return {std::max(1, static_cast<int>(round_half_even(width * scale))),
          std::max(1, static_cast<int>(round_half_even(height * scale)))};
}

int jpeg_shrink(int longer, int max_side) {
  // Decoders round the reduced sides up or down: either way the longer one stays max_side.
  for (int shrink : {8, 4, 2})
    if (longer / shrink >= max_side) return shrink;
  return 1;
}

namespace {

#if ZENTADOK_HAVE_HEIF || ZENTADOK_HAVE_POPPLER
// The decoders' RGB bitmaps have padded rows; the backends want them packed. Moving the rows
// together in place (each moves towards the start) saves a second copy of a large bitmap.
void pack_rows(unsigned char* pixels, std::size_t row_bytes, std::size_t stride, int height) {
  if (stride == row_bytes) return;
  for (int y = 1; y < height; ++y)
    std::memmove(pixels + y * row_bytes, pixels + y * stride, row_bytes);
}
#endif

// ---------------------------------------------------------------------------------------------
// Direct path: whatever the backend decodes

// Never fails: whatever cannot be decoded goes to the model as it is.
Prepared direct_path(const Backend& backend, std::string bytes) {
  try {
    if (auto jpeg = backend.convert_direct(bytes))
      return Prepared{std::move(*jpeg), std::nullopt, true};
  } catch (const std::exception&) {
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

std::string convert_heic(const Backend& backend, const std::string& bytes,
                         int max_side = MAX_SIDE) {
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
  return backend.encode_rgb_at(pixels, width, height, max_side);
}

Prepared heic_path(const Backend& backend, const std::string& bytes) {
  try {
    return Prepared{convert_heic(backend, bytes), std::nullopt, true};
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

// Scale so that the longer side becomes MAX_SIDE pixels, within 0.5 to 3 pixels per point.
double pdf_scale(double width, double height, int max_side) {
  const double scale = std::min(3.0, max_side / std::max({width, height, 1.0}));
  return std::max(scale, 0.5);
}

// Pixels per point at which the page is drawn: the scale above, except that a page too large
// for MAX_SIDE even at 0.5 is drawn at the size the model gets rather than drawn large and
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

// Drawing a page is single-threaded in the rasteriser, and drawing and encoding were most of a
// PDF's preparation. The page is drawn and encoded in horizontal strips at once, each strip from
// a document of its own (a document is not to be shared between threads), and the strips'
// JPEGs are joined into one whose pixels are those of the whole drawing encoded whole.
constexpr int PDF_STRIPS = 4;
constexpr int MIN_STRIP_ROWS = 300;
// The JPEG encoder's MCU height at 4:2:0: every strip but the last is a whole number of them.
constexpr int MCU_ROWS = 16;

int strip_count(int rows) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(std::min(cores, rows / MIN_STRIP_ROWS), 1, PDF_STRIPS);
}

// A drawing that needs no reduction is encoded by libjpeg straight from the rasteriser's rows:
// through the backend it was packed and handed over first (for libvips into a pipeline of its
// own), about 9 ms of processor time per A4 page. The pixels are the same either way.
std::string page_jpeg(const poppler::image& bitmap) {
  auto jpeg = write_jpeg(reinterpret_cast<const std::uint8_t*>(bitmap.const_data()), bitmap.width(),
                         bitmap.height(), 3, static_cast<std::size_t>(bitmap.bytes_per_row()));
  if (!jpeg) throw Failure(KIND_ENCODE);
  return std::move(*jpeg);
}

// `rows` rows of the page from `top` as a JPEG; nothing when the rasteriser rounded the page
// to another size than `width` columns.
std::optional<std::string> strip_jpeg(const poppler::page& page, double dpi, int top, int width,
                                      int rows) {
  const poppler::image band = render_band(page, dpi, top, width, rows);
  if (!band.is_valid() || band.width() != width || band.height() != rows) return std::nullopt;
  return page_jpeg(band);
}

// The page of `width` × `rows` pixels drawn and encoded in strips; nothing when it is too small
// to be worth splitting or the strips do not add up to that size.
std::optional<std::string> render_in_strips(const poppler::page& page, const std::string& bytes,
                                            int index, double dpi, int width, int rows) {
  const int wanted = strip_count(rows);
  if (wanted < 2) return std::nullopt;
  const int strip_rows = ((rows + wanted - 1) / wanted + MCU_ROWS - 1) / MCU_ROWS * MCU_ROWS;
  const int strips = (rows + strip_rows - 1) / strip_rows;
  std::vector<std::future<std::optional<std::string>>> others;
  for (int strip = 1; strip < strips; ++strip) {
    const int top = strip * strip_rows;
    const int height = std::min(strip_rows, rows - top);
    others.push_back(std::async(std::launch::async, [&bytes, index, dpi, top, width, height] {
      const std::unique_ptr<poppler::document> own(
          poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
      const std::unique_ptr<poppler::page> own_page(own ? own->create_page(index) : nullptr);
      if (!own_page) throw Failure(KIND_RENDER);
      return strip_jpeg(*own_page, dpi, top, width, height);
    }));
  }
  std::vector<std::string> jpegs;
  auto first = strip_jpeg(page, dpi, 0, width, std::min(strip_rows, rows));
  bool complete = first.has_value();
  if (first) jpegs.push_back(std::move(*first));
  for (auto& other : others) {
    auto jpeg = other.get();
    complete = complete && jpeg.has_value();
    if (complete) jpegs.push_back(std::move(*jpeg));
  }
  if (!complete) return std::nullopt;
  return join_jpeg_strips(jpegs);
}

// Page `index` (from 0) with its longer side `max_side` pixels.
std::string render_page(const Backend& backend, const poppler::document& document,
                        const std::string& bytes, int index = 0, int max_side = MAX_SIDE) {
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
  // Strips are encoded as they are: a bitmap the encoder would still reduce is drawn whole.
  if (columns > 0 && rows > 0 && std::max(columns, rows) <= max_side) {
    if (auto jpeg = render_in_strips(*page, bytes, index, dpi, columns, rows))
      return std::move(*jpeg);
  }
  poppler::image bitmap = render_band(*page, dpi, -1, -1, -1);
  page.reset();
  if (!bitmap.is_valid() || bitmap.width() <= 0 || bitmap.height() <= 0) throw Failure(KIND_RENDER);
  if (std::max(bitmap.width(), bitmap.height()) <= max_side) return page_jpeg(bitmap);
  auto* pixels = reinterpret_cast<unsigned char*>(bitmap.data());
  pack_rows(pixels, static_cast<std::size_t>(bitmap.width()) * 3,
            static_cast<std::size_t>(bitmap.bytes_per_row()), bitmap.height());
  return backend.encode_rgb_at(pixels, bitmap.width(), bitmap.height(), max_side);
}

Prepared pdf_path(const Backend& backend, const std::string& bytes) {
  const std::unique_ptr<poppler::document> document = open_pdf(bytes);
  try {
    const int pages = document->pages();
    if (pages <= 0) throw ImagingError("PDF nemá žádnou stranu.");
    if (pages > MAX_PDF_PAGES)
      throw ImagingError(fmt::format("PDF má příliš mnoho stran ({}).", pages));
    return Prepared{render_page(backend, *document, bytes), pages, true};
  } catch (const ImagingError&) {
    throw;
  } catch (const std::exception& e) {
    throw ImagingError(fmt::format("PDF nelze vykreslit ({}).", kind_of(e)));
  }
}
#endif

}  // namespace

const Backend& selected_backend() {
#if ZENTADOK_IMAGING_SELECTED_NATIVE
  return native_backend();
#else
  return vips_backend();
#endif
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

Preview preview_with(const Backend& backend, const std::filesystem::path& path, int page,
                     std::uint64_t max_bytes) {
  auto [ext, bytes] = read_document(path, max_bytes);
  if (page < 1) throw ImagingError("Taková strana v dokladu není.");
#if ZENTADOK_HAVE_POPPLER
  if (member(PDF_EXT, ext)) {
    const std::unique_ptr<poppler::document> document = open_pdf(bytes);
    const int pages = document->pages();
    if (page > pages) throw ImagingError("Taková strana v dokladu není.");
    try {
      return Preview{render_page(backend, *document, bytes, page - 1, PREVIEW_SIDE), pages};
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
      return Preview{convert_heic(backend, bytes, PREVIEW_SIDE), 1};
    } catch (const std::exception& e) {
      throw ImagingError(fmt::format("Soubor HEIC nelze přečíst ({}).", kind_of(e)));
    }
  }
#endif
  try {
    return Preview{backend.picture(bytes, PREVIEW_SIDE), 1};
  } catch (const std::exception& e) {
    throw ImagingError(fmt::format("Obrázek nelze přečíst ({}).", kind_of(e)));
  }
}

Prepared prepare_with(const Backend& backend, const std::filesystem::path& path,
                      std::uint64_t max_bytes) {
  auto [ext, bytes] = read_document(path, max_bytes);
  // Hashed here, where the bytes are read anyway.
  std::string sha256 = base::crypto::sha256_hex(bytes);
  const std::uint64_t size = bytes.size();
  auto identified = [&](Prepared prepared) {
    prepared.sha256 = std::move(sha256);
    prepared.size = size;
    return prepared;
  };

  if (member(DIRECT_EXT, ext)) return identified(direct_path(backend, std::move(bytes)));
#if ZENTADOK_HAVE_HEIF
  if (member(HEIC_EXT, ext)) return identified(heic_path(backend, bytes));
#endif
#if ZENTADOK_HAVE_POPPLER
  if (member(PDF_EXT, ext)) return identified(pdf_path(backend, bytes));
#endif
  // can_read admitted nothing else.
  throw ImagingError(fmt::format("Typ {} se zatím nečte.", ext));
}

}  // namespace imaging_detail

// ---------------------------------------------------------------------------------------------

bool can_read(std::string_view ext) {
  using namespace imaging_detail;
  const std::string e = base::text::lower(ext);
  if (member(DIRECT_EXT, e)) return true;
  if (member(HEIC_EXT, e)) return heic_supported();
  if (member(PDF_EXT, e)) return pdf_supported();
  return false;
}

Prepared prepare_for_model(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return imaging_detail::prepare_with(imaging_detail::selected_backend(), path, max_bytes);
}

Preview prepare_preview(const std::filesystem::path& path, int page, std::uint64_t max_bytes) {
  return imaging_detail::preview_with(imaging_detail::selected_backend(), path, page, max_bytes);
}

}  // namespace desktop_agent
