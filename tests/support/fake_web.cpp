/*
 * Plays the web service in memory, with accounts, tokens, pairing codes and documents that tests
 * add and requests change. handle looks for a test's own route first, then goes through the
 * built-in ones, and ends in a 404. Login and pairing put tokens into tokens_, which authorized
 * checks on the inbox, heartbeat and document routes. mutex_ covers all of this state; authorized
 * and find take no lock themselves and rely on handle holding it.
 */
#include "tests/support/fake_web.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <optional>

#include "base/json_io.hpp"

namespace test_support {

namespace json = boost::json;

namespace {

Answer detail(std::string_view text, int status) {
  return Answer::json(base::json_io::write(json::object{{"detail", text}}), status);
}

// "/api/documents/42/file" → {42, "file"}.
std::optional<std::pair<std::int64_t, std::string>> document_route(const std::string& path) {
  constexpr std::string_view PREFIX = "/api/documents/";
  if (!path.starts_with(PREFIX)) return std::nullopt;
  std::string_view rest = std::string_view(path).substr(PREFIX.size());
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  // path is a std::string, so when the digits run to its end, *end reads the terminating zero and
  // the route is refused: "/api/documents/42" gives nothing.
  if (ec != std::errc() || end == rest.data() || *end != '/') return std::nullopt;
  return std::pair{id, std::string(end + 1, rest.data() + rest.size())};
}

bool has_id(const json::object& doc, std::int64_t id) {
  const json::value* v = doc.if_contains("id");
  // Only a signed integer matches; an id stored as unsigned or as text is not found.
  return v && v->is_int64() && v->get_int64() == id;
}

}  // namespace

FakeWeb::FakeWeb() : server_([this](const RecordedRequest& r) { return handle(r); }) {}

std::vector<RecordedRequest> FakeWeb::requests_to(std::string_view method,
                                                  std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.method == method && r.path() == path) out.push_back(std::move(r));
  return out;
}

void FakeWeb::add_account(std::string username, std::string password, json::object user,
                          std::string token) {
  std::lock_guard lock(mutex_);
  // A second account of the same name replaces the first.
  accounts_[std::move(username)] = {std::move(password), std::move(user), std::move(token)};
}

void FakeWeb::accept_token(std::string token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(std::move(token));
}

void FakeWeb::add_pair_code(std::string code, std::string device_token, std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  pair_codes_[std::move(code)] = {std::move(device_token), user_id};
}

void FakeWeb::add_document(json::object doc, Answer file) {
  std::lock_guard lock(mutex_);
  documents_.push_back({std::move(doc), std::move(file)});
}

std::string FakeWeb::status_of(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : documents_)
    if (has_id(d.listed, id)) return d.status;
  return "";
}

void FakeWeb::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  if (handler)
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
  else
    routes_.erase({method, path});
}

Answer FakeWeb::file(std::string bytes, std::string content_type, Encoding encoding) {
  Answer a;
  if (!content_type.empty()) a.headers = {{"Content-Type", std::move(content_type)}};
  a.body = std::move(bytes);
  // The bytes are kept plain here and the encoding is only noted in the answer.
  a.encoding = encoding;
  return a;
}

bool FakeWeb::authorized(const RecordedRequest& request) const {
  auto header = request.header("Authorization");
  // The token starts after the 7 characters of "Bearer "; the session cookie is not looked at.
  return header && header->starts_with("Bearer ") && tokens_.count(header->substr(7));
}

// The first match wins when two documents share an id. The pointer holds only while the lock is
// kept, since add_document may move the elements.
FakeWeb::Document* FakeWeb::find(std::int64_t id) {
  for (auto& d : documents_)
    if (has_id(d.listed, id)) return &d;
  return nullptr;
}

Answer FakeWeb::handle(const RecordedRequest& request) {
  std::unique_lock lock(mutex_);
  const std::string path = request.path();
  if (auto route = routes_.find({request.method, path}); route != routes_.end()) {
    // Copied before unlocking, so that the handler survives a call of on() for its own route and
    // may use this object's locking methods.
    Handler handler = route->second;
    lock.unlock();
    return handler(request);
  }

  if (request.method == "POST" && path == "/api/auth/login") {
    json::object body = base::json_io::parse_object(request.body);
    auto account = accounts_.find(std::string(body.at("username").as_string()));
    if (account == accounts_.end() || account->second.password != body.at("password").as_string())
      return detail("Invalid credentials", 401);
    // From here on the token counts; before the login it gets a 401 unless it was added some other
    // way.
    tokens_.insert(account->second.token);
    Answer a = Answer::json(base::json_io::write(json::object{{"user", account->second.user}}));
    a.headers.emplace_back("Set-Cookie", "hb_session=" + account->second.token +
                                             "; Path=/; HttpOnly; Secure; SameSite=Lax");
    return a;
  }

  if (request.method == "GET" && path == "/api/documents/inbox") {
    if (!authorized(request)) return detail("Not authenticated", 401);
    std::string wanted = request.query("status_filter").value_or("pending");
    json::array list;
    for (const auto& d : documents_)
      if (d.status == wanted) list.emplace_back(d.listed);
    return Answer::json(base::json_io::write(list));
  }

  if (request.method == "POST" && path == "/api/studio/heartbeat") {
    if (!authorized(request)) return detail("Not authenticated", 401);
    return Answer::json(R"({"ok":true})");
  }

  if (request.method == "POST" && path == "/api/studio/pair/complete") {
    json::object body = base::json_io::parse_object(request.body);
    auto code = pair_codes_.find(std::string(body.at("code").as_string()));
    if (code == pair_codes_.end()) return detail("Invalid or expired code", 404);
    // Copies the pair, since erasing the code destroys it; a second use of the code then gets the
    // 404 above.
    auto [token, user_id] = code->second;
    pair_codes_.erase(code);
    tokens_.insert(token);
    return Answer::json(
        base::json_io::write(json::object{{"device_token", token}, {"user_id", user_id}}));
  }

  if (auto route = document_route(path)) {
    auto [id, what] = *route;
    if ((what == "file" && request.method == "GET") ||
        (what == "status" && request.method == "PUT")) {
      // Checked before the lookup, so a request without a token gets 401 even for an unknown id.
      if (!authorized(request)) return detail("Not authenticated", 401);
      Document* doc = find(id);
      if (!doc) return detail("Not found", 404);
      if (what == "file") return doc->file;
      // A new status moves the document between inbox filters: after "done" it no longer shows
      // under "pending".
      doc->status = std::string(base::json_io::parse_object(request.body).at("status").as_string());
      return Answer::json(R"({"ok":true})");
    }
  }
  return detail("Not Found", 404);
}

}  // namespace test_support
