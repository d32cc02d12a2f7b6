#include "platform/log_folder.hpp"

#include <windows.h>

#include <string>

namespace platform {

std::filesystem::path log_folder(const std::filesystem::path& user_home) {
  // Read as UTF-16: a user name outside the ANSI code page must not turn into question marks.
  std::wstring local(MAX_PATH, L'\0');
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", local.data(), MAX_PATH);
  if (n >= MAX_PATH) {
    local.resize(n);
    n = GetEnvironmentVariableW(L"LOCALAPPDATA", local.data(), n);
  }
  local.resize(n < local.size() ? n : 0);
  std::filesystem::path base =
      local.empty() ? user_home / "AppData" / "Local" : std::filesystem::path(local);
  return base / "Zentadok" / "logs";
}

}  // namespace platform
