// The Run key under Wine: on and off are repeatable, a value written by someone else reads
// back as it is, and a missing Run key is refused with the system's text, never created.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/autostart.hpp"

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// RegCreateKeyExW opens the key if it is there and creates it otherwise, so a test can call this
// whatever state the previous one left.
void ensure_run_key() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Opens without creating, so asking cannot bring the key into being.
bool run_key_exists() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

TEST(RunKeyAutostart, OnTwiceOffTwice) {
  ensure_run_key();
  auto autostart = platform::make_autostart();
  ASSERT_TRUE(autostart->supported());
  const std::string command = platform::own_command();
  // Two characters at least, so that front() and back() are valid and look at two separate quotes.
  ASSERT_GE(command.size(), 2u);
  EXPECT_EQ(command.front(), '"');
  EXPECT_EQ(command.back(), '"');
  // The second round sets a value that already exists and must read back the same.
  for (int round = 0; round < 2; ++round) {
    autostart->set_enabled(true);
    auto status = autostart->status();
    EXPECT_TRUE(status.enabled);
    EXPECT_EQ(status.path, command);
    EXPECT_TRUE(status.supported);
  }
  // The second round removes a value that is already gone, which must not throw.
  for (int round = 0; round < 2; ++round) {
    EXPECT_NO_THROW(autostart->set_enabled(false));
    auto status = autostart->status();
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(status.path, "");
  }
}

TEST(RunKeyAutostart, ForeignValueReadsBackAsStored) {
  ensure_run_key();
  // Unquoted and with an argument, unlike our own command, and with a non-ASCII letter that must
  // come back as UTF-8.
  const std::wstring foreign = L"C:\\Jiný program\\zentadok.exe --tray";
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  // The size is in bytes and counts the terminating null, hence the + 1 before the multiplication.
  ASSERT_EQ(RegSetValueExW(key, L"Zentadok Studio", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(foreign.c_str()),
                           static_cast<DWORD>((foreign.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
  auto status = platform::make_autostart()->status();
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.path, "C:\\Jiný program\\zentadok.exe --tray");
  // Takes the value out again, as it would otherwise stay in the registry after the test.
  platform::make_autostart()->set_enabled(false);
}

TEST(RunKeyAutostart, MissingRunKeyIsRefusedAndNotCreated) {
  ensure_run_key();
  // Deletes the key with all its values and subkeys; it has to exist first, or the call itself
  // returns an error.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, RUN_KEY), ERROR_SUCCESS);
  auto autostart = platform::make_autostart();
  EXPECT_FALSE(autostart->status().enabled);
  try {
    autostart->set_enabled(true);
    // Reached only if set_enabled() returned normally. It records the failure without leaving the
    // test, so the key is still checked and put back below.
    ADD_FAILURE() << "no error";
  } catch (const platform::AutostartError& e) {
    EXPECT_NE(std::string(e.what()), "");
    EXPECT_EQ(std::string(e.what()).find("Windows error"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(run_key_exists());
  ensure_run_key();
}

}  // namespace
