/*
 * Pins how base::text trims, folds, counts, cuts and screens text, with Czech and Greek letters
 * beside byte strings that are not valid UTF-8. The tests share no state, and most walk a table of
 * inputs with EXPECT, so a failing row does not hide the ones after it. Broken bytes are ordinary
 * input here: trimming and lower-casing keep them, counting takes them as characters, and terminal
 * output replaces them.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace text = base::text;

namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  for (auto [in, out] : std::initializer_list<Case>{
           {"  a b  ", "a b"},
           {"\t\r\n\v\fx\x1c\x1f", "x"},
           {"\u00a0\u2003\u3000x\u2028\u2029\u0085", "x"},
           {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
           {"", ""},
           {" \u00a0 ", ""},
           {"\xff x \xfe", "\xff x \xfe"},  // invalid bytes are characters, kept
       })
    EXPECT_EQ(text::trim(in), out) << in;
  EXPECT_EQ(text::trim_left("  a "), "a ");
  EXPECT_EQ(text::trim_right("  a "), "  a");
}

TEST(Text, DecomposesDropsMarksAndLowerCases) {
  // The order matters: nfkd first splits a letter from its mark, and only then is there a separate
  // mark to drop. It also turns the ligature into "fi" and the superscript into a plain 2.
  EXPECT_EQ(text::drop_combining(text::nfkd("Žluťoučký kůň ﬁ ²")), "Zlutoucky kun fi 2");
  EXPECT_EQ(text::lower("PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ"), "příliš žluťoučký kůň");
  // Lower-casing may lengthen text: two bytes become three, so the result cannot be written over
  // the input.
  EXPECT_EQ(text::lower("İ"), "i\u0307");
  // Sigma depends on its place: ς at the end of the first word, σ at the start of the second.
  EXPECT_EQ(text::lower("ΟΔΟΣ ΣΑ"), "οδος σα");
  EXPECT_EQ(text::lower("ABC\xff"), "abc\xff");
}

TEST(Text, LengthAndCutCountCodePoints) {
  EXPECT_EQ(text::length("čřž"), 3u);
  EXPECT_EQ(text::length("a\xff"), 2u);
  EXPECT_EQ(text::cut("čřžá", 2), "čř");
  EXPECT_EQ(text::cut("ab", 5), "ab");
}

TEST(Text, CutToBytesNeverSplitsACharacter) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  };
  // With a limit of 3, "abč" would end after the first byte of č, so the whole letter goes and two
  // bytes remain.
  for (const auto& [in, max, out] : std::initializer_list<Case>{
           {"abc", 3, "abc"},
           {"abč", 3, "ab"},  // č is two bytes
           {"abč", 4, "abč"},
           {"a\xE2\x82\xAC", 3, "a"},  // € is three bytes
           {"a\xF0\x9F\x93\x84", 4, "a"},
           {"a\xF0\x9F\x93\x84", 5, "a\xF0\x9F\x93\x84"},
           {"\x80\x80\x80", 2, "\x80\x80"},  // stray continuation bytes stay as they are
       })
    EXPECT_EQ(text::cut_bytes(in, max), out) << in << " " << max;
}

TEST(Text, ValidUtf8) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  for (auto [text, valid] : std::initializer_list<Case>{
           {"", true},
           {"Příliš žluťoučký kůň", true},
           {"\xF0\x9F\x98\x80", true},
           {"\xC3", false},
           {"\xED\xA0\x80", false},      // a surrogate
           {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
           {"a\xFF"
            "b",
            false},
       })
    EXPECT_EQ(text::valid_utf8(text), valid) << text;
}

TEST(Text, TerminalLinesCarryNoControlsAndAreCut) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  };
  // Line breaks and tabs turn into one space per character, so "\r\n" gives two. The ellipsis
  // comes on top of the limit: five letters cut to 3 give four characters.
  for (const auto& [in, max, out] : std::initializer_list<Case>{
           {"Kód vypršel.", 100, "Kód vypršel."},
           // A title change and a screen clear: the escapes lose their ESC and BEL.
           {"\x1b]0;owned\x07\x1b[2J\x1b[H!", 100, "\uFFFD]0;owned\uFFFD\uFFFD[2J\uFFFD[H!"},
           {"a\nb\r\nc\td", 100, "a b  c d"},
           {"\x7f\xc2\x9b"
            "31m\u2028\u202e\u2066x",
            100, "\uFFFD\uFFFD31m\uFFFD\uFFFD\uFFFDx"},
           {"\xff\xfe", 100, "\uFFFD\uFFFD"},
           {"čřžáý", 3, "čřž\u2026"},
           {"čřž", 3, "čřž"},
           {"", 3, ""},
       })
    EXPECT_EQ(text::terminal_line(in, max), out) << in;
}

}  // namespace
