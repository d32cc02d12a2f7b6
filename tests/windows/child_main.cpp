// A child program for the process tests: "echo" writes each further argument (UTF-8) in square
// brackets on a line of its own and exits with 3; "sleep" waits half a minute, "linger" ten
// minutes; "flood" writes 100,000 bytes. Copied as msedge.exe or browser.exe it stands in for
// Edge or the default browser: it writes its arguments, one a line, into the file that
// ZK_FAKE_EDGE_LOG names. The default browser then ends, as one that hands the address to its
// running instance does. Edge, as the real one, runs on: it starts a process of its own that
// lingers (as Edge's helpers do), writes its own and that one's process ids into the same file
// name with ".pids" appended, and shows a window until it is asked to close.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/windows/wide.hpp"

namespace {

// Written whole under a temporary name, then renamed: a reader never sees half of it.
bool write_whole(const std::wstring& path, const std::string& text) {
  const std::wstring partial = path + L".partial";
  FILE* out = _wfopen(partial.c_str(), L"wb");
  if (!out) return false;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

LRESULT CALLBACK stand_in_window(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

// Edge's stand-in: a lingering helper, the ids, the arguments (last: a test that finds them finds
// the ids too) and a window until WM_CLOSE.
int run_like_edge(const std::wstring& log, const std::string& arguments) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" linger";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION helper{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &helper))
    return 2;
  CloseHandle(helper.hThread);
  CloseHandle(helper.hProcess);
  if (!write_whole(log + L".pids", std::to_string(GetCurrentProcessId()) + "\n" +
                                       std::to_string(helper.dwProcessId) + "\n") ||
      !write_whole(log, arguments))
    return 2;
  WNDCLASSW type{};
  type.lpfnWndProc = stand_in_window;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"ZkEdgeStandIn";
  RegisterClassW(&type);
  HWND window = CreateWindowExW(0, type.lpszClassName, L"Orlenza", WS_OVERLAPPEDWINDOW, 0, 0, 320,
                                200, nullptr, nullptr, type.hInstance, nullptr);
  if (!window) return 2;
  ShowWindow(window, SW_SHOW);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  const std::wstring self = argv[0];
  const auto ends_with = [&self](const wchar_t* name) {
    const std::size_t n = wcslen(name);
    return self.size() >= n && _wcsicmp(self.c_str() + self.size() - n, name) == 0;
  };
  if (mode == L"linger") {
    Sleep(600000);
    return 0;
  }
  if (ends_with(L"msedge.exe") || ends_with(L"browser.exe")) {
    const wchar_t* log = _wgetenv(L"ZK_FAKE_EDGE_LOG");
    if (!log) return 2;
    std::string lines;
    for (int i = 1; i < argc; ++i) lines += platform::windows::narrow(argv[i]) + "\n";
    if (ends_with(L"browser.exe")) return write_whole(log, lines) ? 0 : 2;
    return run_like_edge(log, lines);
  }
  if (mode == L"echo") {
    for (int i = 2; i < argc; ++i) {
      const std::string line = "[" + platform::windows::narrow(argv[i]) + "]\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return 3;
  }
  if (mode == L"sleep") {
    Sleep(30000);
    return 0;
  }
  if (mode == L"flood") {
    const std::string block(1000, 'x');
    for (int i = 0; i < 100; ++i) std::fwrite(block.data(), 1, block.size(), stdout);
    return 0;
  }
  return 1;
}
