// Where the program's log files live for this user: %LOCALAPPDATA%\Zentadok\logs on Windows,
// $XDG_STATE_HOME/zentadok/logs on Linux. Used by the launcher's log redirection.
#pragma once

#include <filesystem>

namespace platform {

// The log folder, read from the environment at every call; `user_home` stands in when the
// variable is unset or empty (its AppData\Local, or its .local/state). Nothing is created.
std::filesystem::path log_folder(const std::filesystem::path& user_home);

}  // namespace platform
