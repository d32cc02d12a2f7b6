// The system's handle of a socket, as a bound socket is handed from the code that binds it to
// the server that listens on it (net/http_server). Its type differs between the systems.
#pragma once

#include <cstdint>

namespace platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

}  // namespace platform
