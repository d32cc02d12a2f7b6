// Names of the program's threads as the system shows them (in ps, top, a debugger):
// "orlenza-api", "orlenza-heartbeat", "tray-watcher", "log-writer". Each thread names itself.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Names the calling thread; a name longer than 15 bytes is cut there (Linux's limit), at a
// character boundary. Failure is ignored: a name is only a help for people.
void set_thread_name(std::string_view name);
// The calling thread's name as the system holds it.
std::string thread_name();

}  // namespace platform
