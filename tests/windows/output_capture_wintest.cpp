// Standard output and standard error taken over on Windows: the C runtime's streams, the
// system's standard handles and a child process's inherited ones all reach the sink in the
// order written, bytes unchanged; the end does not wait for a child that holds the pipe.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/output_capture.hpp"

namespace {

struct Collected {
  std::mutex mutex;
  std::string text;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view part) {
      std::lock_guard lock(mutex);
      text += part;
    };
  }
};

std::wstring child_program() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L'\\')) + L"\\zk_child.exe";
}

// A child that inherits the standard handles as they are now.
PROCESS_INFORMATION start_child(const std::wstring& args) {
  std::wstring line = L"\"" + child_program() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  return pi;
}

// The capture leaves the streams at the null device; the test's own report needs them back.
struct WindowsOutputCapture : ::testing::Test {
  int saved_out = _dup(1);
  int saved_err = _dup(2);
  HANDLE out_handle = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err_handle = GetStdHandle(STD_ERROR_HANDLE);
  Collected collected;

  void TearDown() override {
    std::fflush(nullptr);
    _dup2(saved_out, 1);
    _dup2(saved_err, 2);
    _close(saved_out);
    _close(saved_err);
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  }
};

TEST_F(WindowsOutputCapture, EveryWriterInOrderAndNothingAfterTheEnd) {
  {
    auto capture = platform::OutputCapture::start(collected.sink());
    ASSERT_TRUE(capture);
    std::cout << "[Orlenza] Místní server spuštěn\n" << std::flush;
    std::fprintf(stderr, "varování: %s\n", "žluťoučký");
    std::fflush(stderr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "handle\n", 7, &written, nullptr);
    auto child = start_child(L"echo dítě");
    WaitForSingleObject(child.hProcess, 10000);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    std::cerr << "poslední" << std::flush;
  }
  std::cout << "after the end\n" << std::flush;
  std::lock_guard lock(collected.mutex);
  EXPECT_EQ(collected.text,
            "[Orlenza] Místní server spuštěn\nvarování: žluťoučký\nhandle\n[dítě]\nposlední");
}

TEST_F(WindowsOutputCapture, EndsAlthoughAChildHoldsThePipe) {
  PROCESS_INFORMATION child{};
  {
    auto capture = platform::OutputCapture::start(collected.sink());
    ASSERT_TRUE(capture);
    child = start_child(L"sleep");
    std::cout << "before the end" << std::flush;
  }
  TerminateProcess(child.hProcess, 0);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  std::lock_guard lock(collected.mutex);
  EXPECT_EQ(collected.text, "before the end");
}

TEST_F(WindowsOutputCapture, OutputGoesNowhereWithoutAStreamOrToTheNullDevice) {
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(null_device, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(platform::output_goes_nowhere());
  for (HANDLE h : {null_device, static_cast<HANDLE>(nullptr)}) {
    SetStdHandle(STD_OUTPUT_HANDLE, h);
    EXPECT_TRUE(platform::output_goes_nowhere());
  }
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(null_device);
  EXPECT_FALSE(platform::output_goes_nowhere());
}

}  // namespace
