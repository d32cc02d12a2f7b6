/*
 * Reads a line with the echo off by keeping a guard object alive around the read: its constructor
 * saves the terminal settings and its destructor puts them back. The saved settings and the flag
 * are at file scope because the signal handler, which receives only the signal number, needs them
 * too. Two guards must therefore not overlap.
 */
#include "platform/terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <iostream>

namespace platform {
namespace {

// What the signal handler puts back; only set while the echo is off.
termios saved_terminal{};
volatile sig_atomic_t echo_off = 0;

constexpr std::array<int, 4> RESTORING_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The raised signal stays blocked until this handler returns, then the default action ends the
// process.
extern "C" void restore_and_reraise(int signal) {
  if (echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Echo off for its lifetime, with the handlers that restore it on a fatal signal.
class HiddenInput {
 public:
  HiddenInput() {
    // Fails when input is a pipe or file; active_ then stays false and the destructor changes
    // nothing.
    if (::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < RESTORING_SIGNALS.size(); ++i)
      ::sigaction(RESTORING_SIGNALS[i], &action, &previous_[i]);
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the Enter key's newline, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    // Set before the change, so a signal arriving in between still restores the echo.
    echo_off = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) echo_off = 0;
    active_ = true;
  }
  ~HiddenInput() {
    if (!active_) return;
    // Restored while the handlers are still installed, so a signal here cannot leave the echo off.
    if (echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    echo_off = 0;
    for (std::size_t i = 0; i < RESTORING_SIGNALS.size(); ++i)
      ::sigaction(RESTORING_SIGNALS[i], &previous_[i], nullptr);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  bool active_ = false;
  std::array<struct sigaction, RESTORING_SIGNALS.size()> previous_{};
};

}  // namespace

void attach_parent_console() {}

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<std::string> read_hidden_line(const std::string& prompt) {
  std::cerr << prompt << std::flush;
  HiddenInput hidden;
  std::string line;
  if (!std::getline(std::cin, line)) {
    std::cerr << '\n';
    return std::nullopt;
  }
  // "abc\r" gives "abc"; an empty line gives an empty string, not nullopt.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace platform
