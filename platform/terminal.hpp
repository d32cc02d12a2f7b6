// Whether the program's output goes to a terminal: the launcher then prints its console lines
// (the local address) for the person who started it.
#pragma once

namespace platform {

bool stdout_is_terminal();

}  // namespace platform
