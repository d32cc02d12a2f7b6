// Questions to the user on the terminal: whether standard input is one, and a line typed with
// the echo off (a password, a key). Used by the command line.
#pragma once

#include <optional>
#include <string>

namespace platform {

bool stdin_is_terminal();

// Writes `prompt` on standard error and reads one line from the terminal on standard input
// with the echo off. The terminal's settings come back on every way out, also on Ctrl+C (the
// signal then takes its usual course). Nothing at the end of input.
std::optional<std::string> read_hidden_line(const std::string& prompt);

}  // namespace platform
