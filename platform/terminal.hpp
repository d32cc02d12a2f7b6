// The terminal: whether standard input is one and a line typed with the echo off (a password,
// a key), for the command line; whether standard output is one, for the launcher's address line.
#pragma once

#include <optional>
#include <string>

namespace platform {

// A program of the Windows window subsystem starts without streams even when typed in a
// console: it takes the console of the program that started it, when there is one, for each
// standard stream that has no handle (a redirected stream stays as it is). Nothing happens on
// Linux, where a program always inherits its streams.
void attach_parent_console();

bool stdin_is_terminal();
bool stdout_is_terminal();

// Writes `prompt` on standard error and reads one line from the terminal on standard input
// with the echo off. The terminal's settings come back on every way out, also on Ctrl+C (the
// signal then takes its usual course). Nothing at the end of input.
std::optional<std::string> read_hidden_line(const std::string& prompt);

}  // namespace platform
