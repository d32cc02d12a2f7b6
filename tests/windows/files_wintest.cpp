// Files on Windows under Wine: the whole-file read with its limit and its failure kinds, the
// replace through a fresh temporary file and one rename, the listing with links judged through,
// the log's append in text mode; Czech names byte for byte throughout.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using platform::EntryType;

// A fresh folder under the system's temporary folder, with a Czech name on the way.
struct TempDir {
  fs::path path;
  TempDir() {
    // The process id keeps parallel runs apart and the tick count separates the folders of one
    // process. create_directories accepts a folder that already exists, so a repeated name would
    // raise no error.
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    path = fs::path(base) / (L"zk-soubory-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                             std::to_wstring(GetTickCount64()) + L"-Účtenky");
    fs::create_directories(path);
  }
  // Windows refuses to delete a read-only file, and some tests create one on purpose, so the
  // attribute is cleared on each entry before remove_all. Failures of remove_all go into ec, since
  // an exception leaving a destructor would end the whole test program.
  ~TempDir() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(path, ec))
      SetFileAttributesW(e.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(path, ec);
  }
};

// Binary mode keeps \r\n and 0x1A as given. The ASSERT needs a void function and leaves only this
// helper, so after a failed open the calling test still runs on.
void write_raw(const fs::path& path, const std::string& bytes) {
  std::FILE* f = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Uses the standard iterator rather than platform::list_directory, so a leftover temporary file
// shows up independently of the code under test. The iterator promises no order, hence the sort by
// UTF-8 bytes.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(base::to_utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// Turns the outcome of a call into text that a table can compare: "none" means it returned
// normally. An exception of another type passes through and fails the test.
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

TEST(WindowsFiles, ReadWholeFileWithinItsLimit) {
  TempDir dir;
  const fs::path file = dir.path / base::path_from_utf8("Paragon – Žabka.jpg");
  // The explicit length carries the string past its zero byte, where a plain literal would end.
  // Nine bytes reach as far as "-en", so the limit of 9 below fits exactly and the limit of 8 in
  // the table is one too small.
  write_raw(file, std::string("\xFF\xD8\r\n\x00\x1A-end", 9));
  EXPECT_EQ(platform::read_file(file), std::string("\xFF\xD8\r\n\x00\x1A-end", 9));
  EXPECT_EQ(platform::read_file(file, 9).size(), 9u);
  fs::create_directories(dir.path / L"složka");
  struct Case {
    fs::path path;
    std::optional<std::uint64_t> limit;
    std::string kind;
  };
  // Windows has separate error codes for a missing file and a missing folder on the way; both must
  // come out as FileNotFound.
  for (const auto& [path, limit, kind] : std::initializer_list<Case>{
           {file, 8, "FileTooLarge"},
           {dir.path / L"chybí.jpg", std::nullopt, "FileNotFound"},
           {dir.path / L"chybí" / "a.jpg", std::nullopt, "FileNotFound"},
           {dir.path / L"složka", std::nullopt, "IsADirectory"},
       }) {
    EXPECT_EQ(error_kind([&] { platform::read_file(path, limit); }), kind) << base::to_utf8(path);
  }
}

TEST(WindowsFiles, ReplaceLeavesOnlyTheNewFile) {
  TempDir dir;
  const fs::path target = dir.path / base::path_from_utf8("nastavení.json");
  write_raw(target, "old");
  // A write in text mode would turn each \r\n into \r\r\n, which the comparison after it would
  // show.
  platform::replace_file(target, "{\r\n  \"jméno\": \"Jiří\"\r\n}");
  EXPECT_EQ(platform::read_file(target), "{\r\n  \"jméno\": \"Jiří\"\r\n}");
  // Empty content is a valid replacement: the target stays, with no bytes in it.
  platform::replace_file(target, "");
  EXPECT_EQ(platform::read_file(target), "");
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"nastavení.json"});

  // A new file, with the mode that keeps it writable and one that does not.
  const fs::path fresh = dir.path / "config.json";
  platform::replace_file(fresh, "a", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(GetFileAttributesW(fresh.c_str()) & FILE_ATTRIBUTE_READONLY);
  const fs::path locked = dir.path / "locked.json";
  // The file ends up read-only and yet holds its content, so the permission must not get in the
  // way of the write or the rename.
  platform::replace_file(locked, "b", fs::perms::owner_read);
  EXPECT_TRUE(GetFileAttributesW(locked.c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(platform::read_file(locked), "b");
}

TEST(WindowsFiles, FailedReplaceKeepsTheTargetAndLeavesNothing) {
  TempDir dir;
  fs::create_directories(dir.path / L"složka");
  // The file inside lets the last check show that the folder in the way kept its content.
  write_raw(dir.path / L"složka" / "inside", "x");
  struct Case {
    fs::path target;
    std::string kind;
  };
  // The two cases fail at different points: without the parent folder there is no place for a
  // temporary file, while with a folder as the target the temporary file can be made and only the
  // rename fails.
  for (const auto& [target, kind] : std::initializer_list<Case>{
           {dir.path / L"chybí" / "state.json", "FileNotFound"},
           // A folder in the way of the rename.
           {dir.path / L"složka", "PermissionDenied"},
       }) {
    EXPECT_EQ(error_kind([&] { platform::replace_file(target, "new"); }), kind)
        << base::to_utf8(target);
  }
  // One name proves two things: the temporary file of the failed rename is gone, and the missing
  // parent was not created.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"složka"});
  EXPECT_EQ(names_in(dir.path / L"složka"), std::vector<std::string>{"inside"});
}

// The two steps of a writer of many files: nothing under the target's name before the commit,
// renames in any order, and a prepared file that is dropped leaves nothing behind.
TEST(WindowsFiles, PreparedReplacesAppearOnlyWhenCommitted) {
  TempDir dir;
  const fs::path first = dir.path / base::path_from_utf8("účtenka-1.jpg.zentadok.json");
  const fs::path second = dir.path / base::path_from_utf8("účtenka-2.jpg.zentadok.json");
  write_raw(first, "old");
  // One target exists and the other does not, so the checks before the commit cover both: the old
  // content still reads back, and the new name is absent.
  auto a = platform::prepare_replace(first, "one");
  auto b = platform::prepare_replace(second, "two");
  EXPECT_EQ(platform::read_file(first), "old");
  EXPECT_FALSE(fs::exists(second));
  b.commit();
  a.commit();
  platform::sync_folder(dir.path);
  EXPECT_EQ(platform::read_file(first), "one");
  EXPECT_EQ(platform::read_file(second), "two");
  {
    // Leaving the block without a commit must remove the prepared file, even one meant to be
    // read-only, which Windows would not delete as it stands.
    auto dropped = platform::prepare_replace(dir.path / "dropped.json", "x", fs::perms::owner_read);
  }
  auto moved = platform::prepare_replace(dir.path / "discarded.json", "y");
  // After the move only the new owner answers for the file. Both objects are still alive when the
  // names are checked, so discard itself must have removed it, not a destructor.
  auto taken = std::move(moved);
  taken.discard();
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{base::to_utf8(first.filename()),
                                                          base::to_utf8(second.filename())}));
}

// The map makes the order of the listing irrelevant, but a name reported twice would collapse into
// one entry. The key is a string of its own, so it outlives the callback.
std::map<std::string, std::pair<EntryType, bool>> listing(const fs::path& folder) {
  std::map<std::string, std::pair<EntryType, bool>> out;
  EXPECT_TRUE(platform::list_directory(folder, [&](const platform::DirectoryEntry& e) {
    out[std::string(e.name)] = {e.type, e.link};
  }));
  return out;
}

// Wine 8 has no links to offer (CreateSymbolicLinkW reports success and makes nothing, reparse
// points are refused), so only plain entries are listed here.
TEST(WindowsFiles, ListingGivesNamesAndTypes) {
  TempDir dir;
  const auto& d = dir.path;
  write_raw(d / L"Paragon – Albert.jpg", "x");
  write_raw(d / L".skrytý", "x");
  fs::create_directories(d / L"Účtenky");
  const std::map<std::string, std::pair<EntryType, bool>> expected{
      {"Paragon – Albert.jpg", {EntryType::regular, false}},
      {".skrytý", {EntryType::regular, false}},
      {"Účtenky", {EntryType::directory, false}},
  };
  // Equality of the whole maps also rules out extra entries such as "." and "..".
  EXPECT_EQ(listing(d), expected);
}

TEST(WindowsFiles, FolderThatCannotBeListed) {
  TempDir dir;
  write_raw(dir.path / "file", "x");
  // A missing folder, a plain file and an empty path each give false without a callback. That
  // differs from the empty folder below, which gives true and no entries.
  for (const auto& folder : {dir.path / "missing", dir.path / "file", fs::path()}) {
    bool called = false;
    EXPECT_FALSE(platform::list_directory(folder, [&](const auto&) { called = true; })) << folder;
    EXPECT_FALSE(called);
  }
  fs::create_directories(dir.path / "empty");
  EXPECT_TRUE(listing(dir.path / "empty").empty());
}

TEST(WindowsFiles, AppendWritesWindowsLineEnds) {
  TempDir dir;
  const fs::path log = dir.path / "logs" / "studio.log";
  fs::create_directories(log.parent_path());
  // The file is opened anew for each line, so the first line survives only if the second open
  // appends.
  for (const char* text : {"[Orlenza] Místní server\n", "druhý řádek\n"}) {
    std::FILE* f = platform::open_for_append(log);
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }
  // read_file translates nothing, so the \r that text mode put before each \n is visible here.
  EXPECT_EQ(platform::read_file(log), "[Orlenza] Místní server\r\ndruhý řádek\r\n");
  EXPECT_EQ(platform::open_for_append(dir.path / L"chybí" / "studio.log"), nullptr);
}

}  // namespace
