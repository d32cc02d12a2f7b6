#include "orlenza/log_redirect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "desktop_agent/config_paths.hpp"
#include "platform/threads.hpp"

namespace orlenza {
namespace fs = std::filesystem;

fs::path log_path() {
#ifdef _WIN32
  const char* local = std::getenv("LOCALAPPDATA");
  fs::path base =
      (local && *local) ? fs::path(local) : desktop_agent::user_home() / "AppData" / "Local";
  return base / "Zentadok" / "logs" / "studio.log";
#else
  const char* state = std::getenv("XDG_STATE_HOME");
  fs::path base =
      (state && *state) ? fs::path(state) : desktop_agent::user_home() / ".local" / "state";
  return base / "zentadok" / "logs" / "studio.log";
#endif
}

SafeRotatingLogger::SafeRotatingLogger(fs::path path) : path_(std::move(path)) {
  std::lock_guard lock(mutex_);
  open();
}

SafeRotatingLogger::~SafeRotatingLogger() {
  if (file_) std::fclose(file_);
}

void SafeRotatingLogger::open() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  bool folder_ok = !ec;
  if (folder_ok) {
    auto size = fs::file_size(path_, ec);
    if (!ec && size > LOG_ROTATE_BYTES) {
      // A failure here leaves the current file in place; the next write tries again.
      auto old = path_;
      old += ".1";
      std::error_code rc;
      fs::remove(old, rc);
      if (!rc) fs::rename(path_, old, rc);
    }
    file_ = std::fopen(path_.c_str(), "ae");
  }
  if (!file_) file_ = std::fopen("/dev/null", "we");
}

void SafeRotatingLogger::write(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  std::error_code ec;
  auto size = fs::file_size(path_, ec);
  if (!ec && size > LOG_ROTATE_BYTES) open();
  if (!file_) return;
  (void)std::fwrite(text.data(), 1, text.size(), file_);
  (void)std::fflush(file_);
}

void SafeRotatingLogger::flush() {
  std::lock_guard lock(mutex_);
  if (file_) (void)std::fflush(file_);
}

namespace {

// Closed, or the null device: nobody would ever read what goes there.
bool stream_missing(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  struct stat null_st {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null_st) == 0 && st.st_rdev == null_st.st_rdev;
}

bool installed_program() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return fs::is_directory(exe.parent_path().parent_path() / "share" / "zentadok", ec);
}

}  // namespace

bool needs_log_redirect() {
  return installed_program() || stream_missing(STDOUT_FILENO) || stream_missing(STDERR_FILENO);
}

struct LogRedirect::Impl {
  std::unique_ptr<SafeRotatingLogger> logger;
  int read_fd = -1;
  std::atomic<bool> finishing{false};
  std::thread reader;
};

LogRedirect::~LogRedirect() {
  if (!impl_) return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A child that inherited the streams (the web view's own process, say) may still hold the
  // pipe open, so the reader drains what is there and stops instead of waiting for the end.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
  }
  impl_->finishing = true;
  if (impl_->reader.joinable()) impl_->reader.join();
  ::close(impl_->read_fd);
}

std::unique_ptr<LogRedirect> redirect_output_to(const fs::path& path) {
  // A closed standard stream would otherwise hand its number to the pipe.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1) (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::unique_ptr<LogRedirect> redirect(new LogRedirect());
  redirect->impl_ = std::make_unique<LogRedirect::Impl>();
  auto& impl = *redirect->impl_;
  impl.logger = std::make_unique<SafeRotatingLogger>(path);
  impl.read_fd = fds[0];
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Both descriptors share the one pipe, so the log keeps the order in which things were
  // written whichever stream they took. The duplicates are inheritable on purpose: child
  // processes write to the log as well.
  ::dup2(fds[1], STDOUT_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  impl.reader = std::thread([&impl] {
    platform::set_thread_name("log-writer");
    char buf[16384];
    for (;;) {
      const bool last_round = impl.finishing;
      pollfd p{impl.read_fd, POLLIN, 0};
      int ready = ::poll(&p, 1, last_round ? 0 : 200);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        if (last_round) break;
        continue;
      }
      ssize_t n = ::read(impl.read_fd, buf, sizeof buf);
      if (n > 0) {
        impl.logger->write(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  });
  return redirect;
}

std::unique_ptr<LogRedirect> setup_noconsole_logging() {
  if (!needs_log_redirect()) return nullptr;
  return redirect_output_to(log_path());
}

}  // namespace orlenza
