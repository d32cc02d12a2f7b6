#include "platform/native_socket.hpp"

// winsock2.h first: mstcpip.h builds on its types.
#include <winsock2.h>

#include <mstcpip.h>

namespace platform {

void acknowledge_promptly(NativeSocket socket) noexcept {
  DWORD every_segment = 1;
  DWORD returned = 0;
  (void)::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_SET_ACK_FREQUENCY, &every_segment,
                   sizeof every_segment, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace platform
