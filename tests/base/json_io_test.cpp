#include "base/json_io.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <optional>

#include <boost/json.hpp>

#include "base/errors.hpp"

namespace json = boost::json;
using base::json_io::number_text;
using base::json_io::text_form;
using base::json_io::write;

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
    const auto parsed = base::json_io::parse("[" + std::string(literal) + "]");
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
