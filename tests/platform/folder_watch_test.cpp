// Folder watching (inotify on Linux, ReadDirectoryChangesW on Windows): documents created or
// moved into a watched folder settle after the quiet time, a file still being written settles
// after its last write, other files, subfolders and folders no longer watched are ignored, a
// folder made later is watched from the next call, a deleted one is given up, and the engine
// may name its folders again from the callback. One body for Linux and Windows; Czech names
// throughout.
#include "platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "tests/support/call_counter.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::write_text;

namespace {

constexpr auto QUIET = milliseconds(300);

using Calls = test_support::CallCounter;

bool document(std::string_view name) { return name.ends_with(".jpg"); }

fs::path named(const std::string& utf8) { return base::path_from_utf8(utf8); }

struct FolderWatchTest : ::testing::Test {
  test_support::TempDir dir;
  fs::path folder = dir.path() / named("Účtenky");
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
  // The watch's handles go before the folder is removed (Windows keeps a watched folder).
  void TearDown() override { watch.reset(); }
};

TEST_F(FolderWatchTest, NewDocumentsAndDocumentsMovedInSettle) {
  write_text(folder / named("paragon-žabka.jpg"), "x");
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
  // A folder named like a document is no document.
  fs::create_directories(folder / "sub.jpg");
  write_text(folder / "sub.jpg" / "d.jpg", "x");
  fs::create_directories(dir.path() / "other");
  write_text(dir.path() / "other" / "e.jpg", "x");
  // A document after them in the same folder: a folder's changes come in order, so once it has
  // been reported, everything above has been passed over.
  write_text(folder / "m.jpg", "x");
  ASSERT_TRUE(calls.wait_for(1));
  EXPECT_EQ(names_asked(), (std::set<std::string>{"a.jpg.zentadok.json", "m.jpg"}));
  // No longer watched: only the document of the folder watched from now on is asked about.
  watch->watch({});
  write_text(folder / "f.jpg", "x");
  const fs::path marker = dir.path() / "marker";
  fs::create_directories(marker);
  watch->watch({marker});
  write_text(marker / "n.jpg", "x");
  ASSERT_TRUE(calls.wait_for(2));
  EXPECT_EQ(names_asked(), (std::set<std::string>{"a.jpg.zentadok.json", "m.jpg", "n.jpg"}));
  std::lock_guard lock(calls.mutex);
  EXPECT_EQ(calls.count, 2);
}

TEST_F(FolderWatchTest, AFolderMadeLaterIsWatchedFromTheNextCall) {
  fs::path later = dir.path() / "missing";
  fs::create_directories(later);
  watch->watch({folder, later});
  write_text(later / "g.jpg", "x");
  EXPECT_TRUE(calls.wait_for(1));
  // The folder watched before keeps working beside it.
  write_text(folder / "h.jpg", "x");
  EXPECT_TRUE(calls.wait_for(2));
}

// A watched folder that is deleted is given up without taking the watch down.
TEST_F(FolderWatchTest, DeletedFolderIsGivenUp) {
  fs::remove_all(folder);
  fs::path other = dir.path() / named("jiná");
  fs::create_directories(other);
  watch->watch({folder, other});
  write_text(other / "i.jpg", "x");
  EXPECT_TRUE(calls.wait_for(1));
}

// The engine may name its folders again from the callback itself.
TEST(FolderWatchCallback, WatchFromTheCallback) {
  test_support::TempDir dir;
  const fs::path first = dir.path() / named("první");
  const fs::path second = dir.path() / named("druhá");
  fs::create_directories(first);
  fs::create_directories(second);
  Calls calls;
  std::unique_ptr<platform::FolderWatch> watch;
  auto counted = calls.callback();
  watch = platform::make_folder_watch(
      [&] {
        watch->watch({second});
        counted();
      },
      document, QUIET);
  watch->watch({first});
  write_text(first / "a.jpg", "x");
  ASSERT_TRUE(calls.wait_for(1));
  write_text(second / "b.jpg", "x");
  EXPECT_TRUE(calls.wait_for(2));
  watch.reset();
}

}  // namespace
