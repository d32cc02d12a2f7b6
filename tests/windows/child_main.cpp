// A child program for the process tests: "echo" writes each further argument (UTF-8) in square
// brackets on a line of its own and exits with 3; "sleep" waits half a minute; "flood" writes
// 100,000 bytes. Copied as msedge.exe or browser.exe it stands in for Edge or the default
// browser: it writes its arguments, one a line, into the file that ZK_FAKE_EDGE_LOG names.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/windows/wide.hpp"

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  const std::wstring self = argv[0];
  const auto ends_with = [&self](const wchar_t* name) {
    const std::size_t n = wcslen(name);
    return self.size() >= n && _wcsicmp(self.c_str() + self.size() - n, name) == 0;
  };
  if (ends_with(L"msedge.exe") || ends_with(L"browser.exe")) {
    const wchar_t* log = _wgetenv(L"ZK_FAKE_EDGE_LOG");
    if (!log) return 2;
    std::string lines;
    for (int i = 1; i < argc; ++i) lines += platform::windows::narrow(argv[i]) + "\n";
    // Written whole under a temporary name, then renamed: a reader never sees half of it.
    const std::wstring partial = std::wstring(log) + L".partial";
    FILE* out = _wfopen(partial.c_str(), L"wb");
    if (!out) return 2;
    std::fwrite(lines.data(), 1, lines.size(), out);
    std::fclose(out);
    return MoveFileExW(partial.c_str(), log, MOVEFILE_REPLACE_EXISTING) ? 0 : 2;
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
