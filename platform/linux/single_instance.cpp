#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace platform {
namespace {

constexpr const char* LOCK_NAME = "orlenza.lock";
constexpr const char* SOCKET_NAME = "orlenza.sock";
constexpr char SHOW_SIGNAL = 's';
constexpr char WAKE_SIGNAL = 'w';
constexpr char QUIT_SIGNAL = 'q';

char signal_of(InstanceMessage message) {
  switch (message) {
    case InstanceMessage::show:
      return SHOW_SIGNAL;
    case InstanceMessage::wake:
      return WAKE_SIGNAL;
    case InstanceMessage::quit:
      return QUIT_SIGNAL;
  }
  return SHOW_SIGNAL;
}

// A socket path longer than sun_path cannot be used; the instance then runs without a listener.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool send_signal(const std::filesystem::path& socket_path, char signal) {
  auto addr = socket_address(socket_path);
  if (!addr) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The first instance may still be starting and have no socket yet: then nothing is woken.
  bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0 &&
              ::send(fd, &signal, 1, MSG_NOSIGNAL) == 1;
  ::close(fd);
  return sent;
}

class FlockInstance final : public InstanceLock {
 public:
  FlockInstance(int lock_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}

  ~FlockInstance() override {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
    if (socket_fd_ >= 0) {
      ::close(socket_fd_);
      std::error_code ec;
      std::filesystem::remove(socket_path_, ec);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  bool held() const override { return lock_fd_ >= 0; }

  void listen(std::function<void()> on_show, std::function<void()> on_wake,
              std::function<void()> on_quit) override {
    if (lock_fd_ < 0 || listener_.joinable()) return;
    auto addr = socket_address(socket_path_);
    if (!addr) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    // A socket left by a killed instance would make bind fail; holding the lock proves that no
    // one listens on it any more.
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);
    // The socket file gets its mode at bind time; the mask keeps other users out from the first
    // moment. Only the main thread runs this early, before other threads exist.
    mode_t old_mask = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    ::umask(old_mask);
    if (rc != 0 || ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return;
    }
    socket_fd_ = fd;
    listener_ = std::thread([this, on_show = std::move(on_show), on_wake = std::move(on_wake),
                             on_quit = std::move(on_quit)] { serve(on_show, on_wake, on_quit); });
  }

 private:
  void serve(const std::function<void()>& on_show, const std::function<void()>& on_wake,
             const std::function<void()>& on_quit) {
    pthread_setname_np(pthread_self(), "instance-listen");
    const uid_t own_uid = ::geteuid();
    while (!stop_) {
      pollfd p{socket_fd_, POLLIN, 0};
      // Wakes at least once a second to see the stop request.
      if (::poll(&p, 1, 1000) <= 0) continue;
      int client = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ucred cred{};
      socklen_t len = sizeof(cred);
      bool same_user =
          ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == own_uid;
      char c = 0;
      pollfd q{client, POLLIN, 0};
      bool got = ::poll(&q, 1, 1000) > 0 && ::recv(client, &c, 1, 0) == 1;
      ::close(client);
      if (!same_user || !got) continue;
      const std::function<void()>* handler = c == SHOW_SIGNAL   ? &on_show
                                             : c == WAKE_SIGNAL ? &on_wake
                                             : c == QUIT_SIGNAL ? &on_quit
                                                                : nullptr;
      if (!handler || !*handler) continue;
      try {
        (*handler)();
      } catch (...) {
        // A failed request leaves the listener waiting for the next one.
      }
    }
  }

  int lock_fd_;
  int socket_fd_ = -1;
  std::filesystem::path socket_path_;
  std::atomic<bool> stop_{false};
  std::thread listener_;
};

}  // namespace

InstanceResult claim_single_instance(const std::filesystem::path& agent_home, bool signal_show) {
  std::error_code ec;
  std::filesystem::create_directories(agent_home, ec);
  const auto lock_path = agent_home / LOCK_NAME;
  const auto socket_path = agent_home / SOCKET_NAME;

  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {InstanceClaim::first, std::make_unique<FlockInstance>(-1, socket_path)};
  int err = 0;
  // instance_running() holds a shared lock for an instant; a start that meets it tries again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      return {InstanceClaim::first, std::make_unique<FlockInstance>(fd, socket_path)};
    err = errno;
    if (err != EWOULDBLOCK) break;
  }
  ::close(fd);
  if (err != EWOULDBLOCK)
    return {InstanceClaim::first, std::make_unique<FlockInstance>(-1, socket_path)};
  if (signal_show) send_signal(socket_path, SHOW_SIGNAL);
  return {InstanceClaim::other_running, nullptr};
}

bool instance_running(const std::filesystem::path& agent_home) {
  int fd = ::open((agent_home / LOCK_NAME).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared lock is refused exactly while an instance holds its exclusive one.
  const bool running = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // drops the shared lock, if taken
  return running;
}

bool signal_instance(const std::filesystem::path& agent_home, InstanceMessage message) {
  return send_signal(agent_home / SOCKET_NAME, signal_of(message));
}

}  // namespace platform
