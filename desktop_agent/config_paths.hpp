// Where the program keeps its data: the agent home and the files in it, the user's home folder,
// and the folder of the program's own resource files (default agents, help, web UI).
#pragma once

#include <filesystem>
#include <string>

namespace desktop_agent {

// ZENTADOK_AGENT_HOME when set and not empty (taken as written, relative stays relative),
// otherwise ".zentadok_agent" in the user's home folder. Never created here.
std::filesystem::path agent_home();
std::filesystem::path config_path();
std::filesystem::path agents_path();
std::filesystem::path state_path();

// The user's home folder: HOME, or the password database entry when HOME is not set.
std::filesystem::path user_home();

// A leading "~" (alone, before a separator, or naming a user) becomes that home folder; a user
// that does not exist leaves the text as it is. For folders the user types: the base folder,
// the folder the window asks to open.
std::string expand_home(const std::string& text);

// Root of the resource files: "share/zentadok" beside the installed program when present,
// otherwise the source tree the program was built from.
std::filesystem::path resource_dir();
// The web user interface's folder, found the same way: "orlenza/ui" (or, in an installation
// that keeps it flat, "ui") under the installed resources, else "orlenza/ui" in the source tree.
std::filesystem::path ui_dir();

}  // namespace desktop_agent
