#include "platform/output_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>

#include "platform/threads.hpp"

namespace platform {
namespace {

// Closed, or the null device: nobody would ever read what goes there.
bool stream_missing(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  struct stat null_st {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null_st) == 0 && st.st_rdev == null_st.st_rdev;
}

void flush_all() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace

void make_standard_streams_valid() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, as every lower one is open by now.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

bool output_goes_nowhere() {
  return stream_missing(STDOUT_FILENO) || stream_missing(STDERR_FILENO);
}

struct OutputCapture::Impl {
  std::function<void(std::string_view)> sink;
  int read_fd = -1;
  std::atomic<bool> finishing{false};
  std::thread reader;
};

OutputCapture::~OutputCapture() {
  if (!impl_) return;
  flush_all();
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

std::unique_ptr<OutputCapture> OutputCapture::start(std::function<void(std::string_view)> sink) {
  // A closed standard stream would otherwise hand its number to the pipe.
  make_standard_streams_valid();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::unique_ptr<OutputCapture> capture(new OutputCapture());
  capture->impl_ = std::make_unique<Impl>();
  auto& impl = *capture->impl_;
  impl.sink = std::move(sink);
  impl.read_fd = fds[0];
  flush_all();
  // Both descriptors share the one pipe, so the sink gets things in the order in which they
  // were written whichever stream they took. The duplicates are inheritable on purpose: child
  // processes write there as well.
  ::dup2(fds[1], STDOUT_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  impl.reader = std::thread([&impl] {
    set_thread_name("log-writer");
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
        impl.sink(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  });
  return capture;
}

}  // namespace platform
