#include "tests/support/unserved_ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP socket bound to a free loopback port; returns the port through `port`.
int bound_socket(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  auto address = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fail("bind");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

RefusingPort::RefusingPort() { fd_ = bound_socket(port_); }

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::url() const { return url_of(port_); }

SilentPort::SilentPort(bool full_backlog) {
  listener_ = bound_socket(port_);
  // With a backlog of 0 the system still queues one connection; a SYN beyond the queue is
  // dropped, so the connecting side keeps waiting.
  if (::listen(listener_, full_backlog ? 0 : 16) != 0) fail("listen");
  if (!full_backlog) return;
  for (int attempt = 0; attempt < 64; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail("socket");
    fillers_.push_back(fd);
    auto address = loopback(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
    if (errno != EINPROGRESS) fail("connect");
    pollfd waiting{fd, POLLOUT, 0};
    // A connection that does not complete promptly means the queue is full.
    if (::poll(&waiting, 1, 100) == 0) return;
  }
  throw std::runtime_error("the connection queue of the silent port never filled");
}

SilentPort::~SilentPort() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

std::string SilentPort::url() const { return url_of(port_); }

}  // namespace test_support
