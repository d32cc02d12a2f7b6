#include "platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/paths.hpp"
#include "base/thread_checks.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The core names failures by errno values (base::file_error_kind, std::errc comparisons), so
// Win32 codes are given their POSIX meaning here, in the one place that sees them.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      return EIO;
  }
}

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

[[noreturn]] void fail_last(const char* what, const fs::path& path) {
  fail(what, path, errno_of(GetLastError()));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

// A search handle of FindFirstFileExW, closed however the listing ends (a callback may throw).
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (valid()) FindClose(h_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

bool is_folder(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

EntryType type_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryType::other;
  return EntryType::regular;
}

// Symbolic links and junctions; other reparse points (cloud placeholders, deduplicated files)
// are the files and folders they look like.
bool is_link(const WIN32_FIND_DATAW& data) {
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
          data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

// What a link leads to: opening it follows it to the end.
EntryType type_through_link(const fs::path& path) {
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return EntryType::missing;
  return type_of(info.dwFileAttributes);
}

}  // namespace

std::string read_file(const fs::path& path, std::optional<std::uint64_t> max_bytes) {
  base::assert_may_block("platform::read_file");
  // Shared for deletion too, so that a replace_file of another thread is never refused because
  // of a read.
  Handle h(CreateFileW(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.valid()) {
    const DWORD code = GetLastError();
    // A folder refuses to be opened as a file with "access denied"; say what it is.
    if (code == ERROR_ACCESS_DENIED && is_folder(path)) fail("read_file", path, EISDIR);
    fail("read_file", path, errno_of(code));
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) fail_last("read_file", path);
  const std::uint64_t limit = max_bytes.value_or(UINT64_MAX);
  auto too_large = [] { throw base::FileTooLarge("Soubor je větší než povolený limit."); };
  if (size.QuadPart > 0 && static_cast<std::uint64_t>(size.QuadPart) > limit) too_large();
  std::string out;
  if (size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) fail_last("read_file", path);
    if (n == 0) break;
    out.append(buf, n);
    // A file that grows while it is read is held to the limit too.
    if (out.size() > limit) too_large();
  }
  return out;
}

PreparedReplace prepare_replace(const fs::path& target, std::string_view data,
                                std::optional<fs::perms> mode) {
  base::assert_may_block("platform::prepare_replace");
  const auto folder = target.parent_path();
  const std::string name = base::to_utf8(target.filename());
  fs::path tmp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  // CREATE_NEW never opens what is already there (a file, a folder, a link): another name is
  // tried instead.
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = folder / base::path_from_utf8(base::temp_name_for(name));
    raw = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (raw != INVALID_HANDLE_VALUE) break;
    const DWORD code = GetLastError();
    const bool taken =
        code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ||
        (code == ERROR_ACCESS_DENIED && GetFileAttributesW(tmp.c_str()) != INVALID_FILE_ATTRIBUTES);
    if (!taken) fail("replace_file", tmp, errno_of(code));
  }
  if (raw == INVALID_HANDLE_VALUE) fail("replace_file", tmp, EEXIST);
  Handle h(raw);
  auto cleanup_fail = [&](DWORD code) {
    CloseHandle(h.release());
    DeleteFileW(tmp.c_str());
    fail("replace_file", tmp, errno_of(code));
  };
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h.get(), p, chunk, &n, nullptr)) cleanup_fail(GetLastError());
    p += n;
    left -= n;
  }
  if (!FlushFileBuffers(h.get())) cleanup_fail(GetLastError());
  if (!CloseHandle(h.release())) {
    const DWORD code = GetLastError();
    DeleteFileW(tmp.c_str());
    fail("replace_file", tmp, errno_of(code));
  }
  // Windows has only the owner's write bit: without it the file becomes read-only.
  if (mode && (*mode & fs::perms::owner_write) == fs::perms::none)
    (void)SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_READONLY);
  return PreparedReplace(std::move(tmp), target);
}

void PreparedReplace::commit() {
  if (temporary_.empty()) fail("replace_file", target_, EINVAL);
  const fs::path tmp = std::exchange(temporary_, {});
  // Write-through: the rename is on the disk when the call returns (there is no folder to sync).
  if (!MoveFileExW(tmp.c_str(), target_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    (void)SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(tmp.c_str());
    fail("replace_file", target_, errno_of(code));
  }
}

void PreparedReplace::discard() noexcept {
  if (temporary_.empty()) return;
  (void)SetFileAttributesW(temporary_.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(temporary_.c_str());
  temporary_.clear();
}

// The write-through rename stands in for a folder sync.
void sync_folder(const fs::path&) noexcept {}

void replace_file(const fs::path& target, std::string_view data, std::optional<fs::perms> mode) {
  PreparedReplace prepared = prepare_replace(target, data, mode);
  prepared.commit();
}

bool list_directory(const fs::path& folder,
                    const std::function<void(const DirectoryEntry&)>& each) {
  base::assert_may_block("platform::list_directory");
  if (folder.empty()) return false;
  WIN32_FIND_DATAW data{};
  FindHandle find(FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!find.valid()) {
    // A drive's root has no "." and "..": empty, yet listed.
    return GetLastError() == ERROR_FILE_NOT_FOUND && is_folder(folder);
  }
  do {
    const wchar_t* n = data.cFileName;
    if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
    const std::string name = windows::narrow(n);
    DirectoryEntry entry{name, type_of(data.dwFileAttributes), false};
    if (is_link(data)) {
      entry.link = true;
      entry.type = type_through_link(folder / n);
    }
    each(entry);
  } while (FindNextFileW(find.get(), &data));
  return true;
}

std::optional<FileLook> look_at_file(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link: the attributes above are the link's own; the standard calls follow it.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto since = std::chrono::file_clock::to_sys(modified);
    return FileLook{
        size,
        std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count(), 0};
  }
  // FILETIME counts 100 ns from 1601.
  constexpr std::int64_t FROM_1601 = 116'444'736'000'000'000;
  const auto ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                     data.ftLastWriteTime.dwLowDateTime;
  return FileLook{(static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                  (ticks - FROM_1601) * 100, 0};
}

std::vector<std::optional<FileLook>> look_at_files(const fs::path& folder,
                                                   const std::vector<std::string>& names) {
  std::vector<std::optional<FileLook>> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(look_at_file(folder / base::path_from_utf8(name)));
  return out;
}

std::FILE* open_for_append(const fs::path& path) {
  // Text mode: line ends become CR LF. "N": not inherited by child processes.
  return _wfopen(path.c_str(), L"aN");
}

// Sockets and file handles have no per-process limit to raise on Windows.
void raise_open_file_limit() {}

}  // namespace platform
