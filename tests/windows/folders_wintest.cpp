// The home folder from USERPROFILE (a Czech user name intact), else the account's profile; the
// profile of a named account; the running program's own file.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/folders.hpp"
#include "platform/windows/wide.hpp"

namespace {

namespace fs = std::filesystem;

std::optional<std::wstring> environment(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0) return std::nullopt;
  return std::wstring(buf, n);
}

std::string current_user() {
  wchar_t name[256];
  DWORD size = 256;
  EXPECT_TRUE(GetUserNameW(name, &size));
  return platform::windows::narrow(name);
}

TEST(WindowsFolders, HomeFromTheProfileVariableElseTheAccount) {
  const auto saved = environment(L"USERPROFILE");
  ASSERT_TRUE(saved.has_value());
  SetEnvironmentVariableW(L"USERPROFILE", L"D:\\Uživatelé\\Jiří");
  EXPECT_EQ(platform::home_folder().wstring(), L"D:\\Uživatelé\\Jiří");
  // Empty or unset: the account's own profile, which the system also names for the user.
  const auto account = platform::home_folder_of(current_user());
  ASSERT_TRUE(account.has_value());
  for (const wchar_t* value : {L"", static_cast<const wchar_t*>(nullptr)}) {
    SetEnvironmentVariableW(L"USERPROFILE", value);
    EXPECT_EQ(platform::home_folder(), *account) << (value ? "empty" : "unset");
  }
  SetEnvironmentVariableW(L"USERPROFILE", saved->c_str());
  EXPECT_EQ(platform::home_folder().wstring(), *saved);
}

TEST(WindowsFolders, AccountsWithoutAProfileHaveNoHome) {
  for (const std::string user : {"no-such-user-zk", "", "Administrators"})
    EXPECT_EQ(platform::home_folder_of(user), std::nullopt) << user;
}

TEST(WindowsFolders, ProgramPath) {
  EXPECT_EQ(platform::program_path().filename(), "folders_wintest.exe");
  EXPECT_TRUE(platform::program_path().is_absolute());
}

}  // namespace
