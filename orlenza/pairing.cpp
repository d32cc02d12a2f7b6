#include "orlenza/pairing.hpp"

#include <fmt/format.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <optional>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "desktop_agent/account.hpp"
#include "desktop_agent/web_protocol.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "orlenza/device_identity.hpp"

namespace orlenza {

namespace asio = boost::asio;
namespace json = boost::json;
using desktop_agent::AppConfig;
using desktop_agent::studio_api::StudioApp;
using desktop_agent::studio_api::StudioState;
using net::Field;
using net::HttpError;
using net::ServerRequest;
using net::ServerResponse;
using Answer = asio::awaitable<ServerResponse>;
using StatePtr = std::shared_ptr<StudioState>;

namespace {

constexpr auto PAIR_TIMEOUT = std::chrono::seconds(15);
// A pairing answer is a few hundred bytes; anything far larger is not one.
constexpr std::size_t MAX_PAIR_ANSWER = 1024 * 1024;
// Ends the reading of an answer beyond MAX_PAIR_ANSWER; the exchange itself went well.
struct AnswerTooLong {};

constexpr std::string_view BAD_CODE_LENGTH = "Párovací kód musí mít 8 znaků (např. ABCD-EF23).";
constexpr std::string_view BAD_ADDRESS =
    "Server URL v konfiguraci musí používat HTTPS (nezabezpečené HTTP je povoleno pouze pro "
    "localhost).";
constexpr std::string_view TOO_MANY_ATTEMPTS =
    "Příliš mnoho neplatných pokusů. Zkuste to za chvíli.";
constexpr std::string_view CODE_REFUSED = "Neplatný, vypršený nebo již použitý párovací kód.";
constexpr std::string_view NO_DEVICE_TOKEN = "Server nevrátil token zařízení.";

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The web service's "detail" of an error answer that declares JSON; an answer that declares
// JSON but holds no JSON object fails as an unexpected error.
std::optional<json::value> service_detail(const net::Response& answer) {
  std::string type = base::text::ascii_lower(answer.header("Content-Type").value_or(""));
  if (!type.starts_with("application/json")) return std::nullopt;
  json::object body = base::json_io::parse_object(answer.body);
  if (const json::value* detail = body.if_contains("detail"); detail && !detail->is_null())
    return *detail;
  return std::nullopt;
}

std::optional<std::int64_t> answered_user_id(const json::object& body) {
  const json::value* id = body.if_contains("user_id");
  if (!id || id->is_null()) return std::nullopt;
  if (id->is_int64()) return id->get_int64();
  if (id->is_uint64() && id->get_uint64() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(id->get_uint64());
  throw base::JsonParseError("Web vrátil neplatné ID uživatele.");
}

struct Pairing {
  std::string base;
  std::string device_id;
  std::string device_name;
};

using Reason = PairingRefused::Reason;

[[noreturn]] void refuse(Reason reason, json::value detail) {
  throw PairingRefused(reason, std::move(detail));
}

// The device's own files, for the worker pool.
Pairing prepare_pairing(const AppConfig& cfg) {
  std::string address =
      base::text::trim(cfg.server_url.empty() ? desktop_agent::DEFAULT_SERVER : cfg.server_url);
  if (!pairing_address_allowed(address)) refuse(Reason::bad_address, json::value(BAD_ADDRESS));
  while (!address.empty() && address.back() == '/') address.pop_back();
  std::string device_id = get_or_create_device_id();
  return {std::move(address), std::move(device_id), load_heartbeat_settings().device_name};
}

int status_of(Reason reason) {
  switch (reason) {
    case Reason::bad_code:
    case Reason::bad_address:
      return 422;
    case Reason::throttled:
      return 429;
    case Reason::refused:
      return 400;
    case Reason::unreachable:
    case Reason::bad_answer:
    case Reason::no_token:
      break;
  }
  return 502;
}

Answer post_pair_code(StatePtr state, ServerRequest& request) {
  std::string code(request.body_fields.at("code").as_string());
  std::optional<net::HttpError> refusal;
  PairOutcome outcome;
  try {
    auto pairing = pair_device(state->account, state->workers, std::move(code));
    outcome = co_await std::move(pairing);
  } catch (const PairingRefused& e) {
    refusal.emplace(status_of(e.reason()), e.detail());
  }
  if (refusal) throw *refusal;
  co_return json::object{
      {"ok", true}, {"username", outcome.username}, {"device_id", outcome.device_id}};
}

Answer get_heartbeat_settings(StatePtr state) {
  auto reading = [] {
    HeartbeatSettings settings = load_heartbeat_settings();
    return json::object{{"heartbeat_enabled", settings.heartbeat_enabled},
                        {"device_name", settings.device_name},
                        {"device_id", get_or_create_device_id()}};
  };
  auto read = base::run_on(state->workers, std::move(reading));
  co_return co_await std::move(read);
}

Answer post_heartbeat_settings(StatePtr state, ServerRequest& request) {
  std::optional<bool> enabled;
  std::optional<std::string> device_name;
  if (const json::value* v = request.body_fields.if_contains("enabled"); v && v->is_bool())
    enabled = v->get_bool();
  if (const json::value* v = request.body_fields.if_contains("device_name"); v && v->is_string())
    device_name = std::string(v->get_string());
  auto saving = [enabled, device_name] {
    save_heartbeat_settings(enabled, device_name);
    return true;
  };
  auto saved = base::run_on(state->workers, std::move(saving));
  co_await std::move(saved);
  co_return json::object{{"ok", true}};
}

}  // namespace

namespace {
std::string detail_text(const json::value& detail) {
  return detail.is_string() ? std::string(detail.get_string()) : base::json_io::write(detail);
}
}  // namespace

PairingRefused::PairingRefused(Reason reason, json::value detail)
    : base::Error(detail_text(detail)), reason_(reason), detail_(std::move(detail)) {}

asio::awaitable<PairOutcome> pair_device(std::shared_ptr<desktop_agent::AccountService> account,
                                         asio::any_io_executor workers, std::string code) {
  code = normalize_pair_code(code);
  if (code.size() != PAIR_CODE_LENGTH) refuse(Reason::bad_code, json::value(BAD_CODE_LENGTH));

  auto loading = account->load_settings();
  AppConfig cfg = co_await std::move(loading);
  auto preparing = [cfg = std::move(cfg)] { return prepare_pairing(cfg); };
  auto prepared = base::run_on(workers, std::move(preparing));
  Pairing pairing = co_await std::move(prepared);

  json::object body;
  body["code"] = code;
  body["device_id"] = pairing.device_id;
  body["device_name"] = pairing.device_name;
  body["app_version"] = APP_VERSION;
  net::Request exchange;
  exchange.method = std::string(desktop_agent::WEB_PAIR_COMPLETE.method);
  exchange.url = pairing.base + std::string(desktop_agent::WEB_PAIR_COMPLETE.path);
  exchange.headers = {{"Content-Type", "application/json"}};
  exchange.body = base::json_io::write(body);
  exchange.timeouts = net::Timeouts::all(PAIR_TIMEOUT);

  // Messages name the server that was really asked, which need not be the public one.
  std::string host = net::url_host(pairing.base);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";  // an IPv6 address
  net::Response answer;
  std::optional<std::string> unreachable;
  bool too_long = false;
  try {
    net::HttpClient client;
    net::ResponseSink sink;
    sink.on_head = [&answer](const net::Response& head) { answer = head; };
    sink.on_data = [&answer](std::string_view data) {
      if (data.size() > MAX_PAIR_ANSWER - answer.body.size()) throw AnswerTooLong{};
      answer.body.append(data);
    };
    auto sending = client.stream(std::move(exchange), std::move(sink));
    co_await std::move(sending);
  } catch (const AnswerTooLong&) {
    too_long = true;
  } catch (const net::TransportError& e) {
    unreachable = fmt::format("Server {} není dostupný ({}).", host, e.kind());
  }
  if (unreachable) refuse(Reason::unreachable, json::value(*unreachable));
  if (too_long)
    refuse(Reason::bad_answer,
           json::value(fmt::format("Server {} poslal nečekaně dlouhou odpověď (HTTP {}).", host,
                                   answer.status)));

  if (answer.status == 429)
    refuse(Reason::throttled, service_detail(answer).value_or(json::value(TOO_MANY_ATTEMPTS)));
  if (answer.status != 200)
    refuse(Reason::refused, service_detail(answer).value_or(json::value(CODE_REFUSED)));

  json::object paired = base::json_io::parse_object(answer.body);
  const json::value* token = paired.if_contains("device_token");
  if (!token || !token->is_string() || token->get_string().empty())
    refuse(Reason::no_token, json::value(NO_DEVICE_TOKEN));
  std::string device_token(token->get_string());
  std::optional<std::int64_t> user_id = answered_user_id(paired);
  std::string name = jwt_subject(device_token);

  // The service reads the settings again before saving, so that a change made while the web
  // service was answering is kept; it also tells the engine.
  auto storing = account->store_paired_login(device_token, user_id, name);
  AppConfig saved = co_await std::move(storing);
  co_return PairOutcome{saved.username, pairing.device_id};
}

std::string normalize_pair_code(std::string_view code) {
  std::string out;
  for (char c : code)
    if (ascii_alnum(c)) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

std::string jwt_subject(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return "";
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return "";
  auto payload = base::crypto::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return "";
  try {
    json::value claims = base::json_io::parse(*payload);
    const json::object* o = claims.if_object();
    const json::value* sub = o ? o->if_contains("sub") : nullptr;
    if (!sub || sub->is_null() || sub->is_object() || sub->is_array()) return "";
    return sub->is_string() ? std::string(sub->get_string()) : base::json_io::text_form(*sub);
  } catch (const base::JsonParseError&) {
    return "";
  }
}

bool pairing_address_allowed(std::string_view url) {
  auto colon = url.find(':');
  std::string scheme =
      base::text::ascii_lower(colon == std::string_view::npos ? "" : url.substr(0, colon));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = net::url_host(url);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

desktop_agent::studio_api::RouteGroup device_routes() {
  return [](StudioApp& app) {
    auto state = app.state;
    auto& http = *app.http;
    http.route("POST", "/api/system/pair-code",
               [state](ServerRequest& request) { return post_pair_code(state, request); },
               {.body = std::vector{Field::text("code").require().length(1, 30)}});
    http.route("GET", "/api/system/heartbeat_settings",
               [state](ServerRequest&) { return get_heartbeat_settings(state); });
    http.route("POST", "/api/system/heartbeat_settings",
               [state](ServerRequest& request) { return post_heartbeat_settings(state, request); },
               {.body = std::vector{Field::boolean("enabled"),
                                    Field::text("device_name").at_most(MAX_DEVICE_NAME)}});
  };
}

}  // namespace orlenza
