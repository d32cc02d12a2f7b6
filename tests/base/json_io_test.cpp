#include "base/json_io.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <limits>
#include <optional>

#include <boost/json.hpp>

#include "base/errors.hpp"

namespace json = boost::json;
using base::json_io::number_text;
using base::json_io::text_form;
using base::json_io::write;
namespace json_io = base::json_io;

namespace {

TEST(NumberText, ShortestRoundTripInPlainOrExponentForm) {
  struct Case {
    double x;
    std::string_view text;
  };
  for (auto [x, text] : std::initializer_list<Case>{
           {1250.5, "1250.5"},
           {1250.0, "1250.0"},
           {0.0001, "0.0001"},
           {0.00012, "0.00012"},
           {1.5e-05, "1.5e-05"},
           {9.999e-05, "9.999e-05"},
           {1e16, "1e+16"},
           {9999999999999998.0, "9999999999999998.0"},
           {1.2345678901234568e+17, "1.2345678901234568e+17"},
           {1e100, "1e+100"},
           {0.1 + 0.2, "0.30000000000000004"},
           {0.0, "0.0"},
           {-0.0, "-0.0"},
           {-42.5, "-42.5"},
           {123456789.0, "123456789.0"},
           {5e-324, "5e-324"},
       })
    EXPECT_EQ(number_text(x), text) << text;
}

TEST(TextForm, OfEveryKind) {
  EXPECT_EQ(text_form("Albert"), "Albert");
  EXPECT_EQ(text_form(true), "True");
  EXPECT_EQ(text_form(false), "False");
  EXPECT_EQ(text_form(nullptr), "None");
  EXPECT_EQ(text_form(-42), "-42");
  EXPECT_EQ(text_form(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(text_form(1250.0), "1250.0");
  EXPECT_EQ(text_form(base::json_io::parse(R"([1, "a", {"b": null}])")),
            R"([1, "a", {"b": null}])");
}

TEST(JsonWrite, IndentedLayoutKeepsOrderUtf8AndHasNoFinalNewline) {
  json::object o;
  o["name"] = "Účtenka \"Albert\"\\ \n\t\x01";
  o["amount"] = 1250.0;
  o["count"] = 3;
  o["empty_list"] = json::array();
  o["empty_obj"] = json::object();
  o["nested"] = json::array{1, json::object{{"a", nullptr}}, true};
  const char* expected2 =
      "{\n"
      "  \"name\": \"Účtenka \\\"Albert\\\"\\\\ \\n\\t\\u0001\",\n"
      "  \"amount\": 1250.0,\n"
      "  \"count\": 3,\n"
      "  \"empty_list\": [],\n"
      "  \"empty_obj\": {},\n"
      "  \"nested\": [\n"
      "    1,\n"
      "    {\n"
      "      \"a\": null\n"
      "    },\n"
      "    true\n"
      "  ]\n"
      "}";
  // The platform's line end: CR LF in the Windows build.
  std::string platform_expected2;
  for (const char* c = expected2; *c; ++c) {
    if (*c == '\n' && std::filesystem::path::preferred_separator == '\\')
      platform_expected2 += '\r';
    platform_expected2 += *c;
  }
  EXPECT_EQ(write(o, base::json_io::FILE_2), platform_expected2);
  const char* expected1 =
      "{\n"
      " \"a\": [\n"
      "  1\n"
      " ]\n"
      "}";
  EXPECT_EQ(write(json::object{{"a", json::array{1}}}, base::json_io::FILE_1), expected1);
}

TEST(JsonWrite, CompactAndInlineSeparators) {
  json::object o{{"a", 1}, {"b", json::array{1.5, "č"}}};
  EXPECT_EQ(write(o), R"({"a":1,"b":[1.5,"č"]})");
  EXPECT_EQ(write(o, base::json_io::INLINE), R"({"a": 1, "b": [1.5, "č"]})");
  EXPECT_EQ(write(json::value(std::nan(""))), "null");
  EXPECT_EQ(write(json::value("\x7f/")), "\"\x7f/\"");
}

TEST(JsonParse, KeepsIntegersApartFromFractionsAndReportsFaults) {
  auto v = base::json_io::parse(R"({"i": 1250, "d": 1250.0, "e": 1e2, "s": "\u010d"})");
  EXPECT_TRUE(v.at("i").is_int64());
  EXPECT_TRUE(v.at("d").is_double());
  EXPECT_TRUE(v.at("e").is_double());
  EXPECT_EQ(v.at("s").as_string(), "č");
  for (auto bad : {"", "{", "{\"a\": 1} x", "[1,]", "nul"})
    EXPECT_THROW(base::json_io::parse(bad), base::JsonParseError) << bad;
  EXPECT_THROW(base::json_io::parse_object("[1]"), base::JsonParseError);
  auto deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(write(base::json_io::parse(deep)), deep);
  try {
    base::json_io::parse("{\"a\": ?}");
    FAIL();
  } catch (const base::JsonParseError& e) {
    EXPECT_EQ(e.type_name(), "JsonParseError");
    EXPECT_NE(std::string(e.what()).find("7"), std::string::npos) << e.what();
  }
}

TEST(JsonParse, FractionsAreTheNearestDouble) {
  for (std::string_view literal :
       {"1000000000000000.5", "4503599627370495.5", "123456789012345.675", "2.675", "0.1",
        "-7.0e-3", "1.7976931348623157e308", "4.9e-324", "2.2250738585072011e-308",
        "9007199254740993.0", "0.30000000000000004", "1E+22"}) {
    double nearest = 0;
    std::from_chars(literal.data(), literal.data() + literal.size(), nearest);
    std::string text = "[";  // appended, not added: GCC 12's -Wrestrict misreads the sum
    text.append(literal).append("]");
    const auto parsed = base::json_io::parse(text);
    EXPECT_EQ(parsed.as_array().at(0).as_double(), nearest) << literal;
  }
}

// File names need not be UTF-8; what goes into JSON must be.
TEST(Write, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    std::string raw, written;
  };
  for (const auto& [raw, written] : std::vector<Case>{
           {"\xFF\xFE.jpg", "\"\uFFFD\uFFFD.jpg\""},
           {"ok \xC5\xBE", "\"ok \u017E\""},                      // valid "ž" stays
           {"\xC5", "\"\uFFFD\""},                                // cut short
           {"\xC0\xAF", "\"\uFFFD\uFFFD\""},                      // overlong "/"
           {"\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},            // a surrogate
           {"\xF4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},  // beyond U+10FFFF
           {"\xF0\x9F\x98\x80", "\"\U0001F600\""},
       }) {
    auto text = write(json::value(raw));
    // Compared after parsing, which a strict reader would refuse for invalid UTF-8.
    EXPECT_EQ(base::json_io::parse(text), base::json_io::parse(written)) << written;
  }
  EXPECT_EQ(write(json::object{{"file", "\xFF"}}), "{\"file\":\"\xEF\xBF\xBD\"}");
}

// Containers of every shape at several depths, and keys that need escapes.
json::object layout_document() {
  json::object keys;
  keys[""] = 1;
  keys["a\"b"] = 2;
  keys["c\\d"] = 3;
  keys["line\nbreak\r\t"] = 4;
  keys[std::string("nul\0x", 5)] = 5;
  keys["částka"] = 6.5;
  keys["\xFF"] = "\xE2\x80\xA8";
  json::object doc;
  doc["keys"] = std::move(keys);
  doc["empty_object"] = json::object();
  doc["empty_array"] = json::array();
  doc["empties"] = json::array{json::array(), json::object(), json::array{json::array()},
                               json::object{{"o", json::object()}, {"a", json::array()}}};
  doc["nested"] =
      json::array{json::object{{"a", json::array{1, json::array{2, json::object{{"b", nullptr}}}}}},
                  json::array{json::array{json::array{true}}}, false};
  doc["scalars"] = json::array{nullptr, true, false, "x", 1.0, -3};
  return doc;
}

// Values that each take their own path through the writer: every control character, the
// escapes, raw UTF-8 (U+2028 included), bytes that are not UTF-8 at every position of a
// sequence, specials at every offset of an 8-byte word, the number forms at their edges, empty
// and nested containers, keys that need escapes.
json::object tricky_document() {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7f";
  json::array strings{json::string(controls),
                      "",
                      "\"",
                      "\\",
                      "/ ' <>&",
                      "\xE2\x80\xA8 \xE2\x80\xA9",
                      "Účtenka č. 5 — žluťoučký kůň",
                      "\xF0\x9F\x98\x80\xEF\xBF\xBD",
                      "\xFF",
                      "a\x80z",
                      "\xC0\xAF",
                      "\xC1\xBF",
                      "\xE0\x9F\xBF",
                      "\xED\xA0\x80",
                      "\xF4\x90\x80\x80",
                      "\xF5\x80\x80\x80",
                      "\xE2\x82",
                      "\xE2\x82x",
                      "\xF0\x9F\x98",
                      "end \xC5"};
  for (std::size_t at = 0; at < 18; ++at) {
    std::string s(24, 'a');
    s[at] = "\"\\\n\x01\xC5\xFF"[at % 6];
    if (s[at] == '\xC5') s[at + 1] = '\xBE';
    strings.emplace_back(s);
  }
  json::array numbers{-0.0,
                      0.0,
                      1e16,
                      1e15,
                      9999999999999998.0,
                      1e-5,
                      1.5e-05,
                      0.0001,
                      0.00012,
                      0.1,
                      0.30000000000000004,
                      1250.0,
                      1250.5,
                      -42.5,
                      123456789012345680.0,
                      1e21,
                      1e100,
                      1e-7,
                      5e-324,
                      2.2250738585072014e-308,
                      std::numeric_limits<double>::max(),
                      -std::numeric_limits<double>::max(),
                      std::nan(""),
                      std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max(),
                      0,
                      -1,
                      7,
                      1000000,
                      std::numeric_limits<std::uint64_t>::max(),
                      std::uint64_t{1} << 63};
  json::object doc{{"strings", std::move(strings)}, {"numbers", std::move(numbers)}};
  for (auto& member : layout_document()) doc.emplace(member.key(), std::move(member.value()));
  return doc;
}

// What the writer gave for these documents when it was last changed on purpose: any other
// output changes a file or an answer that readers already hold.
TEST(JsonWrite, GivesTheSameBytesForEveryFormat) {
  const char* const compact =
      "{\"strings\":[\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u00"
      "0b\\f\\r\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\"
      "u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\",\"\",\"\\\"\",\"\\\\\",\"/ ' <>&\","
      "\"\xE2\x80\xA8 \xE2\x80\xA9\",\"\xC3\x9A\xC4\x8Dtenka \xC4\x8D. 5 \xE2\x80\x94 \xC5\xBE"
      "lu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88\",\"\xF0\x9F\x98\x80\xEF\xBF\xBD\",\"\xEF"
      "\xBF\xBD\",\"a\xEF\xBF\xBDz\",\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\""
      ",\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xEF"
      "\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF"
      "\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBDx\",\"\xEF\xBF\xBD\xEF"
      "\xBF\xBD\xEF\xBF\xBD\",\"end \xEF\xBF\xBD\",\"\\\"aaaaaaaaaaaaaaaaaaaaaaa\",\"a\\\\aaa"
      "aaaaaaaaaaaaaaaaaaa\",\"aa\\naaaaaaaaaaaaaaaaaaaaa\",\"aaa\\u0001aaaaaaaaaaaaaaaaaaaa\""
      ",\"aaaa\xC5\xBE"
      "aaaaaaaaaaaaaaaaaa\",\"aaaaa\xEF\xBF\xBD"
      "aaaaaaaaaaaaaaaaaa\",\"aa"
      "aaaa\\\"aaaaaaaaaaaaaaaaa\",\"aaaaaaa\\\\aaaaaaaaaaaaaaaa\",\"aaaaaaaa\\naaaaaaaaaaaaa"
      "aa\",\"aaaaaaaaa\\u0001aaaaaaaaaaaaaa\",\"aaaaaaaaaa\xC5\xBE"
      "aaaaaaaaaaaa\",\"aaaaaa"
      "aaaaa\xEF\xBF\xBD"
      "aaaaaaaaaaaa\",\"aaaaaaaaaaaa\\\"aaaaaaaaaaa\",\"aaaaaaaaaaaaa\\\\"
      "aaaaaaaaaa\",\"aaaaaaaaaaaaaa\\naaaaaaaaa\",\"aaaaaaaaaaaaaaa\\u0001aaaaaaaa\",\"aaaaa"
      "aaaaaaaaaaa\xC5\xBE"
      "aaaaaa\",\"aaaaaaaaaaaaaaaaa\xEF\xBF\xBD"
      "aaaaaa\"],\"numbers\""
      ":[-0.0,0.0,1e+16,1000000000000000.0,9999999999999998.0,1e-05,1.5e-05,0.0001,0.00012,0."
      "1,0.30000000000000004,1250.0,1250.5,-42.5,1.2345678901234568e+17,1e+21,1e+100,1e-07,5e"
      "-324,2.2250738585072014e-308,1.7976931348623157e+308,-1.7976931348623157e+308,null,nul"
      "l,null,-9223372036854775808,9223372036854775807,0,-1,7,1000000,18446744073709551615,92"
      "23372036854775808],\"keys\":{\"\":1,\"a\\\"b\":2,\"c\\\\d\":3,\"line\\nbreak\\r\\t\":4"
      ",\"nul\\u0000x\":5,\"\xC4\x8D\xC3\xA1stka\":6.5,\"\xEF\xBF\xBD\":\"\xE2\x80\xA8\"},\"e"
      "mpty_object\":{},\"empty_array\":[],\"empties\":[[],{},[[]],{\"o\":{},\"a\":[]}],\"nes"
      "ted\":[{\"a\":[1,[2,{\"b\":null}]]},[[[true]]],false],\"scalars\":[null,true,false,\"x"
      "\",1.0,-3]}";
  const char* const inline_spaced =
      "{\"strings\": [\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u0"
      "00b\\f\\r\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
      "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\", \"\", \"\\\"\", \"\\\\\", \"/ ' "
      "<>&\", \"\xE2\x80\xA8 \xE2\x80\xA9\", \"\xC3\x9A\xC4\x8Dtenka \xC4\x8D. 5 \xE2\x80\x94"
      " \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88\", \"\xF0\x9F\x98\x80\xEF\xBF"
      "\xBD\", \"\xEF\xBF\xBD\", \"a\xEF\xBF\xBDz\", \"\xEF\xBF\xBD\xEF\xBF\xBD\", \"\xEF\xBF"
      "\xBD\xEF\xBF\xBD\", \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\", \"\xEF\xBF\xBD\xEF\xBF\xBD"
      "\xEF\xBF\xBD\", \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\", \"\xEF\xBF\xBD\xEF"
      "\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\", \"\xEF\xBF\xBD\xEF\xBF\xBD\", \"\xEF\xBF\xBD\xEF\xBF"
      "\xBDx\", \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\", \"end \xEF\xBF\xBD\", \"\\\"aaaaaaa"
      "aaaaaaaaaaaaaaaa\", \"a\\\\aaaaaaaaaaaaaaaaaaaaaa\", \"aa\\naaaaaaaaaaaaaaaaaaaaa\", \""
      "aaa\\u0001aaaaaaaaaaaaaaaaaaaa\", \"aaaa\xC5\xBE"
      "aaaaaaaaaaaaaaaaaa\", \"aaaaa\xEF\xBF"
      "\xBD"
      "aaaaaaaaaaaaaaaaaa\", \"aaaaaa\\\"aaaaaaaaaaaaaaaaa\", \"aaaaaaa\\\\aaaaaaaaaaa"
      "aaaaa\", \"aaaaaaaa\\naaaaaaaaaaaaaaa\", \"aaaaaaaaa\\u0001aaaaaaaaaaaaaa\", \"aaaaaaa"
      "aaa\xC5\xBE"
      "aaaaaaaaaaaa\", \"aaaaaaaaaaa\xEF\xBF\xBD"
      "aaaaaaaaaaaa\", \"aaaaaaaaaa"
      "aa\\\"aaaaaaaaaaa\", \"aaaaaaaaaaaaa\\\\aaaaaaaaaa\", \"aaaaaaaaaaaaaa\\naaaaaaaaa\", "
      "\"aaaaaaaaaaaaaaa\\u0001aaaaaaaa\", \"aaaaaaaaaaaaaaaa\xC5\xBE"
      "aaaaaa\", \"aaaaaaaaa"
      "aaaaaaaa\xEF\xBF\xBD"
      "aaaaaa\"], \"numbers\": [-0.0, 0.0, 1e+16, 1000000000000000.0, "
      "9999999999999998.0, 1e-05, 1.5e-05, 0.0001, 0.00012, 0.1, 0.30000000000000004, 1250.0,"
      " 1250.5, -42.5, 1.2345678901234568e+17, 1e+21, 1e+100, 1e-07, 5e-324, 2.22507385850720"
      "14e-308, 1.7976931348623157e+308, -1.7976931348623157e+308, null, null, null, -9223372"
      "036854775808, 9223372036854775807, 0, -1, 7, 1000000, 18446744073709551615, 9223372036"
      "854775808], \"keys\": {\"\": 1, \"a\\\"b\": 2, \"c\\\\d\": 3, \"line\\nbreak\\r\\t\": "
      "4, \"nul\\u0000x\": 5, \"\xC4\x8D\xC3\xA1stka\": 6.5, \"\xEF\xBF\xBD\": \"\xE2\x80\xA8"
      "\"}, \"empty_object\": {}, \"empty_array\": [], \"empties\": [[], {}, [[]], {\"o\": {}"
      ", \"a\": []}], \"nested\": [{\"a\": [1, [2, {\"b\": null}]]}, [[[true]]], false], \"sc"
      "alars\": [null, true, false, \"x\", 1.0, -3]}";
  const char* const file_2 =
      "{\n"
      "  \"keys\": {\n"
      "    \"\": 1,\n"
      "    \"a\\\"b\": 2,\n"
      "    \"c\\\\d\": 3,\n"
      "    \"line\\nbreak\\r\\t\": 4,\n"
      "    \"nul\\u0000x\": 5,\n"
      "    \"\xC4\x8D\xC3\xA1stka\": 6.5,\n"
      "    \"\xEF\xBF\xBD\": \"\xE2\x80\xA8\"\n"
      "  },\n"
      "  \"empty_object\": {},\n"
      "  \"empty_array\": [],\n"
      "  \"empties\": [\n"
      "    [],\n"
      "    {},\n"
      "    [\n"
      "      []\n"
      "    ],\n"
      "    {\n"
      "      \"o\": {},\n"
      "      \"a\": []\n"
      "    }\n"
      "  ],\n"
      "  \"nested\": [\n"
      "    {\n"
      "      \"a\": [\n"
      "        1,\n"
      "        [\n"
      "          2,\n"
      "          {\n"
      "            \"b\": null\n"
      "          }\n"
      "        ]\n"
      "      ]\n"
      "    },\n"
      "    [\n"
      "      [\n"
      "        [\n"
      "          true\n"
      "        ]\n"
      "      ]\n"
      "    ],\n"
      "    false\n"
      "  ],\n"
      "  \"scalars\": [\n"
      "    null,\n"
      "    true,\n"
      "    false,\n"
      "    \"x\",\n"
      "    1.0,\n"
      "    -3\n"
      "  ]\n"
      "}";
  const char* const file_1 =
      "{\n"
      " \"keys\": {\n"
      "  \"\": 1,\n"
      "  \"a\\\"b\": 2,\n"
      "  \"c\\\\d\": 3,\n"
      "  \"line\\nbreak\\r\\t\": 4,\n"
      "  \"nul\\u0000x\": 5,\n"
      "  \"\xC4\x8D\xC3\xA1stka\": 6.5,\n"
      "  \"\xEF\xBF\xBD\": \"\xE2\x80\xA8\"\n"
      " },\n"
      " \"empty_object\": {},\n"
      " \"empty_array\": [],\n"
      " \"empties\": [\n"
      "  [],\n"
      "  {},\n"
      "  [\n"
      "   []\n"
      "  ],\n"
      "  {\n"
      "   \"o\": {},\n"
      "   \"a\": []\n"
      "  }\n"
      " ],\n"
      " \"nested\": [\n"
      "  {\n"
      "   \"a\": [\n"
      "    1,\n"
      "    [\n"
      "     2,\n"
      "     {\n"
      "      \"b\": null\n"
      "     }\n"
      "    ]\n"
      "   ]\n"
      "  },\n"
      "  [\n"
      "   [\n"
      "    [\n"
      "     true\n"
      "    ]\n"
      "   ]\n"
      "  ],\n"
      "  false\n"
      " ],\n"
      " \"scalars\": [\n"
      "  null,\n"
      "  true,\n"
      "  false,\n"
      "  \"x\",\n"
      "  1.0,\n"
      "  -3\n"
      " ]\n"
      "}";
  const char* const indent_4 =
      "{\n"
      "    \"keys\": {\n"
      "        \"\": 1,\n"
      "        \"a\\\"b\": 2,\n"
      "        \"c\\\\d\": 3,\n"
      "        \"line\\nbreak\\r\\t\": 4,\n"
      "        \"nul\\u0000x\": 5,\n"
      "        \"\xC4\x8D\xC3\xA1stka\": 6.5,\n"
      "        \"\xEF\xBF\xBD\": \"\xE2\x80\xA8\"\n"
      "    },\n"
      "    \"empty_object\": {},\n"
      "    \"empty_array\": [],\n"
      "    \"empties\": [\n"
      "        [],\n"
      "        {},\n"
      "        [\n"
      "            []\n"
      "        ],\n"
      "        {\n"
      "            \"o\": {},\n"
      "            \"a\": []\n"
      "        }\n"
      "    ],\n"
      "    \"nested\": [\n"
      "        {\n"
      "            \"a\": [\n"
      "                1,\n"
      "                [\n"
      "                    2,\n"
      "                    {\n"
      "                        \"b\": null\n"
      "                    }\n"
      "                ]\n"
      "            ]\n"
      "        },\n"
      "        [\n"
      "            [\n"
      "                [\n"
      "                    true\n"
      "                ]\n"
      "            ]\n"
      "        ],\n"
      "        false\n"
      "    ],\n"
      "    \"scalars\": [\n"
      "        null,\n"
      "        true,\n"
      "        false,\n"
      "        \"x\",\n"
      "        1.0,\n"
      "        -3\n"
      "    ]\n"
      "}";
  // The platform's line end where a format asks for it: CR LF in the Windows build.
  auto platform_lines = [](std::string text) {
    if (std::filesystem::path::preferred_separator != '\\') return text;
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  const auto tricky = tricky_document();
  const auto layout = layout_document();
  EXPECT_EQ(write(tricky), compact);
  EXPECT_EQ(write(tricky, json_io::INLINE), inline_spaced);
  EXPECT_EQ(write(layout, json_io::FILE_2), platform_lines(file_2));
  EXPECT_EQ(write(layout, json_io::FILE_1), file_1);
  EXPECT_EQ(write(layout, json_io::Format{4, false, false}), indent_4);
  EXPECT_EQ(write(layout, json_io::Format{4, true, true}), platform_lines(indent_4));
  // Scalars at the top, alone.
  struct Case {
    json::value value;
    std::string_view text;
  };
  for (const auto& [value, text] :
       std::initializer_list<Case>{{nullptr, "null"},
                                   {true, "true"},
                                   {-0.0, "-0.0"},
                                   {1e16, "1e+16"},
                                   {std::uint64_t{1} << 63, "9223372036854775808"},
                                   {"\x1f\xE2\x80\xA8", "\"\\u001f\xE2\x80\xA8\""}}) {
    for (auto format : {json_io::COMPACT, json_io::FILE_2, json_io::FILE_1})
      EXPECT_EQ(write(value, format), text) << text;
  }
}

// Long arrays are written in parts at once; the text must be the one written in turn. An
// item's text inside the array is its text alone, indented one level (and `depth` more).
TEST(JsonWrite, LongArraysGiveTheTextOfTheirItemsInTurn) {
  auto indented = [](std::string_view text, std::size_t spaces) {
    std::string out;
    for (char c : text) {
      out += c;
      if (c == '\n') out.append(spaces, ' ');
    }
    return out;
  };
  auto item = [](std::size_t i) -> json::value {
    switch (i % 5) {
      case 0:
        return json::object{{"file", "\xC3\x9A\xC4\x8Dtenka " + std::to_string(i) + ".jpg"},
                            {"path", "C:\\Doklady\\\"" + std::to_string(i) + "\"\x01"},
                            {"needs_review", i % 2 == 0}};
      case 1:
        return json::array{0.1 * double(i), nullptr, json::object{}, json::array{}};
      case 2:
        return std::int64_t(i) * -7;
      case 3:
        return json::array{json::object{{"a", json::array{1, 2}}}};
      default:
        return json::string("\xE2\x80\xA8" + std::to_string(i));
    }
  };
  for (std::size_t n : {16384u, 16387u}) {
    json::array long_array;
    for (std::size_t i = 0; i < n; ++i) long_array.push_back(item(i));
    const json::value nested = json::object{
        {"messages", json::array{json::object{{"role", "assistant"}, {"sources", long_array}}}}};
    const json::value placeholder = json::object{
        {"messages", json::array{json::object{{"role", "assistant"}, {"sources", "@"}}}}};
    for (auto format : {json_io::COMPACT, json_io::INLINE, json_io::FILE_2, json_io::FILE_1}) {
      const std::size_t indent = static_cast<std::size_t>(format.indent);
      const std::string eol =
          write(json::array{1, 2}, format).find('\r') != std::string::npos ? "\r\n" : "\n";
      std::string expected = "[";
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) expected += indent > 0 ? "," : format.spaced ? ", " : ",";
        if (indent > 0) expected += eol + std::string(indent, ' ');
        expected += indented(write(long_array[i], format), indent);
      }
      expected += indent > 0 ? eol + "]" : "]";
      const std::string written = write(long_array, format);
      ASSERT_EQ(written.size(), expected.size()) << n << " items, indent " << indent;
      EXPECT_TRUE(written == expected) << n << " items, indent " << indent;
      // Three levels down, as an answer's sources lie in a conversation.
      std::string around = write(placeholder, format);
      around.replace(around.find("\"@\""), 3, indented(expected, 3 * indent));
      EXPECT_TRUE(write(nested, format) == around) << n << " items nested, indent " << indent;
    }
  }
}

TEST(Parse, IntegersBeyond64BitsCanBeKeptWhole) {
  const std::string text = R"({"a": 100000000000000000000, "b": -100000000000000000000,)"
                           R"( "c": 18446744073709551615, "d": 1e20, "e": 2.5})";
  auto loose = base::json_io::parse_object(text);
  EXPECT_TRUE(loose.at("a").is_double());
  auto exact = base::json_io::parse_object(text, base::json_io::BigIntegers::exact);
  EXPECT_EQ(base::json_io::big_integer(exact.at("a")), "100000000000000000000");
  EXPECT_EQ(base::json_io::big_integer(exact.at("b")), "-100000000000000000000");
  EXPECT_TRUE(exact.at("c").is_uint64());
  EXPECT_TRUE(exact.at("d").is_double());
  EXPECT_TRUE(exact.at("e").is_double());
  EXPECT_EQ(text_form(exact.at("a")), "100000000000000000000");
  EXPECT_EQ(write(exact.at("c")), "18446744073709551615");
  EXPECT_EQ(write(exact.at("d")), "1e+20");
  // Parsed texts never carry the mark.
  EXPECT_FALSE(base::json_io::big_integer(base::json_io::parse(R"("123")")));
  EXPECT_THROW(base::json_io::parse(std::string("\"") +
                                    std::string(base::json_io::BIG_INTEGER_MARK) + "1\""),
               base::JsonParseError);
  // A file name that happens to begin with a byte of the mark stays a text.
  EXPECT_FALSE(base::json_io::big_integer(json::value(std::string("\xFF") + "123")));
  EXPECT_THROW(base::json_io::parse("{} x"), base::JsonParseError);
  EXPECT_THROW(base::json_io::parse("[1,"), base::JsonParseError);
}

// Counts from peers are held inside the int64 range, whatever number type they come in.
TEST(JsonIo, SaturatedIntegers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  for (auto [text, value] : std::initializer_list<Case>{
           {"42", 42},
           {"-7", -7},
           {"18446744073709551615", INT64_MAX},
           {"12.9", 12},
           {"-12.9", -12},
           {"1e300", INT64_MAX},
           {"-1e300", INT64_MIN},
           {"\"5\"", std::nullopt},
           {"true", std::nullopt},
           {"null", std::nullopt},
       })
    EXPECT_EQ(base::json_io::saturated_int64(base::json_io::parse(text)), value) << text;
}

}  // namespace
