#include "platform/terminal.hpp"

#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "platform/windows/wide.hpp"

namespace platform {
namespace {

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

// What the console control handler puts back; only set while the echo is off.
HANDLE saved_input = nullptr;
DWORD saved_mode = 0;
std::atomic<bool> echo_off{false};

// Runs on a thread of its own on Ctrl+C, Ctrl+Break or a closed console window; FALSE hands the
// event on to the system's handler, which ends the process as usual.
BOOL WINAPI restore_on_control(DWORD) {
  if (echo_off.exchange(false)) SetConsoleMode(saved_input, saved_mode);
  return FALSE;
}

// Echo off for its lifetime, with the handler that restores it when the console ends the
// process.
class HiddenInput {
 public:
  explicit HiddenInput(HANDLE input) {
    if (!GetConsoleMode(input, &saved_mode)) return;
    saved_input = input;
    SetConsoleCtrlHandler(restore_on_control, TRUE);
    const DWORD quiet = (saved_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                        ENABLE_PROCESSED_INPUT;
    echo_off = true;
    if (!SetConsoleMode(input, quiet)) echo_off = false;
    active_ = true;
  }
  ~HiddenInput() {
    if (!active_) return;
    if (echo_off.exchange(false)) SetConsoleMode(saved_input, saved_mode);
    SetConsoleCtrlHandler(restore_on_control, FALSE);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  bool active_ = false;
};

void write_error_stream(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (is_console(err)) {
    // The console shows UTF-16; UTF-8 bytes would come out in the console's code page.
    const std::wstring wide = windows::widen(text);
    DWORD written = 0;
    WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    std::cerr << text << std::flush;
  }
}

// One line from the console as typed (UTF-16, so Czech letters survive), without its line end;
// nothing at the end of input (Ctrl+Z, or a failed read such as after Ctrl+C).
std::optional<std::wstring> read_console_line(HANDLE input) {
  std::wstring line;
  wchar_t buf[256];
  for (;;) {
    DWORD n = 0;
    if (!ReadConsoleW(input, buf, 256, &n, nullptr) || n == 0) return std::nullopt;
    line.append(buf, n);
    if (auto end = line.find(L'\n'); end != std::wstring::npos) {
      line.resize(end);
      break;
    }
  }
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  if (!line.empty() && line.front() == L'\x1A') return std::nullopt;
  return line;
}

bool handle_missing(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

}  // namespace

void attach_parent_console() {
  struct Stream {
    DWORD which;
    std::FILE* file;
    const char* device;
    const char* mode;
    bool missing;
  };
  Stream streams[] = {{STD_INPUT_HANDLE, stdin, "CONIN$", "r", false},
                      {STD_OUTPUT_HANDLE, stdout, "CONOUT$", "w", false},
                      {STD_ERROR_HANDLE, stderr, "CONOUT$", "w", false}};
  bool any = false;
  for (auto& s : streams) any |= s.missing = handle_missing(s.which);
  // Started from the desktop there is no such console, and the streams stay without handles
  // (the launcher's log takes them then).
  if (!any || !AttachConsole(ATTACH_PARENT_PROCESS)) return;
  for (auto& s : streams) {
    if (!s.missing || !std::freopen(s.device, s.mode, s.file)) continue;
    SetStdHandle(s.which, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(s.file))));
  }
  std::ios::sync_with_stdio(true);
}

bool stdin_is_terminal() { return is_console(GetStdHandle(STD_INPUT_HANDLE)); }
bool stdout_is_terminal() { return is_console(GetStdHandle(STD_OUTPUT_HANDLE)); }

std::optional<std::string> read_hidden_line(const std::string& prompt) {
  write_error_stream(prompt);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!is_console(input)) {
    // Redirected input has no echo to switch off.
    std::string line;
    if (!std::getline(std::cin, line)) {
      std::cerr << '\n';
      return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  std::optional<std::wstring> line;
  {
    HiddenInput hidden(input);
    line = read_console_line(input);
  }
  // The Enter key was not echoed either.
  write_error_stream("\n");
  if (!line) return std::nullopt;
  return windows::narrow(*line);
}

}  // namespace platform
