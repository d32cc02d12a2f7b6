// Opening a folder or a web address on Windows: the shell's default "open" action on the one
// target, so no command line is ever built from the text. The shell would just as well run a
// program or a script named by the target, so only existing folders and http(s) addresses are
// handed to it.
#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shellapi.h>

#include <cwchar>

#include "platform/opener.hpp"
#include "platform/windows/wide.hpp"

namespace platform {
namespace {

bool is_web_address(const std::wstring& target) {
  for (const wchar_t* scheme : {L"http://", L"https://"}) {
    const std::size_t n = std::wcslen(scheme);
    if (target.size() > n && CompareStringOrdinal(target.c_str(), static_cast<int>(n), scheme,
                                                  static_cast<int>(n), TRUE) == CSTR_EQUAL)
      return true;
  }
  return false;
}

bool is_folder(const std::wstring& target) {
  const DWORD attributes = GetFileAttributesW(target.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

OpenResult open_with_default_app(const std::string& target) {
  const std::wstring file = windows::widen(target);
  if (file.empty() || (!is_web_address(file) && !is_folder(file))) return OpenResult::failed;
  // The shell may hand the target to a COM server; the thread needs an apartment for that.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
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
