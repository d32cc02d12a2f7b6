// The system's handle of a socket, as a bound socket is handed from the code that binds it to
// the server that listens on it (net/http_server), and the socket options the HTTP client sets
// that Asio does not offer. Its type differs between the systems.
#pragma once

#include <cstdint>

namespace platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// A TCP socket bound to 127.0.0.1 on a port the system picks, not yet listening, and the port
// in `port`. Made without an event loop, so that the server's loop can adopt it: Windows
// cannot move a socket from one loop to another where the socket release of Windows 8.1 is
// missing (Wine). Throws std::system_error.
NativeSocket bind_loopback_socket(std::uint16_t& port);

// Has the system acknowledge data received on `socket` at once instead of delaying the
// acknowledgement. A server that writes an answer's head and body separately without
// TCP_NODELAY holds the body back until its head is acknowledged, and on a kept connection a
// delayed acknowledgement costs 40 ms (Linux) to 200 ms (Windows) per answer. Call it after
// every read: Linux drops the mode again by itself (TCP_QUICKACK); Windows keeps it for the
// socket (an acknowledgement frequency of 1), where Wine may ignore it. Best effort: a refusal
// changes nothing else.
void acknowledge_promptly(NativeSocket socket) noexcept;

}  // namespace platform
