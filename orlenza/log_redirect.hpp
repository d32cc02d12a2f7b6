// The program's log: the rotating writer that takes everything the process prints, and the
// redirection of standard output and standard error (the file descriptors themselves, so that
// libraries' own output lands there too) when the program runs installed or without a console.
// main() sets it up first of all.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace orlenza {

inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 1'000'000;

// $XDG_STATE_HOME/zentadok/logs/studio.log (~/.local/state when unset or empty); on Windows
// %LOCALAPPDATA%\Zentadok\logs\studio.log.
std::filesystem::path log_path();

// One writer per log file; write, flush and rotation are serialised by its lock. A file that
// cannot be opened takes nothing; failures never reach the caller.
class SafeRotatingLogger {
 public:
  explicit SafeRotatingLogger(std::filesystem::path path);
  ~SafeRotatingLogger();
  SafeRotatingLogger(const SafeRotatingLogger&) = delete;
  SafeRotatingLogger& operator=(const SafeRotatingLogger&) = delete;

  // Before the text goes out, a file larger than LOG_ROTATE_BYTES becomes "studio.log.1".
  void write(std::string_view text);
  void flush();
  bool isatty() const { return false; }

 private:
  void open();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

// Whether output should go to the log: the installed program, or a stream that is closed or
// the null device (started from a desktop launcher rather than a terminal).
bool needs_log_redirect();

// Sends file descriptors 1 and 2 through one pipe into a SafeRotatingLogger at log_path(), in
// the order written, when needs_log_redirect(). Keep the returned object until the end of
// main: its destruction drains what is still in the pipe. Null when nothing was redirected.
class LogRedirect;
std::unique_ptr<LogRedirect> setup_noconsole_logging();
std::unique_ptr<LogRedirect> redirect_output_to(const std::filesystem::path& path);

class LogRedirect {
 public:
  ~LogRedirect();
  LogRedirect(const LogRedirect&) = delete;
  LogRedirect& operator=(const LogRedirect&) = delete;

 private:
  friend std::unique_ptr<LogRedirect> redirect_output_to(const std::filesystem::path& path);
  LogRedirect() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orlenza
