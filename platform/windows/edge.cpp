/*
 * Finds the installed Edge and puts together what starting it as an app window takes: executable,
 * profile folder and arguments. Nothing is launched or created here, and the argument list takes
 * its profile folder from the caller. A failed registry or environment lookup gives an empty
 * result, not an error.
 */
#include "platform/windows/edge.hpp"

#include <windows.h>

#include <system_error>

#include "platform/windows/wide.hpp"

namespace platform::windows {
namespace {

std::wstring environment(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  // Too small a buffer returns the needed size with the terminator, a fitting one the length
  // without it: for 300 characters, 301 and then 300.
  if (n >= value.size()) {
    value.resize(n);
    n = GetEnvironmentVariableW(name, value.data(), n);
  }
  value.resize(n < value.size() ? n : 0);
  return value;
}

// The default value of an App Paths key; a REG_EXPAND_SZ one comes expanded (asking for
// REG_EXPAND_SZ itself without RRF_NOEXPAND is refused).
std::optional<std::wstring> app_path(HKEY root) {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  DWORD size = 0;
  if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size < sizeof(wchar_t))
    return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // Cuts off the terminator counted in size; left in place, it would hide the closing quote from
  // the check below.
  value.resize(wcsnlen(value.c_str(), value.size()));
  // Some installers write the path in quotes.
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
    value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

std::optional<std::filesystem::path> registered_edge() {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    auto value = app_path(root);
    if (!value || value->empty()) continue;
    std::filesystem::path path(*value);
    std::error_code ec;
    // A stale or relative entry is passed over, so a bad per-user value does not hide the
    // machine's; ec turns file system errors into "not found".
    if (path.is_absolute() && std::filesystem::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

std::filesystem::path edge_profile_folder() {
  std::wstring local = environment(L"LOCALAPPDATA");
  std::filesystem::path base =
      local.empty() ? std::filesystem::path(environment(L"USERPROFILE")) / "AppData" / "Local"
                    : std::filesystem::path(local);
  return base / "Zentadok" / "EdgeProfile";
}

// Each element is one whole argument without quotes, so a profile path with spaces needs quoting
// once a command line is built.
std::vector<std::string> edge_app_arguments(const std::string& url, int width, int height,
                                            const std::filesystem::path& profile) {
  return {
      "--app=" + url,
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      "--user-data-dir=" + narrow(profile.wstring()),
      "--no-first-run",
      "--no-default-browser-check",
      // Closing its window ends Edge, whatever the profile's setting for apps in the
      // background.
      "--disable-background-mode",
  };
}

}  // namespace platform::windows
