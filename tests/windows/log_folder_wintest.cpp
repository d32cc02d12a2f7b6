// The log folder on Windows: LOCALAPPDATA when set and not empty, else the home's
// AppData\Local, with the non-ASCII text of a Czech user name intact.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/log_folder.hpp"

namespace {

TEST(LogFolder, FromLocalAppDataOrTheHome) {
  namespace fs = std::filesystem;
  const fs::path home = L"C:\\Users\\Jiří";
  struct Case {
    std::optional<std::wstring> local;
    fs::path expected;
  };
  for (const auto& [local, expected] : std::initializer_list<Case>{
           {L"D:\\Data\\Šárka\\Local", fs::path(L"D:\\Data\\Šárka\\Local\\Zentadok\\logs")},
           {L"", fs::path(L"C:\\Users\\Jiří\\AppData\\Local\\Zentadok\\logs")},
           {std::nullopt, fs::path(L"C:\\Users\\Jiří\\AppData\\Local\\Zentadok\\logs")}}) {
    SetEnvironmentVariableW(L"LOCALAPPDATA", local ? local->c_str() : nullptr);
    EXPECT_EQ(platform::log_folder(home).wstring(), expected.wstring())
        << (local ? fs::path(*local).string() : "(unset)");
  }
}

}  // namespace
