// Where the user's and the program's folders are: the home folder (settings, "~" in folder
// names), the program's per-user state folder (the log) and the running program's own file (the
// installed resources beside it). Used by config_paths, the account rules and the launcher.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// $HOME (%USERPROFILE% on Windows), else the account's home from the user database, else the
// current folder.
std::filesystem::path home_folder();
// The home folder of the account named `user`, for "~user/..."; nothing when there is none.
std::optional<std::filesystem::path> home_folder_of(const std::string& user);
// The running program's own file; empty when the system cannot tell.
std::filesystem::path program_path();

}  // namespace platform
