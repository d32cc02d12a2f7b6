// The photo readers of the native imaging backend: the EXIF orientation of a JPEG, PNG or WebP
// and the whole direct path over damaged and hostile files, which must fail cleanly.
#include <cstdlib>
#include <string>

#include "desktop_agent/imaging_backend.hpp"
#include "desktop_agent/imaging_exif.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

// A block found must lie inside the file it was found in.
void check_within(std::string_view file, std::optional<std::string_view> block) {
  if (!block) return;
  if (block->data() < file.data() || block->data() + block->size() > file.data() + file.size())
    std::abort();
  (void)desktop_agent::imaging_detail::exif_orientation_of(*block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop_agent::imaging_detail;
  const auto file = fuzz::as_text(data, size);
  check_within(file, jpeg_exif_block(file));
  check_within(file, png_exif_block(file));
  check_within(file, webp_exif_block(file));
  (void)exif_orientation_of(file);
#if ZENTADOK_IMAGING_NATIVE
  try {
    (void)native_backend().convert_direct(std::string(file));
  } catch (const std::exception&) {
    // Any failure passes the file on as it is.
  }
#endif
  return 0;
}
