#include "base/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Czech names, a dash beyond Latin-2, and bytes that are no UTF-8 at all (a Linux file name
// may hold them): each survives the way to text and back unchanged.
TEST(Paths, TextAndBackKeepEveryByte) {
  for (const std::string& text :
       std::initializer_list<std::string>{"Účtenky/Paragon – Albert.jpg", "/home/uživatel/Doklady",
                                          "", std::string("bad\xff\xfe name.jpg")}) {
    const auto path = base::path_from_utf8(text);
    EXPECT_EQ(path.native(), text);
    EXPECT_EQ(base::to_utf8(path), text);
  }
  EXPECT_EQ(base::to_utf8(base::path_from_utf8("Účtenky") / "Paragon – Albert.jpg"),
            "Účtenky/Paragon – Albert.jpg");
}

}  // namespace
