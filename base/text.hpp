// Unicode helpers on UTF-8 text: trimming white space as a text editor sees it, compatibility
// decomposition, dropping combining marks, full lower-casing, and lengths in code points.
// Invalid UTF-8 bytes are kept as they are and count as one character each.
#pragma once

#include <string>
#include <string_view>

namespace base::text {

// White space: the Unicode space separators, line and paragraph separators, and the control
// characters TAB, LF, VT, FF, CR, FS, GS, RS, US and NEL.
bool is_space(char32_t cp);

std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);

// Compatibility decomposition (NFKD).
std::string nfkd(std::string_view s);
// Removes every character with a non-zero canonical combining class.
std::string drop_combining(std::string_view s);
// Full lower-case mapping (İ becomes i + combining dot, a final sigma becomes ς).
std::string lower(std::string_view s);

// `s` without the leading and trailing bytes found in `blanks` (ASCII only): for protocol text
// such as header values and query parameters.
std::string_view trim_ascii(std::string_view s, std::string_view blanks = " \t");

// A-Z to a-z only, for protocol words (schemes, header names, media types).
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Number of code points.
std::size_t length(std::string_view s);
// The first `n` code points.
std::string cut(std::string_view s, std::size_t n);
// At most `max_bytes` bytes of `s`, never ending in half a UTF-8 character (names the system
// keeps in a fixed number of bytes, such as a thread's).
std::string cut_bytes(std::string_view s, std::size_t max_bytes);

// Whether every byte belongs to a well-formed UTF-8 character (no surrogates, nothing beyond
// U+10FFFF): files the program reads as UTF-8 are refused otherwise.
bool valid_utf8(std::string_view s);
// `s` as one line that is safe to write to a terminal, for text from outside (a web service's
// detail, a model server's names): line breaks and tabs become spaces; every other control
// character (C0, DEL, C1), the line and paragraph separators, the bidirectional controls and
// invalid UTF-8 become U+FFFD, so no escape sequence reaches the terminal; at most `max_chars`
// code points are kept, with "…" after a cut.
std::string terminal_line(std::string_view s, std::size_t max_chars);
// Whether a terminal may act on `cp` rather than show it: the characters terminal_line replaces.
bool is_terminal_control(char32_t cp);

// Decodes one code point at `pos`, advancing `pos`; an invalid byte gives U+FFFD and advances
// by one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace base::text
