// The process's standard output and standard error taken over at the system level (the streams
// themselves, so that libraries and child processes write there too) and handed to one sink
// in the order written. The launcher's log (orlenza/log_redirect) is built on it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace platform {

// Closed standard streams (input, output, error) become the null device, so that no file or
// pipe opened later takes their numbers and receives what the program prints. main() calls it
// before anything else is opened; a no-op where the system keeps those numbers reserved.
void make_standard_streams_valid();

// Whether standard output or standard error goes nowhere: closed, or the null device (the
// program was started from a desktop launcher rather than a terminal).
bool output_goes_nowhere();

class OutputCapture {
 public:
  // Points both streams at one pipe read by the thread "log-writer", which calls `sink` with
  // what arrives. Null when the pipe cannot be made; nothing changed then.
  static std::unique_ptr<OutputCapture> start(std::function<void(std::string_view)> sink);
  // Points the streams at the null device and drains what is still in the pipe. A child that
  // inherited the streams may hold the pipe open, so the end is not waited for.
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

 private:
  OutputCapture() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
