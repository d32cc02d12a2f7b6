/*
 * Talks to the web service over HTTP: logs in, lists the inbox, downloads a document's file and
 * sets its status. Each call builds its request with request(), which reads the client's own copy
 * of the settings; once login() has stored the new token and user id there, later calls send that
 * token and inbox() filters by that id. login(), inbox() and set_status() judge a complete answer
 * from send(), while download() streams, so that it can refuse an answer early. Transport failures
 * and error statuses leave as SyncError or AuthExpired, unexpected JSON as base::JsonParseError.
 */
#include "desktop_agent/web_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "base/json_io.hpp"
#include "base/text.hpp"

namespace desktop_agent {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr auto TIMEOUT = std::chrono::seconds(60);

// Query values are sent with everything but the unreserved characters percent-encoded.
std::string query_value(std::string_view value) {
  std::string out;
  // Bytes are read as unsigned so that those above 0x7F give two hex digits: a space becomes
  // "%20", a UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

[[noreturn]] void service_down(const net::TransportError& e) {
  throw SyncError(fmt::format("Web není dostupný ({}).", e.kind()));
}

void check_status(const net::Response& r) {
  // Tested before the general case, which would otherwise report an expired login as a plain
  // SyncError.
  if (r.status == 401)
    throw AuthExpired(fmt::format("Přihlášení vypršelo. Spusťte: {}", LOGIN_COMMAND));
  if (r.status >= 400) throw SyncError(fmt::format("Web vrátil chybu {}.", r.status));
}

void check_content_type(const net::Response& r) {
  std::string_view raw;
  auto header = r.header("Content-Type");
  if (header) raw = *header;
  // Parameters are cut and case is ignored: "Image/PNG; q=1" is looked up as "image/png". A
  // missing header leaves the type empty, and the message then says "neznámý".
  std::string type = base::text::lower(base::text::trim(raw.substr(0, raw.find(';'))));
  if (std::find(DOWNLOAD_TYPES.begin(), DOWNLOAD_TYPES.end(), type) == DOWNLOAD_TYPES.end())
    throw SyncError(fmt::format("Nepodporovaný typ souboru: {}", type.empty() ? "neznámý" : type));
}

// The value the answer sets for the session cookie; when it is set twice, the last one counts,
// as in a browser's cookie jar.
std::optional<std::string> session_cookie(const net::Response& r) {
  std::optional<std::string> found;
  for (const auto& line : r.headers_named("Set-Cookie")) {
    std::string_view pair(line);
    // Attributes after the first ";" are dropped, and the split is at the first "=", so a value
    // may itself contain "=": "n=ab==; Path=/" gives "ab==".
    pair = pair.substr(0, pair.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos ||
        base::text::trim_ascii(pair.substr(0, eq)) != SESSION_COOKIE)
      continue;
    found = std::string(base::text::trim_ascii(pair.substr(eq + 1)));
  }
  return found;
}

json::object user_object(const json::value& body) {
  if (const auto* o = body.if_object(); o && !o->empty())
    if (const auto* user = o->if_contains("user"); user && user->is_object())
      return user->get_object();
  // A body without a user object is no error: login() then has no user id and keeps the typed
  // name.
  return {};
}

// A missing or null id gives nothing, but an id that is present and not usable as an integer
// throws.
std::optional<std::int64_t> user_id_of(const json::object& user) {
  const json::value* id = user.if_contains("id");
  if (!id || id->is_null()) return std::nullopt;
  if (auto value = base::json_io::as_int64(*id)) return value;
  throw base::JsonParseError("Web vrátil neplatné ID uživatele.");
}

bool same_user(const json::object& doc, std::int64_t user_id) {
  const json::value* v = doc.if_contains("user_id");
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() == user_id;
  if (v->is_uint64()) return user_id >= 0 && v->get_uint64() == static_cast<std::uint64_t>(user_id);
  if (v->is_double()) {
    // Compared exactly, as numbers: 7.0 is user 7, but no rounding to double may turn a
    // neighbouring large id into this one.
    constexpr double TWO_63 = 9223372036854775808.0;
    const double d = v->get_double();
    // The range test comes before the cast, which is undefined for values outside int64; NaN fails
    // it too. Converting the double to an integer keeps the comparison exact: 9007199254740992.0
    // does not match user 9007199254740993, though that id would round to the same double.
    return d >= -TWO_63 && d < TWO_63 && std::trunc(d) == d &&
           static_cast<std::int64_t>(d) == user_id;
  }
  return false;
}

void set_json_body(net::Request& req, const json::object& body) {
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = base::json_io::write(body);
}

}  // namespace

WebClient::WebClient(const AppConfig& settings, std::shared_ptr<net::Transport> transport)
    : settings_(settings), transport_(std::move(transport)) {
  settings_.validate();
  // request() appends the path directly to this base, so trailing slashes are removed to avoid
  // doubled ones.
  base_ = settings_.server_url;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

net::Request WebClient::request(std::string_view method, std::string path) const {
  net::Request req;
  req.method = std::string(method);
  req.url = base_ + path;
  req.timeouts = net::Timeouts::all(TIMEOUT);
  // The token is read anew for each request, so a login takes effect on the next call; with no
  // token the header is left out.
  if (!settings_.session_token.empty())
    req.headers.emplace_back("Authorization", "Bearer " + settings_.session_token);
  return req;
}

asio::awaitable<net::Response> WebClient::send(net::Request req) const {
  net::Response r;
  try {
    r = co_await net::HttpClient(transport_).send(std::move(req));
  } catch (const net::TransportError& e) {
    service_down(e);
  }
  co_return r;
}

asio::awaitable<WebLogin> WebClient::login(std::string username, std::string password) {
  auto req = request(WEB_LOGIN.method, std::string(WEB_LOGIN.path));
  set_json_body(req, json::object{{"username", username}, {"password", std::move(password)}});
  net::Response r = co_await send(std::move(req));
  // Handled before check_status(), which would report a 401 as an expired login; here it means the
  // credentials were refused.
  if (r.status == 401) throw AuthExpired("Nesprávné uživatelské jméno nebo heslo.");
  check_status(r);
  auto token = session_cookie(r);
  if (!token || token->empty()) throw SyncError("Web nevrátil přihlašovací token.");
  json::object user = user_object(base::json_io::parse(r.body));
  std::optional<std::int64_t> user_id = user_id_of(user);
  const json::value* name = user.if_contains("username");
  bool has_name = name && name->is_string() && !name->get_string().empty();

  // The token is copied here because it is moved into the settings below. The settings change only
  // after every check and parse has succeeded, so a failed login leaves the previous token and
  // user id in place.
  WebLogin learned{*token, user_id,
                   has_name ? std::string(name->get_string()) : std::move(username), user};
  settings_.session_token = std::move(*token);
  settings_.user_id = user_id;
  co_return learned;
}

asio::awaitable<std::vector<json::object>> WebClient::inbox(std::string status_filter) {
  auto req = request(WEB_INBOX.method,
                     std::string(WEB_INBOX.path) + "?status_filter=" + query_value(status_filter));
  net::Response r = co_await send(std::move(req));
  check_status(r);
  json::value body = base::json_io::parse(r.body);
  const auto* list = body.if_array();
  // One element that is not an object rejects the whole list, which also makes get_object() below
  // valid for each element.
  if (!list || !std::all_of(list->begin(), list->end(), [](auto& d) { return d.is_object(); }))
    throw base::JsonParseError("Web vrátil seznam dokumentů v neočekávaném tvaru.");
  std::vector<json::object> docs;
  // With no user id known, the list is returned unfiltered; otherwise documents of other users, or
  // without a matching "user_id", are dropped silently.
  for (const auto& d : *list)
    if (!settings_.user_id || same_user(d.get_object(), *settings_.user_id))
      docs.push_back(d.get_object());
  co_return docs;
}

asio::awaitable<std::string> WebClient::download(std::int64_t doc_id) {
  constexpr std::int64_t MIB = 1024 * 1024;
  const std::int64_t mb = std::max<std::int64_t>(settings_.max_download_mb, 0);
  // The division tests for overflow before multiplying: a setting of 5 gives 5242880 bytes, one
  // too large to multiply gives the largest uint64. A negative setting has become 0, which refuses
  // any non-empty file.
  const std::uint64_t limit = mb > std::numeric_limits<std::int64_t>::max() / MIB
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(mb * MIB);
  auto req =
      request(WEB_DOCUMENT_FILE.method, web_path(WEB_DOCUMENT_FILE, doc_id) + "?download=true");
  std::string buffer;
  net::ResponseSink sink;
  // Both checks run on the head, so a refused answer's body is never read.
  sink.on_head = [](const net::Response& head) {
    check_status(head);
    check_content_type(head);
  };
  // Counted after content decoding; a declared length is not trusted.
  sink.on_data = [&buffer, limit](std::string_view data) {
    // Written as a subtraction so that no sum can overflow; it cannot wrap, because the buffer
    // never grows past the limit. With a limit of 1048576 and 1048000 bytes held, a piece of 576
    // still fits and one of 577 throws.
    if (data.size() > limit - buffer.size()) throw SyncError("Soubor je větší než povolený limit.");
    buffer.append(data);
  };
  try {
    co_await net::HttpClient(transport_).stream(std::move(req), std::move(sink));
  } catch (const net::TransportError& e) {
    throw SyncError(fmt::format("Stažení selhalo ({}).", e.kind()));
  }
  co_return buffer;
}

asio::awaitable<void> WebClient::set_status(std::int64_t doc_id, std::string status) {
  auto req = request(WEB_DOCUMENT_STATUS.method, web_path(WEB_DOCUMENT_STATUS, doc_id));
  set_json_body(req, json::object{{"status", std::move(status)}});
  net::Response r = co_await send(std::move(req));
  // Only the status counts; the answer's body is ignored. sync_inbox() catches the SyncError of a
  // refused update and carries on.
  check_status(r);
}

}  // namespace desktop_agent
