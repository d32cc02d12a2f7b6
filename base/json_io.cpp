#include "base/json_io.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <type_traits>
#include <vector>

#include "base/errors.hpp"
#include "base/parallel.hpp"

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

// The writer's output: a string written through a pointer, so that a value costs a bounds
// check and a copy, not an append per character. Its capacity doubles, but only the next
// stretch is made part of the string (and so zeroed) at a time: fresh pages are touched once,
// by what is written, not ahead of it.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s) {}

  // At least n writable bytes at the returned pointer; commit() says how many were used.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) [[unlikely]]
      grow(n);
    return at_;
  }
  void commit(char* to) { at_ = to; }

  void put(char c) { *room(1) = c, ++at_; }
  void put(const char* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    at_ += n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
  void fill(char c, std::size_t n) {
    std::memset(room(n), c, n);
    at_ += n;
  }

  void finish() { s_.resize(static_cast<std::size_t>(at_ - s_.data())); }

 private:
  static constexpr std::size_t STRETCH = 64 * 1024;

  [[gnu::noinline]] void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(at_ - s_.data());
    const std::size_t need = used + n;
    if (need > s_.capacity()) s_.reserve(std::max({need, 2 * s_.capacity(), std::size_t{4096}}));
    s_.resize(std::min(s_.capacity(), std::max(need, used + STRETCH)));
    at_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* at_ = s_.data();
  char* end_ = at_ + s_.size();
};

// The bytes of a word that cannot go out as they are without a look: control characters, '"',
// '\' and bytes beyond ASCII, each marked by its high bit. A borrow can only start at a marked
// byte and move toward the more significant ones, so the least significant mark is exact
// (the others need not be).
std::uint64_t marks(std::uint64_t w) {
  constexpr std::uint64_t ONES = 0x0101010101010101u, HIGH = 0x8080808080808080u;
  const std::uint64_t low = w & ~HIGH;  // each byte below 0x80
  auto zero_byte = [&](std::uint64_t x) { return (x - ONES) & ~x & HIGH; };
  return (w & HIGH) | ((low - 0x20 * ONES) & HIGH) | zero_byte(low ^ ('"' * ONES)) |
         zero_byte(low ^ ('\\' * ONES));
}

bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Texts from outside (file names above all) may hold bytes that are not UTF-8; JSON may not,
// and strict readers refuse the whole answer, so each such byte is written as U+FFFD.
// Everything else goes out in runs as it stands: paths and names are most of a large answer.
void write_string(Sink& out, std::string_view s) {
  out.put('"');
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* run = begin;  // start of the bytes not yet written
  const char* p = begin;
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (const std::uint64_t m = marks(w)) {
        // Little-endian: the first byte in memory is the least significant.
        if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(m) / 8;
        break;
      }
      p += 8;
    }
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (plain_ascii(c)) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      if (std::size_t n = utf8_sequence(s, static_cast<std::size_t>(p - begin))) {
        p += n;
        continue;
      }
    }
    out.put(run, static_cast<std::size_t>(p - run));
    ++p;
    run = p;
    switch (c) {
      case '"':
        out.put("\\\"");
        break;
      case '\\':
        out.put("\\\\");
        break;
      case '\n':
        out.put("\\n");
        break;
      case '\r':
        out.put("\\r");
        break;
      case '\t':
        out.put("\\t");
        break;
      case '\b':
        out.put("\\b");
        break;
      case '\f':
        out.put("\\f");
        break;
      default:
        if (c < 0x20) {
          static constexpr char HEX[] = "0123456789abcdef";
          const char escape[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
          out.put(escape, sizeof escape);
        } else {
          out.put("\xEF\xBF\xBD");
        }
    }
  }
  out.put(run, static_cast<std::size_t>(end - run));
  out.put('"');
}

// Longest text of a finite double: sign, 17 digits, point, "e-324".
constexpr std::size_t NUMBER_TEXT_MAX = 32;

// number_text of a finite x into `out`, which holds NUMBER_TEXT_MAX bytes; returns the end.
char* write_number_text(char* out, double x) {
  char sci[NUMBER_TEXT_MAX];
  const char* const sci_end =
      std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  // sci: [-]d[.ddd]e(+|-)XX
  const char* p = sci;
  if (*p == '-') *out++ = *p++;
  char digits[20];
  std::size_t n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;
  const bool negative_exp = *p++ == '-';
  int exp = 0;
  for (; p < sci_end; ++p) exp = exp * 10 + (*p - '0');
  if (negative_exp) exp = -exp;

  auto put = [&](const char* from, std::size_t count) {
    std::memcpy(out, from, count);
    out += count;
  };
  if (exp < -4 || exp >= 16) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      put(digits + 1, n - 1);
    }
    *out++ = 'e';
    *out++ = exp < 0 ? '-' : '+';
    const int magnitude = exp < 0 ? -exp : exp;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
  }
  if (exp < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int k = -exp - 1; k > 0; --k) *out++ = '0';
    put(digits, n);
    return out;
  }
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (n <= int_len) {
    put(digits, n);
    for (std::size_t k = n; k < int_len; ++k) *out++ = '0';
    put(".0", 2);
  } else {
    put(digits, int_len);
    *out++ = '.';
    put(digits + int_len, n - int_len);
  }
  return out;
}

std::size_t decimal_digits(std::uint64_t u) {
  std::size_t n = 1;
  for (; u >= 10; u /= 10) ++n;
  return n;
}

// Brackets, separators between items, a line per item and one for the closing bracket when
// indented.
std::size_t item_overhead(std::size_t n, const Format& f, std::size_t depth) {
  const std::size_t eol = f.platform_line_end ? 2 : 1;
  const std::size_t sep = f.indent > 0 ? 1 : f.spaced ? 2 : 1;
  std::size_t total = 2 + (n - 1) * sep;
  if (f.indent > 0)
    total += n * (eol + (depth + 1) * static_cast<std::size_t>(f.indent)) + eol +
             depth * static_cast<std::size_t>(f.indent);
  return total;
}

// Nearly the length of the text: exact but for escapes and the digits of fractional numbers
// (counted at their longest). Reserving it up front keeps a large answer in one allocation:
// growing by doubling would copy it and touch nearly twice its size in fresh pages, which
// costs more than the writing itself.
std::size_t estimate(const json::array& a, const Format& f, std::size_t depth);
std::size_t estimate(const json::object& o, const Format& f, std::size_t depth);

std::size_t estimate(const json::value& v, const Format& f, std::size_t depth) {
  switch (v.kind()) {
    case json::kind::null:
    case json::kind::bool_:
      return 5;
    case json::kind::int64: {
      const std::int64_t i = v.get_int64();
      return (i < 0 ? 1 : 0) + decimal_digits(i < 0 ? 0 - static_cast<std::uint64_t>(i)
                                                    : static_cast<std::uint64_t>(i));
    }
    case json::kind::uint64:
      return decimal_digits(v.get_uint64());
    case json::kind::double_:
      return 24;  // -2.2250738585072014e-308
    case json::kind::string:
      return v.get_string().size() + 2;
    case json::kind::array:
      return estimate(v.get_array(), f, depth);
    case json::kind::object:
      return estimate(v.get_object(), f, depth);
  }
  return 0;
}

std::size_t estimate(const json::array& a, const Format& f, std::size_t depth) {
  if (a.empty()) return 2;
  std::size_t total = item_overhead(a.size(), f, depth);
  for (const auto& item : a) total += estimate(item, f, depth + 1);
  return total;
}

std::size_t estimate(const json::object& o, const Format& f, std::size_t depth) {
  if (o.empty()) return 2;
  std::size_t total = item_overhead(o.size(), f, depth);
  for (const auto& member : o)
    total += member.key().size() + 4 + estimate(member.value(), f, depth + 1);
  return total;
}

class Writer {
 public:
  Writer(Sink& out, Format format)
      : out_(out),
        f_(format),
        eol_(format.platform_line_end && PLATFORM_CRLF ? "\r\n" : "\n"),
        key_end_(f_.indent > 0 || f_.spaced ? ": " : ":"),
        comma_(f_.spaced ? ", " : ",") {}

  void value(const json::value& v, int depth) {
    switch (v.kind()) {
      case json::kind::null:
        out_.put("null");
        break;
      case json::kind::bool_:
        out_.put(v.get_bool() ? std::string_view("true") : std::string_view("false"));
        break;
      case json::kind::int64: {
        char* at = out_.room(24);
        out_.commit(std::to_chars(at, at + 24, v.get_int64()).ptr);
        break;
      }
      case json::kind::uint64: {
        char* at = out_.room(24);
        out_.commit(std::to_chars(at, at + 24, v.get_uint64()).ptr);
        break;
      }
      case json::kind::double_:
        if (std::isfinite(v.get_double()))
          out_.commit(write_number_text(out_.room(NUMBER_TEXT_MAX), v.get_double()));
        else
          out_.put("null");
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

  void array(const json::array& a, int depth) {
    if (a.empty()) {
      out_.put("[]");
      return;
    }
    out_.put('[');
    if (const std::size_t parts = in_part_ ? 1 : base::parts_for(a.size()); parts > 1)
      items_in_parts(a, parts, depth);
    else
      items(a, 0, a.size(), depth);
    if (f_.indent > 0) newline(depth);
    out_.put(']');
  }

  void object(const json::object& o, int depth) {
    if (o.empty()) {
      out_.put("{}");
      return;
    }
    out_.put('{');
    bool first = true;
    for (const auto& member : o) {
      before_item(first, depth + 1);
      first = false;
      write_string(out_, member.key());
      out_.put(key_end_);
      value(member.value(), depth + 1);
    }
    if (f_.indent > 0) newline(depth);
    out_.put('}');
  }

 private:
  // The systems whose paths use "\\" (Windows) are the ones whose text files end lines with
  // CR LF; the standard library knows which one this is.
  static constexpr bool PLATFORM_CRLF = std::filesystem::path::preferred_separator == '\\';

  void newline(int depth) {
    out_.put(eol_);
    out_.fill(' ', static_cast<std::size_t>(depth * f_.indent));
  }

  // Before every member or element: a line of its own when indented, a separator after the
  // first.
  void before_item(bool first, int depth) {
    if (f_.indent > 0) {
      if (!first) out_.put(',');
      newline(depth);
    } else if (!first) {
      out_.put(comma_);
    }
  }

  void items(const json::array& a, std::size_t begin, std::size_t end, int depth) {
    for (std::size_t i = begin; i < end; ++i) {
      before_item(i == 0, depth + 1);
      value(a[i], depth + 1);
    }
  }

  // An answer's or a conversation's hundred thousand sources: the array is written in a few
  // parts at once, each part's text exactly what writing it in turn would give, and joined.
  void items_in_parts(const json::array& a, std::size_t parts, int depth) {
    std::vector<std::string> texts(parts);
    base::split_in_parts(
        a.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
          if (part == 0) {
            items(a, begin, end, depth);
            return;
          }
          std::string& text = texts[part];
          std::size_t room = 0;
          for (std::size_t i = begin; i < end; ++i) room += estimate(a[i], f_, depth + 1) + 2;
          text.reserve(room +
                       (end - begin) * (2 + (depth + 1) * static_cast<std::size_t>(f_.indent)));
          Sink sink(text);
          Writer writer(sink, f_);
          writer.in_part_ = true;
          writer.items(a, begin, end, depth);
          sink.finish();
        });
    for (std::size_t part = 1; part < parts; ++part) out_.put(texts[part]);
  }

  Sink& out_;
  Format f_;
  std::string_view eol_;
  std::string_view key_end_;
  std::string_view comma_;
  bool in_part_ = false;  // a part of a split array splits nothing further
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

namespace {

template <class Value>
std::string write_whole(const Value& value, Format format) {
  std::string out;
  out.reserve(estimate(value, format, 0));
  Sink sink(out);
  Writer writer(sink, format);
  if constexpr (std::is_same_v<Value, json::object>)
    writer.object(value, 0);
  else if constexpr (std::is_same_v<Value, json::array>)
    writer.array(value, 0);
  else
    writer.value(value, 0);
  sink.finish();
  // Escapes beyond the estimate are rare and small; a text of short fractional numbers can be
  // much shorter than its estimate, and an answer held for a while should not keep the rest.
  if (out.capacity() - out.size() > out.size() / 4 + 4096) out.shrink_to_fit();
  return out;
}

}  // namespace

std::string write(const json::value& value, Format format) { return write_whole(value, format); }
std::string write(const json::object& value, Format format) { return write_whole(value, format); }
std::string write(const json::array& value, Format format) { return write_whole(value, format); }

std::string number_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[NUMBER_TEXT_MAX];
  return std::string(buf, write_number_text(buf, x));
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
