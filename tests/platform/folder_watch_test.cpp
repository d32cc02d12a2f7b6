#include "platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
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
  std::mutex names_mutex;
  std::vector<std::string> names;  // every name the watch asked about, in order
  std::unique_ptr<platform::FolderWatch> watch;

  void SetUp() override {
    fs::create_directories(folder);
    auto asked = [this](std::string_view name) {
      std::lock_guard lock(names_mutex);
      names.emplace_back(name);
      return document(name);
    };
    watch = platform::make_folder_watch(calls.callback(), asked, QUIET);
    watch->watch({folder, dir.path() / "missing"});
  }
  std::set<std::string> names_asked() {
    std::lock_guard lock(names_mutex);
    return {names.begin(), names.end()};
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
  // A document in a folder watched from now on: the watch takes its changes in order, so once
  // it has reported this one, it has passed over everything above.
  fs::path marker = dir.path() / "marker";
  fs::create_directories(marker);
  watch->watch({marker});
  write_text(marker / "m.jpg", "x");
  ASSERT_TRUE(calls.wait_for(1));
  EXPECT_EQ(names_asked(), (std::set<std::string>{"a.jpg.zentadok.json", "m.jpg"}));
  std::lock_guard lock(calls.mutex);
  EXPECT_EQ(calls.count, 1);
}

TEST_F(FolderWatchTest, AFolderMadeLaterIsWatchedFromTheNextCall) {
  fs::path later = dir.path() / "missing";
  fs::create_directories(later);
  watch->watch({folder, later});
  write_text(later / "g.jpg", "x");
  EXPECT_TRUE(calls.wait_for(1));
}

}  // namespace
