#include "platform/threads.hpp"

#include <windows.h>

#include "platform/windows/wide.hpp"

namespace platform {
namespace {

// The name as it was set, for systems without GetThreadDescription (older Windows, Wine).
thread_local std::string own_name;

}  // namespace

void set_thread_name(std::string_view name) {
  // The same cut as on Linux, so that a thread has one name on every system: never half a
  // UTF-8 character.
  std::string cut(name.substr(0, 15));
  if (name.size() > 15) {
    std::size_t end = cut.size();
    while (end > 0 && (static_cast<unsigned char>(cut[end - 1]) & 0xC0) == 0x80) --end;
    if (end > 0 && (static_cast<unsigned char>(cut[end - 1]) & 0x80) != 0) {
      const unsigned char lead = static_cast<unsigned char>(cut[end - 1]);
      const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (cut.size() - (end - 1) < len) cut.resize(end - 1);
    }
  }
  own_name = cut;
  windows::name_this_thread(windows::widen(cut).c_str());
}

std::string thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto get = kernel ? reinterpret_cast<GetDescription>(
                          reinterpret_cast<void*>(GetProcAddress(kernel, "GetThreadDescription")))
                    : nullptr;
  wchar_t* description = nullptr;
  if (get && SUCCEEDED(get(GetCurrentThread(), &description)) && description) {
    std::string name = windows::narrow(description);
    LocalFree(description);
    if (!name.empty()) return name;
  }
  return own_name;
}

}  // namespace platform
