// A child program for the process tests: "echo" writes each further argument (UTF-8) in square
// brackets on a line of its own and exits with 3; "sleep" waits half a minute; "flood" writes
// 100,000 bytes.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/windows/wide.hpp"

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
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
