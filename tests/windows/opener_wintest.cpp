// Opening with the shell's default action under Wine: a target that does not exist, or none
// at all, is reported as a failure; a program or a file is never handed to the shell, which
// would run it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/opener.hpp"
#include "platform/windows/wide.hpp"

namespace {

TEST(WindowsOpener, MissingTargetsAreNotOpened) {
  for (const char* target : {"", "C:\\neexistující\\složka", "Z:\\no\\such\\folder\\at all"})
    EXPECT_NE(platform::open_with_default_app(target), platform::OpenResult::opened) << target;
}

TEST(WindowsOpener, ProgramsAndFilesAreNeverStarted) {
  wchar_t own[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH);
  std::wstring folder(own, n);
  folder.resize(folder.find_last_of(L'\\'));
  const std::wstring marker = folder + L"\\opener-ran.txt";
  const std::wstring script = folder + L"\\opener-probe.bat";
  {
    std::ofstream out(std::filesystem::path(script), std::ios::binary);
    out << "echo ran > \"" << platform::windows::narrow(marker) << "\"\r\n";
  }
  DeleteFileW(marker.c_str());
  for (const std::wstring& target : {script, folder + L"\\zk_child.exe",
                                     std::wstring(L"file:///") + script, std::wstring(L"cmd.exe")})
    EXPECT_EQ(platform::open_with_default_app(platform::windows::narrow(target)),
              platform::OpenResult::failed);
  Sleep(500);
  EXPECT_EQ(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteFileW(script.c_str());
}

}  // namespace
