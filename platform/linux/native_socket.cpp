/*
 * Binds a TCP socket to the IPv4 loopback address and requests prompt acknowledgements on a given
 * socket. The bound socket is not yet listening, and the caller must close it.
 */
#include "platform/native_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

NativeSocket bind_loopback_socket(std::uint16_t& port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::system_error(errno, std::system_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, as close may overwrite errno.
    const int error = errno;
    ::close(s);
    throw std::system_error(error, std::system_category(), "bind");
  }
  port = ntohs(address.sin_port);
  return s;
}

void acknowledge_promptly(NativeSocket socket) noexcept {
  int on = 1;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace platform
