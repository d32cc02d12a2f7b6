#include "platform/native_socket.hpp"

// winsock2.h first: mstcpip.h builds on its types.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <system_error>

namespace platform {

NativeSocket bind_loopback_socket(std::uint16_t& port) {
  // Winsock counts its users; this one stays for the life of the process, like the server.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::system_error(WSASYSNOTREADY, std::system_category(), "WSAStartup");
  // Overlapped, as the event loop's completion port needs; never inherited by child programs.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    throw std::system_error(WSAGetLastError(), std::system_category(), "socket");
  // No other program may bind the same port while we hold it.
  BOOL exclusive = TRUE;
  (void)setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = WSAGetLastError();
    closesocket(s);
    throw std::system_error(error, std::system_category(), "bind");
  }
  port = ntohs(address.sin_port);
  return static_cast<NativeSocket>(s);
}

void acknowledge_promptly(NativeSocket socket) noexcept {
  DWORD every_segment = 1;
  DWORD returned = 0;
  (void)::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_SET_ACK_FREQUENCY, &every_segment,
                   sizeof every_segment, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace platform
