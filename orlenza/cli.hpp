// The command line of `orlenza`: the program itself without a command, or one of the commands
// (login, logout, pair, connect-ollama, local-ollama, status, url, open) that work on the agent
// home through the account service, the same rules as the local API. main() parses and runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orlenza/launcher.hpp"

namespace orlenza {

// Exit codes of every command.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

struct Invocation {
  enum class Kind { run, command, help, version, usage_error };
  Kind kind = Kind::run;
  RunOptions run;       // Kind::run
  std::string command;  // Kind::command; Kind::help of one command (empty: the program's)
  std::vector<std::string> operands;
  // "--name" → nothing, "--name=value" → value.
  std::map<std::string, std::optional<std::string>> options;
  std::string error;  // Kind::usage_error: one Czech line
};

// Never fails: wrong usage is an Invocation of Kind::usage_error.
Invocation parse_command_line(const std::vector<std::string>& args);

// Everything but Kind::run: help, version, usage errors and the commands. Output on standard
// output; failures as one line on standard error. Returns the exit code.
int run_invocation(const Invocation& invocation);

}  // namespace orlenza
