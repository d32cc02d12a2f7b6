/*
 * Reads, lists, replaces and inspects files with direct system calls. A replacement has two
 * stages: prepare_replace writes and syncs a temporary file beside the target, then commit renames
 * it over the target or discard unlinks it. replace_file runs prepare and commit in one go and
 * then syncs the folder. Failures while reading or replacing are thrown as filesystem_error,
 * whereas listing and inspecting report them in the return value.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "base/thread_checks.hpp"
#include "platform/linux/files.hpp"

namespace platform {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int err) {
  throw std::filesystem::filesystem_error(what, path,
                                          std::error_code(err, std::generic_category()));
}

// Sole owner of a descriptor, so that it is closed when a function throws; a negative value means
// there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor cannot close a number that the kernel may have given to
  // another file since.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISDIR(mode)) return EntryType::directory;
  return EntryType::other;
}

}  // namespace

std::string read_file(const std::filesystem::path& path, std::optional<std::uint64_t> max_bytes) {
  base::assert_may_block("platform::read_file");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("read_file", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("read_file", path, errno);
  if (S_ISDIR(st.st_mode)) fail("read_file", path, EISDIR);
  const std::uint64_t limit = max_bytes.value_or(UINT64_MAX);
  auto too_large = [] { throw base::FileTooLarge("Soubor je větší než povolený limit."); };
  // The reported size only allows an early refusal and a reserve. Some files, such as those in
  // /proc, report 0 yet have content, so the loop reads until read returns 0.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) too_large();
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read_file", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the limit too.
    if (out.size() > limit) too_large();
  }
  return out;
}

PreparedReplace prepare_replace(const std::filesystem::path& target, std::string_view data,
                                std::optional<std::filesystem::perms> mode) {
  base::assert_may_block("platform::prepare_replace");
  const auto folder = target.parent_path();
  const std::string name = target.filename().native();
  // Without a mode the umask decides: 0666 under umask 022 gives 0644. With one, the file never
  // starts out wider than asked, so 0600 is private from its creation.
  const mode_t create_mode = mode ? static_cast<mode_t>(*mode) & 0777 : 0666;
  std::filesystem::path tmp;
  int raw_fd = -1;
  // Exclusive and without following a link: whatever already has the name makes another name
  // be tried, never a write through it.
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    tmp = folder / base::temp_name_for(name);
    raw_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (raw_fd < 0 && errno != EEXIST) fail("replace_file", tmp, errno);
  }
  if (raw_fd < 0) fail("replace_file", tmp, EEXIST);
  Fd fd(raw_fd);
  // The error code comes in as an argument because close and unlink may overwrite errno. It ends
  // in a throw, so callers do not continue after it.
  auto cleanup_fail = [&](int err) {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    fail("replace_file", tmp, err);
  };
  // The creation mode passed the umask; the wanted mode is set before the file is visible.
  if (mode) (void)::fchmod(fd.get(), static_cast<mode_t>(*mode));
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      cleanup_fail(errno);
    }
    // write may take fewer bytes than offered; the rest goes in the next round.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) cleanup_fail(errno);
  // close can still report a write error. The descriptor is released first, since it must not be
  // closed again even when close fails.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("replace_file", tmp, err);
  }
  return PreparedReplace(std::move(tmp), target);
}

// Works once: temporary_ is emptied before the rename, so a second commit throws EINVAL and a
// later discard does nothing. When the rename fails, the old target stays and the temporary file
// is unlinked.
void PreparedReplace::commit() {
  if (temporary_.empty()) fail("replace_file", target_, EINVAL);
  const std::filesystem::path tmp = std::exchange(temporary_, {});
  if (::rename(tmp.c_str(), target_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("replace_file", target_, err);
  }
}

void PreparedReplace::discard() noexcept {
  if (temporary_.empty()) return;
  ::unlink(temporary_.c_str());
  temporary_.clear();
}

void sync_folder(const std::filesystem::path& folder) noexcept {
  // A rename is lasting only once its folder is synced. A target such as "a.txt" has an empty
  // parent path, which stands for the current folder. Failure is ignored, as the replacement
  // itself has already happened.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
}

void replace_file(const std::filesystem::path& target, std::string_view data,
                  std::optional<std::filesystem::perms> mode) {
  PreparedReplace prepared = prepare_replace(target, data, mode);
  prepared.commit();
  sync_folder(target.parent_path());
}

namespace linux_files {

// Trusts d_type where it is conclusive, which saves a stat per entry. A link gets link = true and
// the type of what it points to: a link to a folder yields directory, a dangling one missing.
DirectoryEntry classify(int dir_fd, const char* name, unsigned char d_type) {
  DirectoryEntry entry{name, EntryType::other, false};
  switch (d_type) {
    case DT_REG:
      entry.type = EntryType::regular;
      return entry;
    case DT_DIR:
      entry.type = EntryType::directory;
      return entry;
    case DT_LNK:
    case DT_UNKNOWN:
      break;
    default:
      return entry;
  }
  struct stat st {};
  if (d_type == DT_UNKNOWN) {
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone between the listing and the look: as good as a dangling link.
      entry.type = EntryType::missing;
      return entry;
    }
    if (!S_ISLNK(st.st_mode)) {
      entry.type = type_of(st.st_mode);
      return entry;
    }
  }
  entry.link = true;
  // Flag 0 follows the link, unlike the look above, which had to see the link itself.
  entry.type = ::fstatat(dir_fd, name, &st, 0) == 0 ? type_of(st.st_mode) : EntryType::missing;
  return entry;
}

}  // namespace linux_files

// Returns false when the folder cannot be opened. The callback runs while the folder is still
// open, once per entry, in the order readdir gives.
bool list_directory(const std::filesystem::path& folder,
                    const std::function<void(const DirectoryEntry&)>& each) {
  base::assert_may_block("platform::list_directory");
  // Closed however the listing ends (a callback may throw).
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return false;
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    const char* n = e->d_name;
    // Skips exactly "." and ".."; other names with a leading dot, such as ".x" or "..x", are
    // passed on.
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    each(linux_files::classify(dir_fd, n, e->d_type));
  }
  return true;
}

namespace {

FileLook look_of(const struct stat& st) {
  auto ns = [](const timespec& t) {
    // Widened before multiplying; 2 s and 5 ns become 2000000005.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileLook{static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

std::optional<FileLook> look_at_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return look_of(st);
}

// The result matches names index by index, with nullopt for a file that cannot be looked at. If
// the folder cannot be opened, all are nullopt. The folder's path is resolved once and each name
// is looked up from its descriptor.
std::vector<std::optional<FileLook>> look_at_files(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& names) {
  std::vector<std::optional<FileLook>> out(names.size());
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    struct stat st {};
    if (::fstatat(dir.get(), names[i].c_str(), &st, 0) == 0) out[i] = look_of(st);
  }
  return out;
}

std::FILE* open_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // A file made before by an older version, or under a looser umask.
  (void)::fchmod(fd, 0600);
  std::FILE* file = ::fdopen(fd, "a");
  // fdopen takes over the descriptor only when it succeeds; until then it has to be closed here.
  if (!file) ::close(fd);
  return file;
}

// Raises the soft limit to the hard one, as far as a process may go without privileges. Failure is
// not reported and leaves the limit as it was.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // An unlimited hard limit is refused as a soft one; the kernel's own ceiling is the most.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 && limit.rlim_max == RLIM_INFINITY) {
    limit.rlim_cur = 1 << 20;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace platform
