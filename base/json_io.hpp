// Parsing JSON and the one writer of every JSON file and answer the program produces, plus the
// "text form" of a JSON value used in alert messages and chat answers.
// Objects keep insertion order, so member order is the order in which they were built.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::json_io {

namespace json = boost::json;

// How an integer literal beyond 64 bits is read: as the nearest double (what every file of
// the program expects), or whole, as a text marked by BIG_INTEGER_MARK (see big_integer), for
// readers that clamp it or need its digits (the chat's plans).
enum class BigIntegers { as_double, exact };
// Bytes that no parsed text holds (JSON text is UTF-8) and no sane file name begins with.
inline constexpr std::string_view BIG_INTEGER_MARK = "\xFF\xFE\xFD#";

// Any JSON text; fails with base::JsonParseError naming the position of the fault.
json::value parse(std::string_view text, BigIntegers big = BigIntegers::as_double);
// JSON text whose top level must be an object.
json::object parse_object(std::string_view text, BigIntegers big = BigIntegers::as_double);
// The digits (with "-" for a negative one) of an integer read whole by BigIntegers::exact;
// text_form() gives them too. Such values are for reading: write() shows them as texts.
std::optional<std::string_view> big_integer(const json::value& value);

// The integer a JSON number stands for exactly within the int64 range: an int64 as it is, a
// uint64 up to the maximum and, with `whole_doubles`, a finite whole double; nothing otherwise.
std::optional<std::int64_t> as_int64(const json::value& v, bool whole_doubles = false);
// A JSON number held inside the int64 range: an int64 as it is, a larger uint64 at the maximum,
// a double truncated toward zero and held at the ends (a cast beyond them is undefined);
// nothing for NaN and for what is not a number.
std::optional<std::int64_t> saturated_int64(const json::value& v);

struct Format {
  // 0: compact, one line. Otherwise spaces per level, one member or element per line.
  int indent = 0;
  // Compact separators: "," and ":" for HTTP answers; ", " and ": " (spaced) for text shown
  // to people. Indented output always puts ": " between key and value.
  bool spaced = false;
  // CR LF line ends on Windows, where a file is written with the platform's line ending.
  bool platform_line_end = false;
};

inline constexpr Format COMPACT{0, false, false};
inline constexpr Format INLINE{0, true, false};
// Settings, status-report settings and sidecars.
inline constexpr Format FILE_2{2, true, true};
// Conversation files.
inline constexpr Format FILE_1{1, true, false};

// Non-ASCII stays UTF-8 (bytes that are not UTF-8 become U+FFFD); only '"', '\' and control
// characters are escaped; no line break after the last brace. Fractional numbers are written in
// their text form, integers as integers; non-finite numbers (which JSON cannot hold) as null.
std::string write(const json::value& value, Format format = COMPACT);
// The same for an object or an array held as such: written where it is, not copied into a value.
std::string write(const json::object& value, Format format = COMPACT);
std::string write(const json::array& value, Format format = COMPACT);

// Shortest round-trip digits: 1250.5, 1250.0, 0.0001, 1e+16, 1.5e-05, -0.0.
std::string number_text(double x);

// Text unchanged; True / False; integers in decimal; fractional numbers as number_text; None
// for null; arrays and objects as one-line JSON with ", " and ": ".
std::string text_form(const json::value& value);

// The truth of a value: null, false, zero, "", [] and {} are false, everything else true (the
// text "false" included).
bool truthy(const json::value& value);

}  // namespace base::json_io
