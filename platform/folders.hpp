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

// On Linux the `orlenza` that the user starts is a small program that answers a second start
// of the window itself and hands every other start to the full program, "lib/orlenza" below
// its own prefix when installed (bin/orlenza → lib/orlenza/orlenza), "lib/orlenza" beside it in
// a build folder. This is the full program for the small one at `starter`; empty when neither
// place holds it (and always on Windows, which has one program).
std::filesystem::path full_program_for(const std::filesystem::path& starter);
// The program the user starts: the small one when this process is the full program it handed
// on to, otherwise program_path(). What the installation's folders and the autostart entry
// are found from.
std::filesystem::path started_program_path();

}  // namespace platform
