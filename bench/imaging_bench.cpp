// Image preparation on the documents a pass meets most: a large phone photo that must be turned,
// a small upright photo that passes through, a transparent PNG, a one-page A4 PDF and a HEIC.
// Set ZENTADOK_BENCH_FIXTURES to a folder to keep the fixture files there, so that
// bench/imaging_reference.py can time the same files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include "desktop_agent/imaging.hpp"
#include "desktop_agent/imaging_backend.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::RasterFixture;

class Fixtures {
 public:
  Fixtures() {
    if (const char* keep = std::getenv("ZENTADOK_BENCH_FIXTURES"); keep && *keep) {
      dir_ = keep;
      std::filesystem::create_directories(dir_);
    } else {
      temp_ = std::make_unique<test_support::TempDir>();
      dir_ = temp_->path();
    }
    put("photo_4000x3000_o6.jpg", [] {
      return test_support::make_raster(RasterFixture(4000, 3000).oriented(6).photo_like());
    });
    put("photo_1500x1000.jpg",
        [] { return test_support::make_raster(RasterFixture(1500, 1000).photo_like()); });
    put("overlay_3000x2000_rgba.png", [] {
      return test_support::make_raster(
          RasterFixture(3000, 2000).as(".png").with_bands(4).photo_like());
    });
    put("invoice_a4.pdf", [] { return test_support::make_document_pdf({595.28, 841.89}); });
    if (desktop_agent::can_read(".heic"))
      put("photo_4032x3024.heic",
          [] { return test_support::make_heic(4032, 3024, 1, std::nullopt, true); });
  }
  std::filesystem::path path(const char* name) const { return dir_ / name; }

 private:
  template <typename Make>
  void put(const char* name, Make make) {
    if (!std::filesystem::exists(dir_ / name)) test_support::write_text(dir_ / name, make());
  }

  std::unique_ptr<test_support::TempDir> temp_;
  std::filesystem::path dir_;
};

const Fixtures& fixtures() {
  static const Fixtures instance;
  return instance;
}

void prepare_by(benchmark::State& state, const char* name,
                const desktop_agent::imaging_detail::Backend& backend) {
  const auto path = fixtures().path(name);
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("capability missing");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const desktop_agent::Prepared prepared = desktop_agent::imaging_detail::prepare_with(
        backend, path, std::numeric_limits<std::uint64_t>::max());
    bytes = prepared.data.size();
    benchmark::DoNotOptimize(prepared.data.data());
  }
  state.counters["out_kB"] = static_cast<double>(bytes) / 1000.0;
}

// With the backend the build chose for the program.
void prepare(benchmark::State& state, const char* name) {
  prepare_by(state, name, desktop_agent::imaging_detail::selected_backend());
}

#if ZENTADOK_IMAGING_NATIVE && ZENTADOK_IMAGING_VIPS
// The other backend on the same files, for the comparison.
void prepare_other(benchmark::State& state, const char* name) {
  const auto& selected = desktop_agent::imaging_detail::selected_backend();
  const auto& native = desktop_agent::imaging_detail::native_backend();
  prepare_by(state, name,
             &selected == &native ? desktop_agent::imaging_detail::vips_backend() : native);
}
#endif

// What the passthrough costs beyond this is the work of preparation itself. Reads the way
// prepare_for_model does: one buffer of the file's size, filled by read(2).
void read_only(benchmark::State& state, const char* name) {
  const auto path = fixtures().path(name);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t used = 0;
    while (used < data.size()) {
      const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(data.data());
  }
}

#define ZK_IMAGING_BENCH(func, label, file) \
  BENCHMARK_CAPTURE(func, label, file)      \
      ->Unit(benchmark::kMillisecond)       \
      ->UseRealTime()                       \
      ->Repetitions(10)                     \
      ->ReportAggregatesOnly(true)

ZK_IMAGING_BENCH(prepare, jpeg_4000x3000_orientation6, "photo_4000x3000_o6.jpg");
ZK_IMAGING_BENCH(prepare, jpeg_1500x1000_passthrough, "photo_1500x1000.jpg");
ZK_IMAGING_BENCH(read_only, jpeg_1500x1000_read_file, "photo_1500x1000.jpg");
ZK_IMAGING_BENCH(prepare, png_3000x2000_rgba, "overlay_3000x2000_rgba.png");
ZK_IMAGING_BENCH(prepare, pdf_a4_one_page, "invoice_a4.pdf");
ZK_IMAGING_BENCH(prepare, heic_4032x3024, "photo_4032x3024.heic");
#if ZENTADOK_IMAGING_NATIVE && ZENTADOK_IMAGING_VIPS
ZK_IMAGING_BENCH(prepare_other, jpeg_4000x3000_orientation6, "photo_4000x3000_o6.jpg");
ZK_IMAGING_BENCH(prepare_other, jpeg_1500x1000_passthrough, "photo_1500x1000.jpg");
ZK_IMAGING_BENCH(prepare_other, png_3000x2000_rgba, "overlay_3000x2000_rgba.png");
ZK_IMAGING_BENCH(prepare_other, pdf_a4_one_page, "invoice_a4.pdf");
ZK_IMAGING_BENCH(prepare_other, heic_4032x3024, "photo_4032x3024.heic");
#endif

}  // namespace
