// The desktop program's entry: where the web user interface lies, and the run without a window
// (the local server with the engine until the user interrupts it). main() calls it.
#pragma once

#include <filesystem>

namespace orlenza {

// The folder of the web user interface: an installed program's own copy, else "ui" beside the
// program's sources.
std::filesystem::path get_ui_dir();

// Starts the local server with the engine and the user interface, prints its address and the
// start URL with the token, and runs until SIGINT or SIGTERM; then stops the server. Returns
// the exit code.
int run_without_window();

}  // namespace orlenza
