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
  EXPECT_EQ(text::drop_combining(text::nfkd("Žluťoučký kůň ﬁ ²")), "Zlutoucky kun fi 2");
  EXPECT_EQ(text::lower("PŘÍLIŠ ŽLUŤOUČKÝ KŮŇ"), "příliš žluťoučký kůň");
  EXPECT_EQ(text::lower("İ"), "i\u0307");
  EXPECT_EQ(text::lower("ΟΔΟΣ ΣΑ"), "οδος σα");
  EXPECT_EQ(text::lower("ABC\xff"), "abc\xff");
}

TEST(Text, LengthAndCutCountCodePoints) {
  EXPECT_EQ(text::length("čřž"), 3u);
  EXPECT_EQ(text::length("a\xff"), 2u);
  EXPECT_EQ(text::cut("čřžá", 2), "čř");
  EXPECT_EQ(text::cut("ab", 5), "ab");
}

}  // namespace
