#include "platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/call_counter.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::write_text;

namespace {

constexpr auto QUIET = milliseconds(300);

using Calls = test_support::CallCounter;

bool document(std::string_view name) { return name.ends_with(".jpg"); }

struct FolderWatchTest : ::testing::Test {
  test_support::TempDir dir;
  fs::path folder = dir.path() / "docs";
  Calls calls;
  std::unique_ptr<platform::FolderWatch> watch;

  void SetUp() override {
    fs::create_directories(folder);
    watch = platform::make_folder_watch(calls.callback(), document, QUIET);
    watch->watch({folder, dir.path() / "missing"});
  }
};

TEST_F(FolderWatchTest, NewDocumentsAndDocumentsMovedInSettle) {
  write_text(folder / "a.jpg", "x");
  ASSERT_TRUE(calls.wait_for(1));
  write_text(dir.path() / "c.jpg", "x");
  fs::rename(dir.path() / "c.jpg", folder / "c.jpg");
  EXPECT_TRUE(calls.wait_for(2));
}

// A copy in progress is not reported until its writes have stopped for the quiet time.
TEST_F(FolderWatchTest, FileStillBeingWrittenSettlesAfterItsLastWrite) {
  steady_clock::time_point last_write;
  {
    std::ofstream out(folder / "big.jpg", std::ios::binary);
    for (int i = 0; i < 20; ++i) {
      out << std::string(4096, 'x') << std::flush;
      last_write = steady_clock::now();
      std::this_thread::sleep_for(milliseconds(30));
    }
  }
  ASSERT_TRUE(calls.wait_for(1));
  std::lock_guard lock(calls.mutex);
  EXPECT_GE(calls.last, last_write + QUIET);
}

TEST_F(FolderWatchTest, OtherFilesSubfoldersAndUnwatchedFoldersAreIgnored) {
  write_text(folder / "a.jpg.zentadok.json", "{}");
  fs::create_directories(folder / "sub");
  write_text(folder / "sub" / "d.jpg", "x");
  fs::create_directories(dir.path() / "other");
  write_text(dir.path() / "other" / "e.jpg", "x");
  watch->watch({});
  write_text(folder / "f.jpg", "x");
  std::this_thread::sleep_for(QUIET * 3);
  std::lock_guard lock(calls.mutex);
  EXPECT_EQ(calls.count, 0);
}

TEST_F(FolderWatchTest, AFolderMadeLaterIsWatchedFromTheNextCall) {
  fs::path later = dir.path() / "missing";
  fs::create_directories(later);
  watch->watch({folder, later});
  write_text(later / "g.jpg", "x");
  EXPECT_TRUE(calls.wait_for(1));
}

}  // namespace
