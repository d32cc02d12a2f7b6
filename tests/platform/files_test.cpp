#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "platform/linux/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::EntryType;

TEST(ReplaceFile, WritesThroughTemporaryWithModeAndLeavesNoTemporary) {
  test_support::TempDir dir;
  auto target = dir.path() / "config.json";
  test_support::write_text(target, "old");
  platform::replace_file(target, "new",
                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(platform::read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json.tmp"));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

std::vector<std::string> entries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Prepared, the new content waits under a temporary name; committed, it is the target; dropped
// or failed, nothing of it stays and the target is as it was.
TEST(ReplaceFile, TwoStepsShowTheFileOnlyAtTheCommit) {
  test_support::TempDir dir;
  auto target = dir.path() / "a.jpg.zentadok.json";
  test_support::write_text(target, "old");
  {
    platform::PreparedReplace prepared = platform::prepare_replace(target, "new");
    EXPECT_EQ(prepared.target(), target);
    EXPECT_EQ(platform::read_file(target), "old");
    EXPECT_EQ(entries(dir.path()).size(), 2u);
    platform::PreparedReplace moved = std::move(prepared);
    moved.commit();
    EXPECT_THROW(moved.commit(), std::filesystem::filesystem_error);
  }
  EXPECT_EQ(platform::read_file(target), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.jpg.zentadok.json"});

  { platform::PreparedReplace dropped = platform::prepare_replace(target, "dropped"); }
  EXPECT_EQ(platform::read_file(target), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.jpg.zentadok.json"});

  // A folder with content where the file should go: the rename fails.
  auto blocked = dir.path() / "b.jpg.zentadok.json";
  test_support::write_text(blocked / "x", "x");
  platform::PreparedReplace refused = platform::prepare_replace(blocked, "new");
  EXPECT_THROW(refused.commit(), std::filesystem::filesystem_error);
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"a.jpg.zentadok.json", "b.jpg.zentadok.json"}));
  platform::sync_folder(dir.path());
  platform::sync_folder(dir.path() / "missing");
}

TEST(ReplaceFile, TargetNamesUpToTheLongestAllowed) {
  test_support::TempDir dir;
  for (std::size_t length : {1u, 5u, 9u, 10u, 200u, 255u}) {
    auto target = dir.path() / std::string(length, 'n');
    platform::replace_file(target, "x");
    EXPECT_EQ(platform::read_file(target), "x") << length;
    std::filesystem::remove(target);
    EXPECT_TRUE(entries(dir.path()).empty()) << length;
  }
}

TEST(ReplaceFile, NeverWritesThroughWhatLiesAtTheOldTemporaryNames) {
  test_support::TempDir dir;
  auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  auto secret = outside / "secret";
  test_support::write_text(secret, "keep");
  auto folder = dir.path() / "home";
  std::filesystem::create_directories(folder);
  // Links and a folder at every name an earlier version used for its temporary files.
  std::filesystem::create_symlink(secret, folder / "config.json.tmp");
  std::filesystem::create_hard_link(secret, folder / "state.tmp");
  std::filesystem::create_directories(folder / "a.jpg.zentadok.json.tmp");
  platform::replace_file(folder / "config.json", "one",
                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  platform::replace_file(folder / "state.json", "two");
  platform::replace_file(folder / "a.jpg.zentadok.json", "three");
  EXPECT_EQ(platform::read_file(secret), "keep");
  EXPECT_EQ(platform::read_file(folder / "config.json"), "one");
  EXPECT_EQ(platform::read_file(folder / "state.json"), "two");
  EXPECT_EQ(platform::read_file(folder / "a.jpg.zentadok.json"), "three");
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "config.json"));
  struct stat st {};
  ASSERT_EQ(stat((folder / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(entries(folder), (std::vector<std::string>{
                                 "a.jpg.zentadok.json", "a.jpg.zentadok.json.tmp", "config.json",
                                 "config.json.tmp", "state.json", "state.tmp"}));
}

TEST(ReplaceFile, FailureKeepsTheOldFile) {
  test_support::TempDir dir;
  auto target = dir.path() / "x.json";
  EXPECT_THROW(platform::replace_file(dir.path() / "missing" / "x.json", "a"),
               std::filesystem::filesystem_error);
  // A folder where the target is: the rename fails, the temporary file goes.
  std::filesystem::create_directories(target / "inner");
  EXPECT_THROW(platform::replace_file(target, "a"), std::filesystem::filesystem_error);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.json.tmp"));
  try {
    platform::read_file(dir.path() / "nope");
    FAIL();
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(base::file_error_kind(e.code()), "FileNotFound");
  }
}

std::map<std::string, std::pair<EntryType, bool>> listing(const fs::path& folder) {
  std::map<std::string, std::pair<EntryType, bool>> out;
  EXPECT_TRUE(platform::list_directory(folder, [&](const platform::DirectoryEntry& e) {
    out[std::string(e.name)] = {e.type, e.link};
  }));
  return out;
}

// Every kind of entry, and the same entries again as a file system that reports no types
// would give them (DT_UNKNOWN): the answer must not change.
TEST(ListDirectory, TypesThroughLinksAndWithoutReportedTypes) {
  test_support::TempDir dir;
  const auto& d = dir.path();
  test_support::write_text(d / "Paragon – Albert.jpg", "x");
  fs::create_directories(d / "Účtenky");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  fs::create_symlink(d / "Paragon – Albert.jpg", d / "to_file");
  fs::create_directory_symlink(d / "Účtenky", d / "to_dir");
  fs::create_symlink(d / "gone", d / "dangling");
  const std::map<std::string, std::pair<EntryType, bool>> expected{
      {"Paragon – Albert.jpg", {EntryType::regular, false}},
      {"Účtenky", {EntryType::directory, false}},
      {"pipe", {EntryType::other, false}},
      {"to_file", {EntryType::regular, true}},
      {"to_dir", {EntryType::directory, true}},
      {"dangling", {EntryType::missing, true}},
  };
  EXPECT_EQ(listing(d), expected);

  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto& [name, type] : expected) {
    auto entry = platform::linux_files::classify(fd, name.c_str(), DT_UNKNOWN);
    EXPECT_EQ(entry.name, name);
    EXPECT_EQ(std::make_pair(entry.type, entry.link), type) << name;
  }
  // Removed between the listing and the look.
  EXPECT_EQ(platform::linux_files::classify(fd, "vanished", DT_UNKNOWN).type, EntryType::missing);
  ::close(fd);
}

TEST(ListDirectory, FolderThatCannotBeListed) {
  test_support::TempDir dir;
  test_support::write_text(dir.path() / "file", "x");
  for (const auto& folder : {dir.path() / "missing", dir.path() / "file"}) {
    bool called = false;
    EXPECT_FALSE(platform::list_directory(folder, [&](const auto&) { called = true; })) << folder;
    EXPECT_FALSE(called);
  }
  EXPECT_TRUE(listing(dir.path()).size() == 1);
}

// Root writes into any folder, so the attempt runs in a child process without that power.
TEST(ReplaceFile, ReadOnlyFolderKeepsTheOldFileAndLeavesNothing) {
  test_support::TempDir dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  const auto folder = dir.path() / "Účtenky";
  fs::create_directories(folder);
  const auto target = folder / "Paragon – Albert.jpg.zentadok.json";
  test_support::write_text(target, "old");
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    try {
      platform::replace_file(target, "new");
      ::_exit(11);
    } catch (const fs::filesystem_error& e) {
      ::_exit(base::file_error_kind(e.code()) == "PermissionDenied" ? 0 : 12);
    } catch (...) {
      ::_exit(13);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no unprivileged user, 11: written, 12/13: other error";
  EXPECT_EQ(platform::read_file(target), "old");
  EXPECT_EQ(entries(folder), std::vector<std::string>{"Paragon – Albert.jpg.zentadok.json"});
  fs::permissions(folder, fs::perms::owner_all);
}

TEST(ReadFile, LimitAndFolders) {
  test_support::TempDir dir;
  test_support::write_text(dir.path() / "ten", "0123456789");
  EXPECT_EQ(platform::read_file(dir.path() / "ten", 10), "0123456789");
  EXPECT_THROW(platform::read_file(dir.path() / "ten", 9), base::FileTooLarge);
  EXPECT_THROW(platform::read_file(dir.path()), fs::filesystem_error);
}

}  // namespace
