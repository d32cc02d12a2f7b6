#include "base/json_io.hpp"

#include <fmt/format.h>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>

#include "base/errors.hpp"
#include "base/files.hpp"

namespace base::json_io {
namespace {

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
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
          out += ch;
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
#ifdef _WIN32
  static constexpr bool PLATFORM_CRLF = true;
#else
  static constexpr bool PLATFORM_CRLF = false;
#endif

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

json::value parse(std::string_view text) {
  // Boost stops at 32 levels by default; JSON itself has no such limit, and model answers or
  // hand-edited files may nest deeper. The bound only keeps the recursive writer's stack small.
  json::parse_options options;
  options.max_depth = 1000;
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  std::size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) {
    throw JsonParseError(
        fmt::format("Text není platný JSON (chyba u znaku {}).", std::min(used, text.size()) + 1));
  }
  return parser.release();
}

json::object parse_object(std::string_view text) {
  auto value = parse(text);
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

json::value read_file(const std::filesystem::path& path) { return parse(base::read_file(path)); }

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

}  // namespace base::json_io
