/*
 * Checks the clean-up of temporary files left behind by an interrupted replace, in two halves. The
 * first fills a folder with names, kinds and ages on both sides of each rule and compares what
 * remains after remove_temporary_leftovers. The second writes a configuration and an agents file
 * and checks which folders temporary_file_folders lists, in which order.
 */
#include "orlenza/leftovers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace orlenza {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the crash-safe replace's own names, only files, only older than the start, only in the
// folder itself.
TEST(Leftovers, OnlyOldTemporaryFilesOfTheReplaceGo) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "Paragony";
  fs::create_directories(folder / "sub");
  const auto start = fs::file_time_type::clock::now();
  enum Kind { file, folder_kind, link };
  struct Case {
    std::string name;
    Kind kind;
    bool old;
    bool removed;
  };
  // A name qualifies with a leading dot, 4 to 16 lowercase hex digits and the ending .tmp: 4, 8
  // and 16 digits go, 3 and 17 stay. The name .abce.tmp is well formed but newer than the start,
  // so it stays.
  const std::vector<Case> cases{
      {".1a2b3c4d.tmp", file, true, true},      {".0123456789abcdef.tmp", file, true, true},
      {".abcd.tmp", file, true, true},          {".abce.tmp", file, false, false},
      {".abc.tmp", file, true, false},          {".0123456789abcdef0.tmp", file, true, false},
      {".ABCD1234.tmp", file, true, false},     {"abcd1234.tmp", file, true, false},
      {".abcd1234.tmp.jpg", file, true, false}, {"2025-01-31_42_a.jpg.part", file, true, false},
      {"doklad.jpg", file, true, false},        {".abcd1235.tmp", folder_kind, true, false},
      {".abcd1236.tmp", link, true, false},     {"sub/.abcd1237.tmp", file, true, false},
  };
  const fs::path outside = dir.path() / "outside.txt";
  test_support::write_text(outside, "mine");
  // Made old so that code following the link would find a file of the right age; the link must
  // survive all the same.
  fs::last_write_time(outside, start - 1h);
  for (const auto& c : cases) {
    const fs::path path = folder / c.name;
    if (c.kind == file) test_support::write_text(path, "x");
    if (c.kind == folder_kind) fs::create_directory(path);
    if (c.kind == link) fs::create_symlink(outside, path);
    // Setting the time follows a symbolic link and would change the target, so links are left out;
    // for them the age is that of the outside file.
    if (c.old && c.kind != link) fs::last_write_time(path, start - 1h);
    if (!c.old) fs::last_write_time(path, start + 1s);
  }
  // Three rows are marked as removed. The missing folder adds nothing to the count and does not
  // stop the run.
  EXPECT_EQ(remove_temporary_leftovers({folder, dir.path() / "missing"}, start), 3u);
  // symlink_status looks at the link itself, so a removed link is noticed even though its target
  // still exists.
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / c.name)), !c.removed) << c.name;
  EXPECT_EQ(test_support::read_text(outside), "mine");
}

TEST(Leftovers, TheAgentHomeItsChatAndEveryAgentFolderOnce) {
  test_support::TempAgentHome home;
  // Not created on disk: the list is worked out from the configuration, whether the folders exist
  // or not.
  const fs::path docs = home.root() / "docs";
  fs::create_directories(home.home());
  test_support::write_text(home.home() / "config.json",
                           R"({"base_folder": ")" + docs.string() + R"("})");
  // Inserts its arguments into the JSON without escaping, so they must hold no quotes or
  // backslashes.
  auto agent = [](const std::string& id, const std::string& folder) {
    return R"({"id": ")" + id + R"(", "name": "A", "target_local_folder": ")" + folder +
           R"(", "system_prompt": "x", "extraction_schema": [{"name": "n", "type": "number"}]})";
  };
  test_support::write_text(home.home() / "agents.json",
                           R"({"agents": [)" + agent("a", "Paragony") + ", " +
                               agent("b", "Paragony") + ", " +
                               agent("c", (home.root() / "jinde").string()) + "]}");
  // Agents a and b share a folder, which is listed once. A relative folder is placed under
  // base_folder, while the absolute one of agent c is taken as it is.
  EXPECT_EQ(temporary_file_folders(),
            (std::vector<fs::path>{home.home(), home.home() / "chat", docs / "Ostatni",
                                   docs / "Paragony", home.root() / "jinde"}));
  // An agents file that cannot be read still leaves the agent home and the fallback folder.
  test_support::write_text(home.home() / "agents.json", "{");
  EXPECT_EQ(temporary_file_folders(),
            (std::vector<fs::path>{home.home(), home.home() / "chat", docs / "Ostatni"}));
}

}  // namespace
}  // namespace orlenza
