// The application side of the server: routing, the declared request fields, static files and
// the one place where errors become {"detail": …} answers.
#include "net/http_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/json_io.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace net {

namespace json = boost::json;

namespace {

// ---- routes

struct Segment {
  // The literal to compare with, or the parameter's name without its braces.
  std::string text;
  bool parameter = false;
};

// `path` must not be empty, as its first character is dropped unchecked; parse_pattern and
// answer() see to that. "/a/b/" gives "a", "b" and "", and "/" gives a single empty part, so a
// trailing slash makes a different path. The parts are views into `path` and must not outlive it.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/')
    throw ServerSetupError("route pattern must begin with \"/\": " + std::string(pattern));
  std::vector<Segment> segments;
  for (auto part : split_path(pattern)) {
    // A parameter needs a name between its braces, and braces must enclose the whole segment:
    // "/files/{id}" gives the literal "files" and the parameter "id", while "{}" and "a{b}" are
    // refused.
    bool parameter = part.size() > 2 && part.front() == '{' && part.back() == '}';
    if (!parameter &&
        (part.find('{') != std::string_view::npos || part.find('}') != std::string_view::npos))
      throw ServerSetupError("malformed route parameter: " + std::string(pattern));
    segments.push_back(
        {std::string(parameter ? part.substr(1, part.size() - 2) : part), parameter});
  }
  return segments;
}

// ---- declared fields

// Czech plural of "znak" after a count.
std::string characters(std::size_t n) {
  // 1 takes "znak", 2 to 4 "znaky", and all other counts, such as 0, 5 or 22, "znaků".
  std::string_view word = n == 1 ? "znak" : (n >= 2 && n <= 4) ? "znaky" : "znaků";
  return std::to_string(n) + " " + std::string(word);
}

struct Problem {
  std::string msg;
  std::string type;
};

json::object entry(json::array loc, std::string msg, std::string type) {
  return {{"loc", std::move(loc)}, {"msg", std::move(msg)}, {"type", std::move(type)}};
}

std::string_view trim_ascii(std::string_view s) { return base::text::trim_ascii(s, " \t\r\n"); }

// Integers beyond the int64 range are held at its ends, so that a range check still refuses
// them and a handler that clamps still clamps. A fractional number is no integer.
std::optional<std::int64_t> integer_of(const json::value& v) {
  // 5.5 and infinity stop here, while a double without a fraction, such as 5.0, goes on to the
  // conversion.
  if (v.is_double() &&
      (!std::isfinite(v.get_double()) || std::trunc(v.get_double()) != v.get_double()))
    return std::nullopt;
  return base::json_io::saturated_int64(v);
}

// The form for query text: blanks around the number and one sign are allowed, so " +42 " gives 42,
// while "4.0", "+-5" and a lone "-" give nothing.
std::optional<std::int64_t> integer_of(std::string_view s) {
  s = trim_ascii(s);
  bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.empty() ||
      !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The digits are read without their sign. For the smallest int64 they are one beyond the
  // largest, so that number too comes through here, and the value returned is exactly right.
  if (ec == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  // Cannot overflow, since `value` lies between 0 and the largest int64.
  return negative ? -value : value;
}

// Upper and lower case and surrounding blanks make no difference. Any other word gives nothing,
// which check() reports as a problem instead of taking it for false.
std::optional<bool> boolean_of(std::string_view s) {
  const std::string lower = base::text::ascii_lower(trim_ascii(s));
  for (std::string_view yes : {"true", "1", "yes", "on", "t", "y"})
    if (lower == yes) return true;
  for (std::string_view no : {"false", "0", "no", "off", "f", "n"})
    if (lower == no) return false;
  return std::nullopt;
}

std::optional<Problem> check_length(const Field& field, const std::string& text) {
  // Both limits are inclusive: with length(2, 5), texts of 2 and of 5 pass and one of 6 is
  // refused.
  std::size_t n = base::text::length(text);
  if (field.min_length && n < *field.min_length)
    return Problem{"Text musí mít aspoň " + characters(*field.min_length) + ".",
                   "string_too_short"};
  if (field.max_length && n > *field.max_length)
    return Problem{"Text smí mít nejvýše " + characters(*field.max_length) + ".",
                   "string_too_long"};
  return std::nullopt;
}

std::optional<Problem> check_range(const Field& field, std::int64_t x) {
  // The limits themselves are allowed. A number that integer_of held at an end of int64 fails here
  // only if a limit lies inside that end.
  if (field.minimum && x < *field.minimum)
    return Problem{"Hodnota musí být aspoň " + std::to_string(*field.minimum) + ".",
                   "greater_than_equal"};
  if (field.maximum && x > *field.maximum)
    return Problem{"Hodnota smí být nejvýše " + std::to_string(*field.maximum) + ".",
                   "less_than_equal"};
  return std::nullopt;
}

// The checked value of a present field, or its problem. Query parameters arrive as text and
// are read as the declared type; body members must have it already.
std::variant<json::value, Problem> check(const Field& field, const json::value& v,
                                         bool from_query) {
  // With `from_query`, `v` must be a string, because the integer and boolean cases read it as one
  // without asking. validate_input builds the query object from strings only.
  switch (field.type) {
    case Field::Type::text: {
      if (!v.is_string()) return Problem{"Hodnota musí být text.", "string_type"};
      std::string text(v.get_string());
      if (auto problem = check_length(field, text)) return *problem;
      return json::value(v.get_string());
    }
    case Field::Type::integer: {
      std::optional<std::int64_t> x =
          from_query ? integer_of(std::string_view(v.get_string())) : integer_of(v);
      if (!x)
        return Problem{"Hodnota musí být celé číslo.", from_query ? "int_parsing" : "int_type"};
      if (auto problem = check_range(field, *x)) return *problem;
      return json::value(*x);
    }
    case Field::Type::boolean: {
      // Only a body member can be a bool already; in a body, neither 1 nor "true" is accepted for
      // one.
      if (v.is_bool()) return v;
      if (from_query)
        if (auto b = boolean_of(std::string_view(v.get_string()))) return json::value(*b);
      return Problem{"Hodnota musí být true nebo false.",
                     from_query ? "bool_parsing" : "bool_type"};
    }
  }
  // Reached only when `type` holds a value outside the enumeration.
  return Problem{"Neznámý typ položky.", "type"};
}

// Checks `given` (the body object or the query as text values) against `fields`; problems go
// to `errors` under `where`.
json::object validate(const std::vector<Field>& fields, const json::object& given,
                      std::string_view where, json::array& errors) {
  json::object out;
  // A failing field does not stop the loop, so the client learns of all its mistakes at once. Only
  // declared names are looked up, so undeclared ones never reach the result.
  for (const auto& field : fields) {
    const json::value* v = given.if_contains(field.name);
    // Null counts as absent only for an optional field. For a required one it goes on to check()
    // and is reported as a wrong type, not as missing.
    bool absent = !v || (v->is_null() && !field.required);
    if (absent) {
      if (field.required)
        errors.push_back(entry({where, field.name}, "Povinná položka chybí.", "missing"));
      else if (!field.fallback.is_null())
        out[field.name] = field.fallback;
      continue;
    }
    // The exact word "query" in `where` is what switches on the reading of numbers and booleans
    // from text.
    auto checked = check(field, *v, where == "query");
    if (auto* problem = std::get_if<Problem>(&checked))
      errors.push_back(entry({where, field.name}, problem->msg, problem->type));
    else
      out[field.name] = std::get<json::value>(std::move(checked));
  }
  return out;
}

// The 422 detail list, empty when the request fits its route's declaration.
json::array validate_input(const Input& input, ServerRequest& request) {
  // Query problems are collected first and stay in the list when the body turns out to be
  // unusable, so one answer can report both.
  json::array errors;
  if (!input.query.empty()) {
    json::object given;
    for (const auto& [name, value] : request.query) given[name] = value;  // the last one wins
    request.query_fields = validate(input.query, given, "query", errors);
  }
  // An empty list of body fields is not the same as no list: it still demands a JSON object, while
  // no list leaves the body unread.
  if (input.body) {
    // A body of nothing but blanks is reported as missing, not as invalid JSON.
    if (trim_ascii(request.body).empty()) {
      errors.push_back(entry({"body"}, "Tělo požadavku chybí.", "missing"));
      return errors;
    }
    json::value body;
    try {
      body = base::json_io::parse(request.body);
    } catch (const std::exception&) {
      errors.push_back(entry({"body"}, "Tělo požadavku není platný JSON.", "json_invalid"));
      return errors;
    }
    if (!body.is_object()) {
      errors.push_back(
          entry({"body"}, "Tělo požadavku musí být objekt JSON.", "model_attributes_type"));
      return errors;
    }
    request.body_fields = validate(*input.body, body.get_object(), "body", errors);
  }
  return errors;
}

// ---- static files

std::string content_type_of(const std::filesystem::path& file) {
  // Lower case, so that "INDEX.HTML" finds its type as well.
  const std::string ext = base::text::ascii_lower(base::to_utf8(file.extension()));
  static const std::pair<std::string_view, std::string_view> TYPES[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  };
  for (const auto& [suffix, type] : TYPES)
    if (ext == suffix) return std::string(type);
  return "application/octet-stream";
}

// The content's own tag: a file rewritten in place within the file system's timestamp
// granularity still gets a new one.
std::string entity_tag(std::string_view content) {
  // fmt rather than operator+: GCC 12 warns falsely (-Wrestrict) on the optimised concatenation.
  return fmt::format("\"{}\"", base::crypto::sha1_hex(content));
}

// Whether an If-None-Match value names `tag`: "*" or a list of tags, compared weakly.
bool names_tag(std::string_view wanted, std::string_view tag) {
  // For W/"a", "b" the loop compares "a" and then "b", both with their quotes; the weak mark is
  // dropped first. Splitting at each comma does no harm to our own tags, which hold only hex
  // digits between the quotes.
  while (!wanted.empty()) {
    auto comma = wanted.find(',');
    std::string_view one = base::text::trim_ascii(wanted.substr(0, comma));
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == tag) return true;
    if (comma == std::string_view::npos) break;
    wanted.remove_prefix(comma + 1);
  }
  return false;
}

// Compares path segments and not characters, without touching the disk. With the root /srv/ui,
// /srv/ui/a.js gives "a.js" and is inside, while /srv/ui-old/a gives "../ui-old/a" and is not.
// Paths with nothing in common, such as on two drives, give an empty result and count as outside.
// Both paths must be normalised beforehand.
bool inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// ---- requests and answers

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  return header_value(headers, name);
}

std::optional<std::string> ServerRequest::query_value(std::string_view name) const {
  std::optional<std::string> found;
  // Runs to the end instead of stopping at the first hit, so that the last one wins, just as in
  // validate_input.
  for (const auto& [n, v] : query)
    if (n == name) found = v;
  return found;
}

ServerResponse::ServerResponse(const json::value& value, int status_code)
    : status(status_code),
      headers{{"Content-Type", "application/json"}},
      body(base::json_io::write(value, base::json_io::COMPACT)) {}

// Written where they are: an answer with a hundred thousand sources is not copied first.
ServerResponse::ServerResponse(const json::object& value, int status_code)
    : status(status_code),
      headers{{"Content-Type", "application/json"}},
      body(base::json_io::write(value, base::json_io::COMPACT)) {}

ServerResponse::ServerResponse(const json::array& value, int status_code)
    : status(status_code),
      headers{{"Content-Type", "application/json"}},
      body(base::json_io::write(value, base::json_io::COMPACT)) {}

// The other overloads end here. The detail may be any JSON value; a 422 passes its whole list of
// problems.
ServerResponse ServerResponse::error(int status, json::value detail) {
  return ServerResponse(json::object{{"detail", std::move(detail)}}, status);
}

ServerResponse ServerResponse::error(int status, const std::string& detail) {
  return error(status, json::value(detail));
}

// A string literal converts equally well to std::string and to a JSON value, so without this
// overload a call with one would be ambiguous.
ServerResponse ServerResponse::error(int status, const char* detail) {
  return error(status, json::value(detail));
}

HttpError::HttpError(int status, const std::string& detail)
    : Error(detail), status_(status), detail_(detail) {}

HttpError::HttpError(int status, json::value detail)
    : Error(detail.is_string() ? std::string(detail.get_string()) : base::json_io::write(detail)),
      status_(status),
      detail_(std::move(detail)) {}

// ---- the application

struct HttpApp::Route {
  // Compared exactly as given, so it has to be written as clients send it, in capitals.
  std::string method;
  std::vector<Segment> segments;
  Handler handler;
  Input input;

  // Parameters when the path fits; `rank` then holds 1 for each parameter segment, 0 for each
  // literal one, so that a smaller rank is the more literal route.
  bool match(const std::vector<std::string_view>& parts, std::vector<int>& rank,
             std::map<std::string, std::string, std::less<>>& params) const {
    // On false, `rank` and `params` may be half filled; the caller may use them only after true.
    if (parts.size() != segments.size()) return false;
    rank.clear();
    params.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (segments[i].parameter) {
        // A parameter never matches an empty segment, so "/files/" does not reach "/files/{id}".
        if (parts[i].empty()) return false;
        params.emplace(segments[i].text, std::string(parts[i]));
      } else if (segments[i].text != parts[i]) {
        return false;
      }
      // Ranks compare from the left. For "/a/b" the route "/a/{x}" has 0, 1 and "/{y}/b" has 1, 0,
      // so the first one wins.
      rank.push_back(segments[i].parameter ? 1 : 0);
    }
    return true;
  }
};

void HttpApp::route(std::string method, std::string_view pattern, Handler handler, Input input) {
  auto route = std::make_shared<Route>();
  route->method = std::move(method);
  // Throws on a malformed pattern before anything is added, which leaves the routes as they were.
  route->segments = parse_pattern(pattern);
  route->handler = std::move(handler);
  route->input = std::move(input);
  // The order of registration matters: between equal ranks answer() keeps the earlier route.
  routes_.push_back(std::move(route));
}

// These setters replace an earlier value, unlike the start-up and shutdown hooks, which add up and
// run in the order they were added.
void HttpApp::set_guard(Guard guard) { guard_ = std::move(guard); }
void HttpApp::set_error_answer(ErrorAnswer answer) { error_answer_ = std::move(answer); }
void HttpApp::set_workers(boost::asio::any_io_executor workers) { workers_ = std::move(workers); }

void HttpApp::serve_static(const std::filesystem::path& folder) {
  std::error_code ec;
  // With the error code a missing or unreadable folder simply gives false, so the caller sees
  // ServerSetupError and not a file system exception.
  if (!std::filesystem::is_directory(folder, ec))
    throw ServerSetupError("Složka uživatelského rozhraní neexistuje: " + base::to_utf8(folder));
  // Links in the root are resolved once here. static_file compares it with resolved paths, and a
  // root reached through a link would otherwise seem to contain none of its own files.
  static_root_ = std::filesystem::canonical(folder);
}

void HttpApp::on_startup(StartupHook hook) { startup_.push_back(std::move(hook)); }
void HttpApp::on_shutdown(ShutdownHook hook) { shutdown_.push_back(std::move(hook)); }

void HttpApp::run_startup(const boost::asio::any_io_executor& loop) const {
  for (const auto& hook : startup_) hook(loop);
}

void HttpApp::run_shutdown() const {
  for (const auto& hook : shutdown_) hook();
}

std::optional<ServerResponse> HttpApp::static_file(const ServerRequest& request) const {
  // The system's file calls stop at a zero byte, so the path checked and the path opened could
  // differ. Nothing returned from this method becomes a 404 in answer(), whatever the reason was.
  if (!static_root_ || request.path.find('\0') != std::string::npos) return std::nullopt;
  const auto& root = *static_root_;
  // relative_path drops the leading "/", since joining an absolute path would replace the root.
  // With the root /srv/ui, "/../x" normalises to /srv/x and is refused by the next test.
  auto wanted = (root / std::filesystem::path(request.path).relative_path()).lexically_normal();
  if (wanted != root && !inside(root, wanted)) return std::nullopt;
  std::error_code ec;
  // Links are followed, but only to what still lies in the folder.
  auto real = std::filesystem::weakly_canonical(wanted, ec);
  // A file that does not exist is no error at this point: weakly_canonical resolves the part that
  // exists, and the test for a regular file below rejects the rest.
  if (ec || (real != root && !inside(root, real))) return std::nullopt;
  if (std::filesystem::is_directory(real, ec)) {
    // The index page may itself be a link: the check applies to the file finally read.
    real = std::filesystem::weakly_canonical(real / "index.html", ec);
    if (ec || !inside(root, real)) return std::nullopt;
  }
  if (!std::filesystem::is_regular_file(real, ec)) return std::nullopt;
  // Asked only once the file is known to exist, so a POST to an existing file gets 405 and one to
  // an unknown path 404.
  if (request.method != "GET" && request.method != "HEAD")
    return ServerResponse::error(405, "Metoda není povolena.");
  ServerResponse response;
  try {
    // Read in full for HEAD and for a possible 304 too, because the tag is computed from the
    // content and HEAD reports its length. A file that disappears before this point counts as not
    // found.
    response.body = platform::read_file(real);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string tag = entity_tag(response.body);
  response.headers = {
      {"Content-Type", content_type_of(real)}, {"Cache-Control", "no-cache"}, {"ETag", tag}};
  // The tag was computed before the body is cleared here, and the 304 carries the same headers, so
  // the client can keep using its copy.
  if (auto wanted = request.header("if-none-match"); wanted && names_tag(*wanted, tag)) {
    response.status = 304;
    response.body.clear();
  }
  return response;
}

boost::asio::awaitable<ServerResponse> HttpApp::answer(ServerRequest& request) const {
  std::optional<ServerResponse> response;
  // Filled by the catch blocks for errors that got no answer, so that logging and the 500 are
  // written once, after the try.
  std::exception_ptr failure;
  try {
    // Inside the try, so an error thrown by the guard is answered like one from a handler. An
    // answer from the guard skips routing altogether.
    if (guard_) response = guard_(request);
    if (!response) {
      // split_path needs at least one character, so an empty path is treated as "/".
      auto parts =
          split_path(request.path.empty() ? std::string_view("/") : std::string_view(request.path));
      const Route* best = nullptr;
      std::vector<int> best_rank, rank;
      std::map<std::string, std::string, std::less<>> params;
      // Methods of routes that fit the path but not the method, each one once. They tell a 405
      // from a 404 and fill the Allow header.
      std::vector<std::string> allowed;
      for (const auto& route : routes_) {
        if (!route->match(parts, rank, params)) continue;
        bool method_fits =
            route->method == request.method || (request.method == "HEAD" && route->method == "GET");
        // Sorted out before the ranks are compared, so a more literal route for another method
        // does not hide a parameter route that fits this one.
        if (!method_fits) {
          if (std::find(allowed.begin(), allowed.end(), route->method) == allowed.end())
            allowed.push_back(route->method);
          continue;
        }
        // Strictly smaller, so the earlier route stays on a tie. This also holds between a HEAD
        // and a GET route of the same pattern.
        if (!best || rank < best_rank) {
          best = route.get();
          best_rank = rank;
          // Copied now, because the next call of match() clears `params`.
          request.params = params;
        }
      }
      if (best) {
        auto errors = validate_input(best->input, request);
        if (!errors.empty()) {
          response = ServerResponse::error(422, std::move(errors));
        } else {
          // The handler gets the caller's request by reference, with its parameters and checked
          // fields filled in; it must stay alive until the handler has finished.
          auto task = best->handler(request);
          response = co_await std::move(task);
        }
      } else if (!allowed.empty()) {
        response = ServerResponse::error(405, "Metoda není povolena.");
        std::string allow;
        for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
        response->headers.emplace_back("Allow", allow);
      } else {
        std::optional<ServerResponse> file;
        if (static_root_ && workers_) {
          // The references captured here stay valid on the worker, because this coroutine is
          // suspended until the read is over.
          auto read = [this, &request] { return static_file(request); };
          auto reading = base::run_on(workers_, std::move(read));
          file = co_await std::move(reading);
        } else {
          file = static_file(request);
        }
        response = file ? std::move(*file) : ServerResponse::error(404, "Nenalezeno.");
      }
    }
  } catch (const HttpError& e) {
    response = ServerResponse::error(e.status(), e.detail());
  } catch (const std::exception& e) {
    // A request cut off by the server's exit ends without an answer.
    if (base::is_cancellation(e)) throw;
    // Consulted before the error counts as unexpected. If it supplies an answer, nothing is
    // logged; if it gives nothing, the error goes on to the 500.
    if (error_answer_) response = error_answer_(e);
    if (!response) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    base::log(request.method + " " + request.path + ": " + base::describe(failure));
    response = ServerResponse::error(500, base::unexpected_error_message(failure));
  }
  // Holds a value on every way here: each branch above sets it, and a catch block either sets it
  // or leaves a `failure`, which has just been turned into a 500.
  co_return std::move(*response);
}

}  // namespace net
