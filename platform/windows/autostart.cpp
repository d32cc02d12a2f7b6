// Autostart on Windows: the value "Zentadok Studio" under the per-user Run key.
#include "platform/autostart.hpp"

#include <windows.h>

#include <string>
#include <vector>

namespace platform {
namespace {

constexpr const wchar_t* RUN_KEY_PATH = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE_NAME = L"Zentadok Studio";

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string system_message(LSTATUS code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : L"Windows error " + std::to_wstring(code);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return narrow(text);
}

class RunKeyAutostart : public Autostart {
 public:
  AutostartStatus status() override {
    AutostartStatus out{.enabled = false, .path = "", .supported = true};
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS)
      return out;
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(key, RUN_VALUE_NAME, nullptr, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
      rc = RegQueryValueExW(key, RUN_VALUE_NAME, nullptr, &type,
                            reinterpret_cast<BYTE*>(data.data()), &size);
      if (rc == ERROR_SUCCESS) {
        out.enabled = true;
        out.path = narrow(std::wstring(data.data()));
      }
    }
    RegCloseKey(key);
    return out;
  }

  void set_enabled(bool enabled) override {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_PATH, 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) throw AutostartError(system_message(rc));
    if (enabled) {
      std::wstring command = widen(own_command());
      rc = RegSetValueExW(key, RUN_VALUE_NAME, 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(command.c_str()),
                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    } else {
      rc = RegDeleteValueW(key, RUN_VALUE_NAME);
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) throw AutostartError(system_message(rc));
  }

  bool supported() const override { return true; }
};

}  // namespace

std::string own_command() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return "\"" + narrow(path) + "\"";
}

std::shared_ptr<Autostart> make_autostart() { return std::make_shared<RunKeyAutostart>(); }

}  // namespace platform
