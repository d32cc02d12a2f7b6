// The console under Wine: a line typed with the echo off (the typed keys are fed to a console
// of the test's own, which Wine gives only with a display: the run's Xvfb), Czech letters
// intact, the console's mode back afterwards, Ctrl+Z as the end of input; the prompt shown,
// the secret never.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/terminal.hpp"
#include "platform/windows/wide.hpp"

namespace {

// Key presses as the console would get them from the keyboard.
void type(HANDLE input, const std::wstring& keys) {
  std::vector<INPUT_RECORD> records;
  for (wchar_t c : keys) {
    for (BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD r{};
      r.EventType = KEY_EVENT;
      r.Event.KeyEvent.bKeyDown = down;
      r.Event.KeyEvent.wRepeatCount = 1;
      r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
      r.Event.KeyEvent.uChar.UnicodeChar = c;
      records.push_back(r);
    }
  }
  DWORD written = 0;
  ASSERT_TRUE(
      WriteConsoleInputW(input, records.data(), static_cast<DWORD>(records.size()), &written));
  ASSERT_EQ(written, records.size());
}

std::wstring screen_text(HANDLE output) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  EXPECT_TRUE(GetConsoleScreenBufferInfo(output, &info));
  const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
  std::wstring text(cells, L' ');
  DWORD read = 0;
  EXPECT_TRUE(ReadConsoleOutputCharacterW(output, text.data(), cells, COORD{0, 0}, &read));
  text.resize(read);
  return text;
}

TEST(WindowsTerminal, HiddenLineFromTheConsole) {
  // Wine may have attached the process to a console of its own; the test wants a fresh one.
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << "no console for the test: " << GetLastError();
  // The standard handles stay what the test runner gave; the console's own become them, as
  // for a program started from a console window.
  HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE output =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  const HANDLE saved[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                           GetStdHandle(STD_ERROR_HANDLE)};
  SetStdHandle(STD_INPUT_HANDLE, input);
  SetStdHandle(STD_OUTPUT_HANDLE, output);
  SetStdHandle(STD_ERROR_HANDLE, output);
  EXPECT_TRUE(platform::stdin_is_terminal());
  EXPECT_TRUE(platform::stdout_is_terminal());
  DWORD before = 0;
  ASSERT_TRUE(GetConsoleMode(input, &before));

  type(input, L"tajné-heslo Šárky\r");
  EXPECT_EQ(platform::read_hidden_line("Heslo účtu: "), "tajné-heslo Šárky");
  DWORD after = 0;
  ASSERT_TRUE(GetConsoleMode(input, &after));
  EXPECT_EQ(after, before);
  const std::wstring screen = screen_text(output);
  EXPECT_NE(screen.find(L"Heslo účtu: "), std::wstring::npos);
  EXPECT_EQ(screen.find(L"tajné"), std::wstring::npos);

  type(input, L"\x1A\r");
  EXPECT_EQ(platform::read_hidden_line("Klíč: "), std::nullopt);
  ASSERT_TRUE(GetConsoleMode(input, &after));
  EXPECT_EQ(after, before);
  SetStdHandle(STD_INPUT_HANDLE, saved[0]);
  SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
  SetStdHandle(STD_ERROR_HANDLE, saved[2]);
  CloseHandle(input);
  CloseHandle(output);
  FreeConsole();
}

}  // namespace
