// The window's picture of a document: a 12-megapixel phone photo (turned by its EXIF tag) and an
// A4 PDF page made the first time, through each imaging backend, and shown again from the
// documents' preview cache. The photo lies in an agent folder among 500 other documents.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <limits>

#include "base/paths.hpp"
#include "desktop_agent/documents.hpp"
#include "desktop_agent/imaging.hpp"
#include "desktop_agent/imaging_backend.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace fs = std::filesystem;

namespace {

constexpr const char* PHOTO = "IMG_4000x3000_o6.jpg";
constexpr const char* PAGE = "faktura_a4.pdf";

// The folder, the settings and the agent must agree: the files lie in base_folder /
// target_local_folder, and the agent's id together with a file name gives the document id that
// cached() asks for.
struct Folder {
  test_support::TempDir dir;
  AppConfig cfg;
  AgentDefinition agent;

  Folder() {
    cfg.base_folder = base::to_utf8(dir.path());
    agent.id = "paragon";
    agent.name = "Paragony";
    agent.target_local_folder = "paragon";
    agent.system_prompt = "Čti.";
    agent.extraction_schema = {{"amount", "number", "", false}};
    const fs::path folder = dir.path() / agent.target_local_folder;
    fs::create_directories(folder);
    // Stored as 4000x3000 with orientation 6, a quarter turn, so an upright picture of it is
    // 3000x4000.
    test_support::write_text(folder / PHOTO,
                             test_support::make_raster(
                                 test_support::RasterFixture(4000, 3000).oriented(6).photo_like()));
    test_support::write_text(folder / PAGE, test_support::make_document_pdf({595.28, 841.89}));
    // One byte each and no real image: they only fill the folder, which then holds 502 documents.
    for (int i = 0; i < 500; ++i)
      test_support::write_text(folder / fmt::format("{:04}_doklad.jpg", i), "x");
  }
  fs::path path(const char* name) const { return dir.path() / agent.target_local_folder / name; }
};

// Made on the first call and shared by the benchmarks of this file. Both callers reach it before
// their timed loop, so writing the fixtures is not measured.
Folder& folder() {
  static Folder f;
  return f;
}

void cold(benchmark::State& state, const char* name, const imaging_detail::Backend& (*backend)()) {
  const fs::path path = folder().path(name);
  if (!can_read(extension_of(name))) {
    state.SkipWithError("capability missing");
    return;
  }
  std::size_t bytes = 0;
  // Each round calls the backend directly, not through Documents, so its preview cache cannot
  // answer. The size limit is the largest 64-bit value, so it turns no file away.
  for (auto _ : state) {
    const Preview preview =
        imaging_detail::preview_with(backend(), path, 1, std::numeric_limits<std::uint64_t>::max());
    bytes = preview.jpeg.size();
    benchmark::DoNotOptimize(preview.jpeg.data());
  }
  state.counters["out_kB"] = static_cast<double>(bytes) / 1000.0;
}

void cached(benchmark::State& state, const char* name) {
  Documents::Collaborators c;
  c.load_agents = [] { return std::vector<AgentDefinition>{folder().agent}; };
  c.failures = FailureLog(folder().dir.path() / "failures.json");
  const Documents documents(std::move(c));
  const std::string id = document_id(folder().agent.id, name);
  // Fills the cache before timing starts; otherwise the first round would also measure making the
  // picture. Documents is built anew on each call of this function, so each repetition needs this
  // too.
  documents.preview(folder().cfg, id, 1);
  for (auto _ : state) {
    const Preview preview = documents.preview(folder().cfg, id, 1);
    benchmark::DoNotOptimize(preview.jpeg.data());
  }
}

// Variadic because cold takes a file and a backend, cached only a file.
#define ZK_PREVIEW_BENCH(func, label, ...)    \
  BENCHMARK_CAPTURE(func, label, __VA_ARGS__) \
      ->Unit(benchmark::kMillisecond)         \
      ->UseRealTime()                         \
      ->Repetitions(10)                       \
      ->ReportAggregatesOnly(true)

#if ZENTADOK_IMAGING_VIPS
// The backend is passed as a function and called only when the benchmark runs, not at
// registration.
ZK_PREVIEW_BENCH(cold, photo_12mp_vips, PHOTO, imaging_detail::vips_backend);
ZK_PREVIEW_BENCH(cold, pdf_a4_vips, PAGE, imaging_detail::vips_backend);
#endif
#if ZENTADOK_IMAGING_NATIVE
ZK_PREVIEW_BENCH(cold, photo_12mp_native, PHOTO, imaging_detail::native_backend);
ZK_PREVIEW_BENCH(cold, pdf_a4_native, PAGE, imaging_detail::native_backend);
#endif
ZK_PREVIEW_BENCH(cached, photo_12mp, PHOTO);

}  // namespace
