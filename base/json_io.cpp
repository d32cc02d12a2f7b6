#include "base/json_io.hpp"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/errors.hpp"

namespace base::json_io {
namespace {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there are not
// one (a stray continuation byte, a truncated or overlong sequence, a surrogate, beyond
// U+10FFFF).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// Texts from outside (file names above all) may hold bytes that are not UTF-8; JSON may not,
// and strict readers refuse the whole answer, so each such byte is written as U+FFFD.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII goes out a run at a time: paths and names are most of a large answer.
    std::size_t plain = i;
    while (plain < s.size()) {
      const auto b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (std::size_t n = utf8_sequence(s, i)) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += "\xEF\xBF\xBD";
        ++i;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

class Writer {
 public:
  Writer(std::string& out, Format format)
      : out_(out), f_(format), eol_(format.platform_line_end && PLATFORM_CRLF ? "\r\n" : "\n") {}

  void value(const json::value& v, int depth) {
    switch (v.kind()) {
      case json::kind::null:
        out_ += "null";
        break;
      case json::kind::bool_:
        out_ += v.get_bool() ? "true" : "false";
        break;
      case json::kind::int64:
        out_ += std::to_string(v.get_int64());
        break;
      case json::kind::uint64:
        out_ += std::to_string(v.get_uint64());
        break;
      case json::kind::double_:
        out_ += std::isfinite(v.get_double()) ? number_text(v.get_double()) : "null";
        break;
      case json::kind::string:
        write_string(out_, v.get_string());
        break;
      case json::kind::array:
        array(v.get_array(), depth);
        break;
      case json::kind::object:
        object(v.get_object(), depth);
        break;
    }
  }

 private:
  // The systems whose paths use "\\" (Windows) are the ones whose text files end lines with
  // CR LF; the standard library knows which one this is.
  static constexpr bool PLATFORM_CRLF = std::filesystem::path::preferred_separator == '\\';

  void newline(int depth) {
    out_ += eol_;
    out_.append(static_cast<std::size_t>(depth * f_.indent), ' ');
  }

  void separator(int depth) {
    if (f_.indent > 0) {
      out_ += ',';
      newline(depth);
    } else {
      out_ += f_.spaced ? ", " : ",";
    }
  }

  void array(const json::array& a, int depth) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : a) {
      if (first) {
        if (f_.indent > 0) newline(depth + 1);
        first = false;
      } else {
        separator(depth + 1);
      }
      value(item, depth + 1);
    }
    if (f_.indent > 0) newline(depth);
    out_ += ']';
  }

  void object(const json::object& o, int depth) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& member : o) {
      if (first) {
        if (f_.indent > 0) newline(depth + 1);
        first = false;
      } else {
        separator(depth + 1);
      }
      write_string(out_, member.key());
      out_ += (f_.indent > 0 || f_.spaced) ? ": " : ":";
      value(member.value(), depth + 1);
    }
    if (f_.indent > 0) newline(depth);
    out_ += '}';
  }

  std::string& out_;
  Format f_;
  const char* eol_;
};

}  // namespace

namespace {

// Builds the value as Boost's own parser does, except that an integer literal beyond 64 bits
// can be kept whole (as a marked text) instead of as the nearest double.
struct Builder {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit Builder(BigIntegers big) : big(big) {}

  json::value_stack st;
  BigIntegers big;
  std::string number;  // parts of a number split across writes

  using ec_t = boost::system::error_code;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, ec_t&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, ec_t&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, ec_t&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, ec_t&) {
    number.append(s.data(), s.size());
    // Integers that fit 64 bits come as int64 or uint64; a literal without fraction and
    // exponent here is a larger one.
    if (big == BigIntegers::exact && number.find_first_of(".eE") == std::string::npos) {
      st.push_string(std::string(BIG_INTEGER_MARK) + number);
    } else {
      // Boost's own conversion can miss the nearest double by an ulp or more (it reads
      // 1000000000000000.5 as ….375 and 4503599627370495.5 as ….0); the literal is read again
      // correctly rounded. Beyond the range of a double Boost's result stands.
      double exact = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
      st.push_double(ec == std::errc() && end == number.data() + number.size() ? exact : d);
    }
    number.clear();
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, ec_t&) { return true; }
  bool on_comment(json::string_view, ec_t&) { return true; }
};

}  // namespace

json::value parse(std::string_view text, BigIntegers big) {
  // Boost stops at 32 levels by default; JSON itself has no such limit, and model answers or
  // hand-edited files may nest deeper. The bound only keeps the recursive writer's stack small.
  json::parse_options options;
  options.max_depth = 1000;
  json::basic_parser<Builder> parser(options, big);
  parser.handler().st.reset();
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec || !parser.done()) {
    throw JsonParseError(
        fmt::format("Text není platný JSON (chyba u znaku {}).", std::min(used, text.size()) + 1));
  }
  return parser.handler().st.release();
}

std::optional<std::string_view> big_integer(const json::value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_string();
  if (!s.starts_with(BIG_INTEGER_MARK)) return std::nullopt;
  s.remove_prefix(BIG_INTEGER_MARK.size());
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return s;
}

json::object parse_object(std::string_view text, BigIntegers big) {
  auto value = parse(text, big);
  if (!value.is_object()) throw JsonParseError("JSON není objekt.");
  return std::move(value.get_object());
}

std::optional<std::int64_t> as_int64(const json::value& v, bool whole_doubles) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get_uint64());
  if (whole_doubles && v.is_double()) {
    // Below 2^63 in magnitude, so that the conversion is exact and defined.
    constexpr double TWO_63 = 9223372036854775808.0;
    const double d = v.get_double();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -TWO_63 && d < TWO_63)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> saturated_int64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64())
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(v.get_uint64(), static_cast<std::uint64_t>(INT64_MAX)));
  if (!v.is_double() || std::isnan(v.get_double())) return std::nullopt;
  const double x = v.get_double();
  if (x >= 9.2e18) return INT64_MAX;
  if (x <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(x);
}

std::string write(const json::value& value, Format format) {
  std::string out;
  Writer(out, format).value(value, 0);
  return out;
}

std::string number_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci: [-]d[.ddd]e(+|-)XX
  auto e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp = std::stoi(std::string(sci.substr(e_pos + 1)));
  bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len).append(".").append(digits, int_len);
  }
  return out;
}

std::string text_form(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      if (auto digits = big_integer(value)) return std::string(*digits);
      return std::string(value.get_string());
    case json::kind::bool_:
      return value.get_bool() ? "True" : "False";
    case json::kind::null:
      return "None";
    case json::kind::double_:
      return number_text(value.get_double());
    default:
      return write(value, INLINE);
  }
}

bool truthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return v.get_bool();
    case json::kind::int64:
      return v.get_int64() != 0;
    case json::kind::uint64:
      return v.get_uint64() != 0;
    case json::kind::double_:
      return v.get_double() != 0.0;
    case json::kind::string:
      return !v.get_string().empty();
    case json::kind::array:
      return !v.get_array().empty();
    case json::kind::object:
      return !v.get_object().empty();
  }
  return false;
}

}  // namespace base::json_io
