/*
 * Walks UTF-8 text one code point at a time to trim, decompose, lower-case, measure, cut and
 * sanitise it. The walkers share next_code_point, which moves a byte offset forward and gives
 * U+FFFD for a byte it cannot decode. Because a real U+FFFD looks the same, functions that must
 * keep their input copy the original bytes between two offsets instead of encoding the code point
 * again. The ASCII functions and cut_bytes work on bytes directly.
 */
#include "base/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace base::text {

bool valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n <= 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

// Needs pos < s.size(): at the end nothing decodes either, and pos would step past the text.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) {
    // One byte, not a whole sequence, so every loop moves on and a valid character right after a
    // broken one is still found.
    pos += 1;
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  // n is 0 for a value beyond the Unicode range, and then nothing is appended.
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_space(char32_t cp) {
  // These are control characters by category, so the category test below would miss them. That
  // test does take in the no-break space U+00A0.
  if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85) return true;
  if (cp < 0x80) return cp == ' ';
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

namespace {

// Byte offset after the leading white space.
std::size_t leading_space_end(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t at = pos;
    char32_t cp = next_code_point(s, pos);
    if (!is_space(cp)) return at;
  }
  return s.size();
}

// Byte offset of the end of the last non-space character.
std::size_t trailing_space_start(std::string_view s) {
  std::size_t pos = 0, end = 0;
  while (pos < s.size()) {
    // Scans forward because characters are decoded from their first byte. For "a b " end becomes
    // 1, then 3, and the last space leaves it there; a text of spaces alone gives 0.
    if (!is_space(next_code_point(s, pos))) end = pos;
  }
  return end;
}

// utf8proc_map allocates its result with malloc, so it must go back through free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Maps valid UTF-8 through utf8proc; invalid bytes pass unchanged between mapped runs.
std::string map_runs(std::string_view s, int options) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Find the longest valid run from pos.
    std::size_t run_end = pos;
    while (run_end < s.size()) {
      std::size_t at = run_end;
      char32_t cp = next_code_point(s, run_end);
      // A width of one byte tells a broken byte from a real U+FFFD, which takes three and stays in
      // the run. Stepping back to `at` leaves the broken byte to the branch below.
      if (cp == 0xFFFD && run_end - at == 1 && static_cast<unsigned char>(s[at]) >= 0x80) {
        run_end = at;
        break;
      }
    }
    if (run_end > pos) {
      utf8proc_uint8_t* mapped = nullptr;
      auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(run_end - pos), &mapped,
                            static_cast<utf8proc_option_t>(options));
      std::unique_ptr<utf8proc_uint8_t, FreeDeleter> guard(mapped);
      // A run that cannot be mapped is kept as it was rather than lost.
      if (n < 0)
        out.append(s.substr(pos, run_end - pos));
      else
        out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
      pos = run_end;
    }
    if (pos < s.size()) {
      // One invalid byte.
      std::size_t at = pos;
      next_code_point(s, pos);
      if (pos - at == 1 && static_cast<unsigned char>(s[at]) >= 0x80)
        out += s[at];
      else
        out.append(s.substr(at, pos - at));
    }
  }
  return out;
}

}  // namespace

std::string trim_left(std::string_view s) { return std::string(s.substr(leading_space_end(s))); }

std::string trim_right(std::string_view s) {
  return std::string(s.substr(0, trailing_space_start(s)));
}

std::string trim(std::string_view s) {
  // The end is searched in what is left after the leading space. Searched in the whole of a blank
  // text it would be 0, before begin.
  auto begin = leading_space_end(s);
  auto rest = s.substr(begin);
  return std::string(rest.substr(0, trailing_space_start(rest)));
}

std::string nfkd(std::string_view s) { return map_runs(s, UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT); }

// Expects decomposed text: a precomposed "é" has combining class 0 and stays, while after nfkd it
// is "e" and U+0301, of which only "e" is kept.
std::string drop_combining(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t at = pos;
    char32_t cp = next_code_point(s, pos);
    // No character below U+0300 has a combining class, so the property lookup is skipped for them.
    if (cp < 0x300 ||
        utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class == 0)
      out.append(s.substr(at, pos - at));
  }
  return out;
}

namespace {

// The case mappings are asked too, since characters such as "Ⓐ" are not letters by category yet
// have a lower-case partner.
bool is_cased(char32_t cp) {
  auto p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  auto cat = static_cast<utf8proc_category_t>(p->category);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
         cat == UTF8PROC_CATEGORY_LT ||
         utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp) ||
         utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp);
}

bool is_case_ignorable(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cp == '\'' || cp == '.' || cp == ':' || cp == 0x2019 || cp == 0xB7 ||
         cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME ||
         cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

}  // namespace

std::string_view trim_ascii(std::string_view s, std::string_view blanks) {
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // A view into s, valid only as long as its text. The last search cannot fail, as a non-blank
  // byte was just found: "  ab " gives first 2, last 3, length 2.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// Bytes from 0x80 up must match exactly, so "É" and "é" differ here.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  // Most texts are ASCII (file extensions, model names): no decoding needed there.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(s);
  // Decoded in full first, because a sigma depends on characters on both sides of it.
  std::u32string cps;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // original bytes of each code point
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t at = pos;
    cps.push_back(next_code_point(s, pos));
    spans.emplace_back(at, pos - at);
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp == 0xFFFD) {
      // Covers both a broken byte and a real U+FFFD, and each keeps its own bytes.
      out.append(s.substr(spans[i].first, spans[i].second));
    } else if (cp < 0x80) {
      out += (cp >= 'A' && cp <= 'Z') ? static_cast<char>(cp + 32) : static_cast<char>(cp);
    } else if (cp == 0x130) {
      // Written by hand because utf8proc_tolower returns a single code point and this lower-case
      // form has two.
      out += "i\xCC\x87";  // i + U+0307
    } else if (cp == 0x3A3) {
      // Final sigma: preceded by a cased letter and not followed by one (ignoring
      // case-ignorable characters in between).
      bool before = false, after = false;
      // The test comes before the decrement, so i = 0 ends the loop instead of wrapping round. The
      // nearest character that is not case-ignorable decides.
      for (std::size_t j = i; j-- > 0;) {
        if (is_case_ignorable(cps[j])) continue;
        before = is_cased(cps[j]);
        break;
      }
      for (std::size_t j = i + 1; j < cps.size(); ++j) {
        if (is_case_ignorable(cps[j])) continue;
        after = is_cased(cps[j]);
        break;
      }
      // In "ΣΑΣ" the first sigma has no letter before it and becomes "σ", the last becomes "ς". A
      // sigma standing alone becomes "σ".
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

// Counts code points, not visible characters: "e" with U+0301 is 2, and a broken byte counts as 1.
std::size_t length(std::string_view s) {
  std::size_t pos = 0, n = 0;
  while (pos < s.size()) {
    next_code_point(s, pos);
    ++n;
  }
  return n;
}

// Counts as length() does, so a base letter can be parted from its combining mark but a valid
// sequence is never split.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  while (pos < s.size() && n > 0) {
    next_code_point(s, pos);
    --n;
  }
  return std::string(s.substr(0, pos));
}

std::string cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::string cut(s.substr(0, max_bytes));
  // Drop the continuation bytes at the end and the lead byte they belong to, unless the
  // character is complete.
  std::size_t end = cut.size();
  while (end > 0 && (static_cast<unsigned char>(cut[end - 1]) & 0xC0) == 0x80) --end;
  if (end > 0 && (static_cast<unsigned char>(cut[end - 1]) & 0x80) != 0) {
    const unsigned char lead = static_cast<unsigned char>(cut[end - 1]);
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The size still includes the continuation bytes passed over above. "aé" is 61 C3 A9: cut to 2
    // bytes, 1 byte of the "é" is left where 2 are needed, so only "a" remains. With 3 bytes it is
    // complete and stays.
    if (cut.size() - (end - 1) < len) cut.resize(end - 1);
  }
  return cut;
}

// Besides control characters, these are the line and paragraph separators and the direction marks,
// which can break a line or reorder the text shown around them.
bool is_terminal_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C ||
         cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string terminal_line(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t pos = 0, kept = 0;
  while (pos < s.size()) {
    // Tested only while input remains, so a text of exactly max_chars gets no ellipsis. A longer
    // one comes out as max_chars characters plus the ellipsis.
    if (kept == max_chars) {
      out += "\u2026";
      break;
    }
    char32_t cp = next_code_point(s, pos);
    // Must come before the control test, which would turn these into U+FFFD too. CR LF becomes two
    // spaces.
    if (cp == '\n' || cp == '\r' || cp == '\t')
      cp = ' ';
    else if (is_terminal_control(cp))
      cp = 0xFFFD;
    // Encoding again, rather than copying bytes, turns broken input into U+FFFD, so the result is
    // valid UTF-8.
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}

}  // namespace base::text
