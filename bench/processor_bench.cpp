// Listing pending documents against a bare directory listing of the same folder: 100 000
// documents, half of them with a sidecar; the counts of the status with and without a change.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "desktop_agent/processor.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

const std::filesystem::path& big_folder() {
  static test_support::TempDir dir;
  static bool made = [] {
    for (int i = 0; i < 100000; ++i) {
      auto name = "doc_" + std::to_string(i) + ".jpg";
      int fd = ::open((dir.path() / name).c_str(), O_CREAT | O_WRONLY, 0644);
      ::close(fd);
      if (i % 2 == 0) {
        fd = ::open((dir.path() / (name + ".zentadok.json")).c_str(), O_CREAT | O_WRONLY, 0644);
        ::close(fd);
      }
    }
    return true;
  }();
  (void)made;
  return dir.path();
}

void BM_BareListing(benchmark::State& state) {
  const auto& folder = big_folder();
  for (auto _ : state) {
    DIR* d = ::opendir(folder.c_str());
    std::size_t n = 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareListing)->Unit(benchmark::kMillisecond);

void BM_FindPendingImages(benchmark::State& state) {
  const auto& folder = big_folder();
  for (auto _ : state) {
    auto pending = desktop_agent::find_pending_images(folder);
    if (pending.size() != 50000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(pending);
  }
}
BENCHMARK(BM_FindPendingImages)->Unit(benchmark::kMillisecond);

void BM_CountPendingImages(benchmark::State& state) {
  const auto& folder = big_folder();
  for (auto _ : state) {
    auto n = desktop_agent::count_pending_images(folder);
    if (n != 50000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CountPendingImages)->Unit(benchmark::kMillisecond);

// Pending and unsupported from one scan, as the agent rows of the status ask for them.
void BM_CountDocuments(benchmark::State& state) {
  const auto& folder = big_folder();
  for (auto _ : state) {
    auto counts = desktop_agent::count_documents(folder);
    if (counts.pending != 50000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_CountDocuments)->Unit(benchmark::kMillisecond);

// The same between changes of the folder: one stat.
void BM_CountDocumentsUnchangedFolder(benchmark::State& state) {
  const auto& folder = big_folder();
  std::filesystem::last_write_time(
      folder, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  desktop_agent::DocumentCountCache cache;
  for (auto _ : state) {
    auto counts = cache.count(folder);
    if (counts.pending != 50000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_CountDocumentsUnchangedFolder)->Unit(benchmark::kMicrosecond);

}  // namespace
