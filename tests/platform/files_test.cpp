// Files: the whole-file read with its limit and its failure kinds, the replace through a fresh
// temporary file and one rename (in one step or two), the listing, the log's append; Czech
// names byte for byte throughout. One body for Linux and Windows; what differs is in SYSTEM.
// Links, FIFOs and file modes of other users are Linux's alone (mingw's std::filesystem makes
// no links, and Wine has none to offer).
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/paths.hpp"
#include "tests/support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/files.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using platform::EntryType;

// How the file's mode shows to its owner.
std::string mode_of(const fs::path& path);

struct System {
  // mode_of a file written with owner read and write, and with owner read only.
  const char* read_write;
  const char* read_only;
  // The failure kind of a replace whose target is a folder with content.
  const char* folder_in_the_way;
  // The longest target name the tests try (Windows keeps whole paths under MAX_PATH).
  std::size_t longest_name;
  // What a line end written in text mode becomes.
  const char* line_end;
};

#ifdef _WIN32
const System SYSTEM{"writable", "read-only", "PermissionDenied", 200, "\r\n"};

std::string mode_of(const fs::path& path) {
  return GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY ? "read-only" : "writable";
}

// The handles the process holds open.
std::size_t open_handles() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

// The read-only files the tests make must be writable again for the folder to go.
struct TempDir : test_support::TempDir {
  ~TempDir() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(path(), ec))
      SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
};
#else
const System SYSTEM{"0600", "0400", "IsADirectory", 255, "\n"};

// The descriptors the process holds open.
std::size_t open_handles() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "none";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 0777));
  return text;
}

using TempDir = test_support::TempDir;
#endif

fs::path named(const std::string& utf8) { return base::path_from_utf8(utf8); }

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    out.push_back(base::to_utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

std::string error_kind(const std::function<void()>& call) {
  try {
    call();
  } catch (const base::FileTooLarge&) {
    return "FileTooLarge";
  } catch (const fs::filesystem_error& e) {
    return base::file_error_kind(e.code());
  }
  return "none";
}

TEST(ReadFile, WholeFileWithinItsLimitAndTheKindsOfFailure) {
  TempDir dir;
  const fs::path file = dir.path() / named("Paragon – Žabka.jpg");
  const std::string bytes("\xFF\xD8\r\n\x00\x1A-end", 9);
  test_support::write_text(file, bytes);
  EXPECT_EQ(platform::read_file(file), bytes);
  EXPECT_EQ(platform::read_file(file, 9), bytes);
  fs::create_directories(dir.path() / named("složka"));
  struct Case {
    fs::path path;
    std::optional<std::uint64_t> limit;
    std::string kind;
  };
  for (const auto& [path, limit, kind] : std::initializer_list<Case>{
           {file, 8, "FileTooLarge"},
           {dir.path() / named("chybí.jpg"), std::nullopt, "FileNotFound"},
           {dir.path() / named("chybí") / "a.jpg", std::nullopt, "FileNotFound"},
           {dir.path() / named("složka"), std::nullopt, "IsADirectory"},
       }) {
    EXPECT_EQ(error_kind([&] { platform::read_file(path, limit); }), kind) << base::to_utf8(path);
  }
}

TEST(FileReplace, LeavesOnlyTheNewFileWithItsMode) {
  TempDir dir;
  const fs::path target = dir.path() / named("nastavení.json");
  test_support::write_text(target, "old");
  platform::replace_file(target, "{\r\n  \"jméno\": \"Jiří\"\r\n}");
  EXPECT_EQ(platform::read_file(target), "{\r\n  \"jméno\": \"Jiří\"\r\n}");
  platform::replace_file(target, "");
  EXPECT_EQ(platform::read_file(target), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"nastavení.json"});

  // The mode is set on the temporary file, before it takes the target's place.
  const fs::path config = dir.path() / "config.json";
  test_support::write_text(config, "old");
  platform::replace_file(config, "a", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(config), SYSTEM.read_write);
  const fs::path locked = dir.path() / "locked.json";
  platform::replace_file(locked, "b", fs::perms::owner_read);
  EXPECT_EQ(mode_of(locked), SYSTEM.read_only);
  EXPECT_EQ(platform::read_file(locked), "b");
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"config.json", "locked.json", "nastavení.json"}));
}

TEST(FileReplace, TargetNamesUpToTheLongestAllowed) {
  TempDir dir;
  for (std::size_t length : {std::size_t{1}, std::size_t{5}, std::size_t{9}, std::size_t{10},
                             std::size_t{200}, SYSTEM.longest_name}) {
    auto target = dir.path() / std::string(length, 'n');
    platform::replace_file(target, "x");
    EXPECT_EQ(platform::read_file(target), "x") << length;
    fs::remove(target);
    EXPECT_TRUE(entries(dir.path()).empty()) << length;
  }
}

TEST(FileReplace, FailureKeepsTheTargetAndLeavesNothing) {
  TempDir dir;
  fs::create_directories(dir.path() / named("složka"));
  test_support::write_text(dir.path() / named("složka") / "inside", "x");
  struct Case {
    fs::path target;
    std::string kind;
  };
  for (const auto& [target, kind] : std::initializer_list<Case>{
           {dir.path() / named("chybí") / "state.json", "FileNotFound"},
           // A folder in the way of the rename.
           {dir.path() / named("složka"), SYSTEM.folder_in_the_way},
       }) {
    EXPECT_EQ(error_kind([&] { platform::replace_file(target, "new"); }), kind)
        << base::to_utf8(target);
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"složka"});
  EXPECT_EQ(entries(dir.path() / named("složka")), std::vector<std::string>{"inside"});
}

// Prepared, the new content waits under a temporary name; committed, it is the target; dropped
// or failed, nothing of it stays and the target is as it was.
TEST(FileReplace, TwoStepsShowTheFileOnlyAtTheCommit) {
  TempDir dir;
  auto target = dir.path() / "a.jpg.zentadok.json";
  test_support::write_text(target, "old");
  {
    platform::PreparedReplace prepared = platform::prepare_replace(target, "new");
    EXPECT_EQ(prepared.target(), target);
    EXPECT_EQ(platform::read_file(target), "old");
    EXPECT_EQ(entries(dir.path()).size(), 2u);
    platform::PreparedReplace moved = std::move(prepared);
    moved.commit();
    EXPECT_THROW(moved.commit(), fs::filesystem_error);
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
  EXPECT_THROW(refused.commit(), fs::filesystem_error);
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"a.jpg.zentadok.json", "b.jpg.zentadok.json"}));
  platform::sync_folder(dir.path());
  platform::sync_folder(dir.path() / "missing");
}

// The two steps of a writer of many files: nothing under the target's name before the commit,
// renames in any order, and a prepared file that is dropped or discarded leaves nothing.
TEST(FileReplace, PreparedReplacesAppearOnlyWhenCommittedInAnyOrder) {
  TempDir dir;
  const fs::path first = dir.path() / named("účtenka-1.jpg.zentadok.json");
  const fs::path second = dir.path() / named("účtenka-2.jpg.zentadok.json");
  test_support::write_text(first, "old");
  auto a = platform::prepare_replace(first, "one");
  auto b = platform::prepare_replace(second, "two");
  EXPECT_EQ(platform::read_file(first), "old");
  EXPECT_FALSE(fs::exists(second));
  b.commit();
  a.commit();
  platform::sync_folder(dir.path());
  EXPECT_EQ(platform::read_file(first), "one");
  EXPECT_EQ(platform::read_file(second), "two");
  {
    auto dropped =
        platform::prepare_replace(dir.path() / "dropped.json", "x", fs::perms::owner_read);
  }
  auto moved = platform::prepare_replace(dir.path() / "discarded.json", "y");
  auto taken = std::move(moved);
  taken.discard();
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{base::to_utf8(first.filename()),
                                                           base::to_utf8(second.filename())}));
}

std::map<std::string, std::pair<EntryType, bool>> listing(const fs::path& folder) {
  std::map<std::string, std::pair<EntryType, bool>> out;
  EXPECT_TRUE(platform::list_directory(folder, [&](const platform::DirectoryEntry& e) {
    out[std::string(e.name)] = {e.type, e.link};
  }));
  return out;
}

TEST(ListDirectory, NamesAndTypesOfPlainEntries) {
  TempDir dir;
  const auto& d = dir.path();
  test_support::write_text(d / named("Paragon – Albert.jpg"), "x");
  test_support::write_text(d / named(".skrytý"), "x");
  fs::create_directories(d / named("Účtenky"));
  const std::map<std::string, std::pair<EntryType, bool>> expected{
      {"Paragon – Albert.jpg", {EntryType::regular, false}},
      {".skrytý", {EntryType::regular, false}},
      {"Účtenky", {EntryType::directory, false}},
  };
  EXPECT_EQ(listing(d), expected);
}

TEST(ListDirectory, FolderThatCannotBeListed) {
  TempDir dir;
  test_support::write_text(dir.path() / "file", "x");
  for (const auto& folder : {dir.path() / "missing", dir.path() / "file", fs::path()}) {
    bool called = false;
    EXPECT_FALSE(platform::list_directory(folder, [&](const auto&) { called = true; })) << folder;
    EXPECT_FALSE(called);
  }
  fs::create_directories(dir.path() / "empty");
  EXPECT_TRUE(listing(dir.path() / "empty").empty());
  EXPECT_EQ(listing(dir.path()).size(), 2u);
}

// A callback's failure reaches the caller, and the listing lets go of the folder (the search
// handle or directory stream is closed: nothing more is held open, the folder can go).
TEST(ListDirectory, FailingCallbackReleasesTheFolder) {
  TempDir dir;
  const fs::path folder = dir.path() / "listed";
  fs::create_directories(folder);
  test_support::write_text(folder / "a.jpg", "x");
  const std::size_t before = open_handles();
  for (int i = 0; i < 3; ++i)
    EXPECT_THROW(
        platform::list_directory(
            folder, [](const platform::DirectoryEntry&) { throw std::runtime_error("x"); }),
        std::runtime_error);
  EXPECT_EQ(open_handles(), before);
  fs::remove_all(folder);
  EXPECT_FALSE(fs::exists(folder));
}

// The looks by which kept sidecars are known unchanged: the size, the modification time to the
// nanosecond as set, nothing for what is not there; one look or many in one folder alike.
TEST(LookAtFile, SizeAndTimesOrNothing) {
  TempDir dir;
  const fs::path file = dir.path() / named("účtenka.json");
  test_support::write_text(file, "12345");
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file, when);
  const auto look = platform::look_at_file(file);
  ASSERT_TRUE(look);
  EXPECT_EQ(look->size, 5u);
  const auto expected = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch());
  EXPECT_EQ(look->modified_ns, expected.count());
  EXPECT_FALSE(platform::look_at_file(dir.path() / "chybí"));

  const auto many = platform::look_at_files(dir.path(), {"účtenka.json", "chybí"});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0], look);
  EXPECT_FALSE(many[1]);
  EXPECT_FALSE(platform::look_at_files(dir.path() / "chybí", {"x"})[0]);
}

TEST(AppendFile, WritesThePlatformsLineEnds) {
  TempDir dir;
  const fs::path log = dir.path() / "logs" / "studio.log";
  fs::create_directories(log.parent_path());
  for (const char* text : {"[Orlenza] Místní server\n", "druhý řádek\n"}) {
    std::FILE* f = platform::open_for_append(log);
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  EXPECT_EQ(platform::read_file(log), std::string("[Orlenza] Místní server") + SYSTEM.line_end +
                                          "druhý řádek" + SYSTEM.line_end);
  EXPECT_EQ(platform::open_for_append(dir.path() / named("chybí") / "studio.log"), nullptr);
}

#ifndef _WIN32

TEST(FileReplace, NeverWritesThroughWhatLiesAtTheOldTemporaryNames) {
  TempDir dir;
  auto outside = dir.path() / "outside";
  fs::create_directories(outside);
  auto secret = outside / "secret";
  test_support::write_text(secret, "keep");
  auto folder = dir.path() / "home";
  fs::create_directories(folder);
  // Links and a folder at every name an earlier version used for its temporary files.
  fs::create_symlink(secret, folder / "config.json.tmp");
  fs::create_hard_link(secret, folder / "state.tmp");
  fs::create_directories(folder / "a.jpg.zentadok.json.tmp");
  platform::replace_file(folder / "config.json", "one",
                         fs::perms::owner_read | fs::perms::owner_write);
  platform::replace_file(folder / "state.json", "two");
  platform::replace_file(folder / "a.jpg.zentadok.json", "three");
  EXPECT_EQ(platform::read_file(secret), "keep");
  EXPECT_EQ(platform::read_file(folder / "config.json"), "one");
  EXPECT_EQ(platform::read_file(folder / "state.json"), "two");
  EXPECT_EQ(platform::read_file(folder / "a.jpg.zentadok.json"), "three");
  EXPECT_FALSE(fs::is_symlink(folder / "config.json"));
  struct stat st {};
  ASSERT_EQ(stat((folder / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(entries(folder), (std::vector<std::string>{
                                 "a.jpg.zentadok.json", "a.jpg.zentadok.json.tmp", "config.json",
                                 "config.json.tmp", "state.json", "state.tmp"}));
}

// Every kind of entry, and the same entries again as a file system that reports no types
// would give them (DT_UNKNOWN): the answer must not change.
TEST(ListDirectory, TypesThroughLinksAndWithoutReportedTypes) {
  TempDir dir;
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

// Root writes into any folder, so the attempt runs in a child process without that power.
TEST(FileReplace, ReadOnlyFolderKeepsTheOldFileAndLeavesNothing) {
  TempDir dir;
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

#endif

}  // namespace
