/*
 * Finds the current user's home folder, another account's home folder and the path of the running
 * executable. The current user's folder comes from the environment, then the shell, then the
 * working directory. Another account's name is resolved to a security id, whose registry entry
 * gives the folder. Failed lookups yield an empty value or nullopt instead of throwing.
 */
#include "platform/folders.hpp"

#include <windows.h>

#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "platform/windows/wide.hpp"

namespace platform {
namespace {

std::wstring environment(const wchar_t* name) {
  // The size counts the terminating null, the second call's result does not: for "C:\A" n is 5 and
  // got is 4. A value that grew in between gives got >= n and is dropped as empty.
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

// The profile folder the system keeps for an account's security id.
std::optional<std::filesystem::path> profile_of_sid(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  const std::wstring key =
      std::wstring(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + text;
  // The key holds its own copy of the text by now.
  LocalFree(text);
  DWORD size = 0;
  // Without RRF_NOEXPAND a REG_EXPAND_SZ value (%SystemDrive%\Users\...) comes expanded, as
  // REG_SZ.
  constexpr DWORD FLAGS = RRF_RT_REG_SZ;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", FLAGS, nullptr, nullptr,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  // The size is in bytes: 20 bytes give 10 characters, plus one spare that stays null.
  std::wstring path(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(path.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", FLAGS, nullptr,
                   path.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  path.resize(wcsnlen(path.c_str(), path.size()));
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace

std::filesystem::path home_folder() {
  if (auto profile = environment(L"USERPROFILE"); !profile.empty()) return profile;
  wchar_t* known = nullptr;
  std::filesystem::path home;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known))) home = known;
  // Needed even when the call failed; null is accepted.
  CoTaskMemFree(known);
  if (!home.empty()) return home;
  return std::filesystem::current_path();
}

std::optional<std::filesystem::path> home_folder_of(const std::string& user) {
  if (user.empty()) return std::nullopt;
  const std::wstring name = windows::widen(user);
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use{};
  // This call only asks for the sizes and is expected to fail; an unknown name leaves sid_size at
  // 0.
  LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return std::nullopt;
  std::vector<unsigned char> sid(sid_size);
  std::wstring domain(domain_size + 1, L'\0');
  // Groups and other non-user accounts also have security ids, hence the check of the kind.
  if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(), &domain_size,
                          &use) ||
      use != SidTypeUser)
    return std::nullopt;
  return profile_of_sid(sid.data());
}

std::filesystem::path program_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A truncated path returns the whole buffer size, so 260 in the first round means another try
    // with 520.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    // Cut off: a longer buffer (paths beyond MAX_PATH).
    path.resize(path.size() * 2);
  }
}

// One program on Windows: the one the user starts is this one.
std::filesystem::path full_program_for(const std::filesystem::path&) { return {}; }
std::filesystem::path started_program_path() { return program_path(); }

}  // namespace platform
