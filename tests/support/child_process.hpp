// A program started by a test that keeps running while the test talks to it: its standard
// output and error read line by line, signals, and its exit status. For tests of the orlenza
// executable (second starts, killed instances, headless runs).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/eventually.hpp"

namespace test_support {

class ChildProcess {
 public:
  // Starts `program` with `args`; `env` entries are set (a value of nullopt removes the
  // variable) on top of this process's environment. Standard input is the null device.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {});
  ~ChildProcess();  // kills the child when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until a line contains `text`; false when the child ended or time ran out.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout = PATIENCE);
  // Waits for the exit status (-1 after a signal, or when time ran out).
  std::optional<int> wait(std::chrono::milliseconds timeout = PATIENCE);
  void send(int signal);
  // Everything read so far, both streams as they came.
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string output_;
  std::size_t scanned_ = 0;
};

}  // namespace test_support
