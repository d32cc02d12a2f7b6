// Child processes started without a shell: the program and each argument reach the child as
// they are, so no text can become a second command. Used by hardware detection (nvidia-smi)
// and by opening folders and web pages (platform/opener).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessOptions {
  // After this the child (and every process it started) is killed and the result says so.
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  // Instead of killing a child that outlives the time-out, stop waiting and let it run on (its
  // exit is still collected). For handlers that may stay open, such as a browser.
  bool leave_running = false;
  // Standard output is kept up to this many bytes; the rest is read and dropped, so that a
  // chatty child never blocks on a full pipe. 0: standard output is null. Standard input and
  // standard error are always null.
  std::size_t max_output = 1 << 20;
  // Folders searched for a program named without a "/", separated by ":" (";" on Windows);
  // none: the PATH of this process.
  std::optional<std::string> search_path = std::nullopt;
};

struct ProcessResult {
  // False when the program was not found or could not be started; nothing else is then set.
  bool started = false;
  bool timed_out = false;
  // The exit status when the child exited on its own; -1 when a signal ended it.
  int exit_code = -1;
  std::string output;
  bool output_truncated = false;
};

// Runs `program` with `args` and waits for it, at most `options.timeout`. Blocking: call it on
// the worker pool, never on an event loop. Never throws for a failure of the child.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The full path of `program` as run_process would start it, or nothing.
std::optional<std::string> find_program(const std::string& program,
                                        const std::optional<std::string>& search_path = {});

}  // namespace platform
