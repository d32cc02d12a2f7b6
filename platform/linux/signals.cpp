#include "platform/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

namespace platform {
namespace {

// The handler may only do async-signal-safe work: it writes one byte to a pipe. Handlers,
// unlike a blocked signal mask, are not passed on to child processes.
int g_write_fd = -1;
constexpr char QUIT = 'q';
constexpr char END = 'x';

void on_signal(int) {
  const int saved = errno;
  (void)!::write(g_write_fd, &QUIT, 1);
  errno = saved;
}

}  // namespace

struct QuitSignals::Impl {
  int fds[2] = {-1, -1};
  struct sigaction old_int {
  }, old_term{};
  std::thread thread;
};

QuitSignals::QuitSignals(std::function<void()> on_quit) : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->fds, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  g_write_fd = impl_->fds[1];
  int read_fd = impl_->fds[0];
  impl_->thread = std::thread([read_fd, on_quit = std::move(on_quit)] {
    pthread_setname_np(pthread_self(), "signal-wait");
    for (;;) {
      pollfd p{read_fd, POLLIN, 0};
      if (::poll(&p, 1, -1) <= 0) continue;
      char c = 0;
      if (::read(read_fd, &c, 1) != 1) continue;
      if (c == END) return;
      try {
        on_quit();
      } catch (...) {
        // A failing quit leaves the program to its other ways out.
      }
    }
  });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->old_int);
  ::sigaction(SIGTERM, &sa, &impl_->old_term);
}

QuitSignals::~QuitSignals() {
  ::sigaction(SIGINT, &impl_->old_int, nullptr);
  ::sigaction(SIGTERM, &impl_->old_term, nullptr);
  // A blocking write: the end marker must not be lost behind a full pipe of quit requests.
  ::fcntl(impl_->fds[1], F_SETFL, 0);
  (void)!::write(impl_->fds[1], &END, 1);
  impl_->thread.join();
  g_write_fd = -1;
  ::close(impl_->fds[0]);
  ::close(impl_->fds[1]);
}

}  // namespace platform
