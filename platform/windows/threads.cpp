#include "platform/threads.hpp"

#include <windows.h>

#include "base/text.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

// The name as it was set, for systems without GetThreadDescription (older Windows, Wine).
thread_local std::string own_name;

}  // namespace

void set_thread_name(std::string_view name) {
  // The same cut as on Linux, so that a thread has one name on every system.
  const std::string cut = base::text::cut_bytes(name, 15);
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
