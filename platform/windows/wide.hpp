// Small helpers at the Win32 boundary: the program's UTF-8 to the system's UTF-16 and back, the
// system's own description of an error code, thread names. Used by every file of
// platform/windows.
#pragma once

#include <cstdint>
#include <string>

namespace platform::windows {

// Invalid input is replaced (U+FFFD), never cut off.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

// FormatMessageW's text for a Win32 error code, without the trailing line end; a neutral text
// with the number when the system has none.
std::string system_message(std::uint32_t code);

// Names the calling thread as debuggers and crash dumps show it (Windows 10 1607 and later;
// nothing happens on older systems).
void name_this_thread(const wchar_t* name);

}  // namespace platform::windows
