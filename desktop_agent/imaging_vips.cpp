// The imaging backend on libvips: decoding of photos, EXIF orientation, Lanczos3 reduction and
// the JPEG encoder.
#include <vips/vips8>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "desktop_agent/imaging_backend.hpp"
#include "platform/memory.hpp"

namespace desktop_agent::imaging_detail {
namespace {

using vips::VImage;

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
  if (std::max(width, height) <= max_side) return image;
  const Dimensions fitted = fitted_size(width, height, max_side);
  // reduce (not resize): exact Lanczos over the whole support, no box pre-shrink.
  return image.reduce(static_cast<double>(width) / fitted.width,
                      static_cast<double>(height) / fitted.height,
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

// Upright (by `orientation`), 8-bit RGB or grey, at most MAX_SIDE on the longer side, baseline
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

// The pixels must outlive every use of the image.
std::string encode_rgb_at(unsigned char* pixels, int width, int height, int max_side) {
  init_vips();
  return encode_jpeg(VImage::new_from_memory(pixels, static_cast<std::size_t>(width) * 3 * height,
                                             width, height, 3, VIPS_FORMAT_UCHAR),
                     1, max_side);
}

std::string encode_rgb(unsigned char* pixels, int width, int height) {
  return encode_rgb_at(pixels, width, height, MAX_SIDE);
}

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
// A JPEG can be decoded at 1/2, 1/4 or 1/8 of its size (`shrink`), far faster than whole.
VImage load_with(Raster raster, const std::string& bytes, int shrink = 1) {
  const std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> blob(
      vips_blob_new(nullptr, bytes.data(), bytes.size()),
      [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
  auto* options =
      VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_ERROR);
  switch (raster) {
    case Raster::Jpeg:
      if (shrink > 1) options->set("shrink", shrink);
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

std::optional<std::string> convert_direct_or_throw(const std::string& bytes) {
  init_vips();
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) return std::nullopt;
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

// libvips keeps its error text per thread; what failed is not reported from here.
std::optional<std::string> convert_direct(const std::string& bytes) {
  try {
    auto jpeg = convert_direct_or_throw(bytes);
    vips_error_clear();
    return jpeg;
  } catch (...) {
    vips_error_clear();
    throw;
  }
}

std::string picture(const std::string& bytes, int max_side) {
  try {
    init_vips();
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    const auto raster = loader ? raster_of_loader(loader) : std::nullopt;
    if (!raster) throw Failure(KIND_DECODE);
    VImage image = load_with(*raster, bytes);
    check_decoding_limit(image.width(), image.height());
    // The window's picture is small: a large JPEG is decoded at the smallest of its reduced
    // sizes that is still no smaller than the picture, then resampled as any other.
    const int shrink = *raster == Raster::Jpeg
                           ? jpeg_shrink(std::max(image.width(), image.height()), max_side)
                           : 1;
    if (shrink > 1) {
      // Sized from the photo itself, not from the reduced decoding's rounded sides.
      const Dimensions size = fitted_size(image.width(), image.height(), max_side);
      VImage reduced = load_with(*raster, bytes, shrink);
      if (reduced.width() >= size.width && reduced.height() >= size.height)
        image =
            reduced.reduce(static_cast<double>(reduced.width()) / size.width,
                           static_cast<double>(reduced.height()) / size.height,
                           VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
    }
    auto jpeg = encode_jpeg(image, exif_orientation(image), max_side);
    vips_error_clear();
    return jpeg;
  } catch (const vips::VError&) {
    vips_error_clear();
    throw Failure(KIND_DECODE);
  } catch (...) {
    vips_error_clear();
    throw;
  }
}

}  // namespace

const Backend& vips_backend() {
  static const Backend backend{"vips", convert_direct, encode_rgb, encode_rgb_at, picture};
  return backend;
}

}  // namespace desktop_agent::imaging_detail
