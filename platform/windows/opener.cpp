// Opening a folder or a web address on Windows: the shell's default "open" action on the one
// target, so no command line is ever built from the text.
#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shellapi.h>

#include "platform/opener.hpp"
#include "platform/windows/wide.hpp"

namespace platform {

OpenResult open_with_default_app(const std::string& target) {
  if (target.empty()) return OpenResult::failed;
  // The shell may hand the target to a COM server; the thread needs an apartment for that.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  const std::wstring file = windows::widen(target);
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool ok = ShellExecuteExW(&info) != FALSE;
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (ok) return OpenResult::opened;
  // No program is registered for it: nothing could be started at all.
  if (error == ERROR_NO_ASSOCIATION) return OpenResult::not_started;
  return OpenResult::failed;
}

}  // namespace platform
