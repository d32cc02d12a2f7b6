// Autostart on Windows: the value "Zentadok Studio" (REG_SZ, the quoted executable path) under
// the per-user Run key, which is never created here: a system without it refuses the change.
#include "platform/autostart.hpp"

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/wide.hpp"

namespace platform {
namespace {

constexpr const wchar_t* RUN_KEY_PATH = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// status and set_enabled must use the same name, or a value written by one would not be found by
// the other.
constexpr const wchar_t* RUN_VALUE_NAME = L"Zentadok Studio";

using windows::narrow;
using windows::widen;

std::string system_message(LSTATUS code) {
  return windows::system_message(static_cast<std::uint32_t>(code));
}

class RunKeyAutostart : public Autostart {
 public:
  explicit RunKeyAutostart(std::optional<std::filesystem::path> program)
      : program_(std::move(program)) {}

  // Any failure to open or read the key comes back as disabled with an empty path, not as an
  // error. On success path holds the whole stored command, quotes included.
  AutostartStatus status() override {
    AutostartStatus out{.enabled = false, .path = "", .supported = true};
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS)
      return out;
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(key, RUN_VALUE_NAME, nullptr, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      // size counts bytes: 10 bytes give 5 elements plus one zeroed one, which ends the text if
      // the value was stored without its terminator.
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
      std::wstring command = widen(program_ ? command_for(*program_) : own_command());
      // REG_SZ data is measured in bytes, terminator included: a command of 10 characters is
      // written as (10 + 1) * 2 = 22 bytes.
      rc = RegSetValueExW(key, RUN_VALUE_NAME, 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(command.c_str()),
                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    } else {
      rc = RegDeleteValueW(key, RUN_VALUE_NAME);
      // A value that is already gone is the wanted state, so disabling twice succeeds.
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) throw AutostartError(system_message(rc));
  }

  bool supported() const override { return true; }

 private:
  std::optional<std::filesystem::path> program_;
};

}  // namespace

// The quotes keep a path with spaces in one piece when Windows runs the command at logon.
std::string command_for(const std::filesystem::path& program) {
  // Appended rather than concatenated: GCC 12 warns falsely (-Wrestrict) about `"\"" + text`
  // when optimising.
  std::string command(1, '"');
  command += narrow(program.wstring());
  command += '"';
  return command;
}

std::string own_command() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and so on; a smaller one is the length without the terminator.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return command_for(std::filesystem::path(path));
}

std::shared_ptr<Autostart> make_autostart() {
  return std::make_shared<RunKeyAutostart>(std::nullopt);
}

std::shared_ptr<Autostart> make_autostart(const std::filesystem::path& program) {
  return std::make_shared<RunKeyAutostart>(program);
}

}  // namespace platform
