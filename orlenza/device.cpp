/*
 * Gives this PC its identity for the web service, pairs it with an account and decides which
 * folders may be opened. The device id and the heartbeat settings live as small files in the agent
 * home; unreadable ones are replaced by a new id or by defaults. Pairing checks the code and the
 * server address, sends them with the device's id and name, and stores the returned token through
 * the account service. The folder rule resolves a requested path first and then compares it,
 * component by component, with the documents root and the agents' folders.
 */
#include "orlenza/device.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <mutex>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/web_protocol.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "platform/computer_name.hpp"
#include "platform/files.hpp"

namespace orlenza {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
using desktop_agent::AppConfig;
using desktop_agent::studio_api::StudioState;

namespace {

// One line, the message alone; standard error is the log file when output is redirected.
void warn(const std::string& message) { base::warn(message); }

// The system's text for a file error, the parser's for a JSON error.
std::string error_text(const std::exception& e) {
  // The full text of a filesystem error also carries the path, which the warnings here already
  // name.
  if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) return fe->code().message();
  return e.what();
}

// A crash between the write and the rename leaves the old file, never an empty one: an empty
// device id would make this PC a new device for the web service.
void write_in_home(const fs::path& path, std::string_view data) {
  // The agent home may not exist yet when the first file is written.
  fs::create_directories(desktop_agent::agent_home());
  platform::replace_file(path, data);
}

// Held over both the read and the write of the id, so that two simultaneous first calls in this
// process agree on one id.
std::mutex& device_id_mutex() {
  static std::mutex m;
  return m;
}

// Covers the whole load, change and write of a save, so that parallel saves of different settings
// do not undo each other. Loading takes no lock, because saving calls it with this one already
// held.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

fs::path device_id_path() { return desktop_agent::agent_home() / DEVICE_ID_NAME; }
fs::path studio_config_path() { return desktop_agent::agent_home() / STUDIO_CONFIG_NAME; }

// Builds a random UUID (version 4) in lower-case text form from 16 random bytes.
std::string new_device_id() {
  std::string bytes = base::crypto::random_bytes(16);
  // The high half of byte 6 holds the version: 0xab becomes 0x4b.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  // The top two bits of byte 8 hold the variant: 0xff becomes 0xbf, so this hex digit is one of 8,
  // 9, a or b.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters with the
    // hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto b = static_cast<unsigned char>(bytes[i]);
    out += HEX[b >> 4];
    out += HEX[b & 0x0f];
  }
  return out;
}

// Returns the stored id when it is usable; otherwise makes a new one and writes it over the old
// file. File trouble is only warned about, so the caller gets an id in either case.
std::string get_or_create_device_id() {
  std::lock_guard lock(device_id_mutex());
  const fs::path path = device_id_path();
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    try {
      std::string text = platform::read_file(path);
      // Caught just below: the file is reported and then replaced like an unreadable one.
      if (!base::text::valid_utf8(text)) throw base::Error("Soubor není v kódování UTF-8.");
      std::string id = base::text::trim(text);
      std::size_t length = base::text::length(id);
      // An empty or overlong id falls through without a warning and is replaced too.
      if (length >= 1 && length <= MAX_DEVICE_ID) return id;
    } catch (const std::exception& e) {
      warn("Nelze přečíst " + base::to_utf8(path) + ": " + error_text(e));
    }
  }
  std::string id = new_device_id();
  try {
    write_in_home(path, id);
  } catch (const std::exception& e) {
    // The new id is still returned, but as it was not stored, a later call cannot find it in the
    // file.
    warn("Nelze zapsat " + base::to_utf8(path) + ": " + error_text(e));
  }
  return id;
}

// Takes the first name that is not empty: node, host, then a fixed one. Trimming comes after the
// choice, so a node name of spaces alone leads to "Orlenza PC", not to the host name.
std::string default_device_name(std::string_view node_name, std::string_view host_name) {
  std::string_view name = !node_name.empty()   ? node_name
                          : !host_name.empty() ? host_name
                                               : std::string_view("Windows PC");
  std::string trimmed = base::text::trim(name);
  if (trimmed.empty()) return "Orlenza PC";
  return base::text::cut(trimmed, MAX_DEVICE_NAME);
}

std::string get_default_device_name() {
  const auto name = platform::computer_name();
  return default_device_name(name.node, name.host);
}

// Starts from the defaults, heartbeat on and the computer's name, and replaces only what the file
// validly gives. A missing, damaged or non-object file leaves the defaults.
HeartbeatSettings load_heartbeat_settings() {
  HeartbeatSettings settings{true, get_default_device_name()};
  const fs::path path = studio_config_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return settings;
  json::value parsed;
  try {
    parsed = base::json_io::parse(platform::read_file(path));
  } catch (const std::exception& e) {
    warn("Nelze načíst nastavení studia z " + base::to_utf8(path) + ": " + error_text(e));
    return settings;
  }
  if (const json::object* o = parsed.if_object()) {
    const json::value* enabled = o->if_contains("heartbeat_enabled");
    // A missing key means on; only a present value that counts as false turns the heartbeat off.
    settings.heartbeat_enabled = enabled ? base::json_io::truthy(*enabled) : true;
    if (const json::value* name = o->if_contains("device_name"); name && name->is_string()) {
      std::string trimmed = base::text::trim(name->get_string());
      // A blank name is ignored, so the device name does not become empty.
      if (!trimmed.empty()) settings.device_name = base::text::cut(trimmed, MAX_DEVICE_NAME);
    }
  }
  return settings;
}

// An argument without a value keeps the stored setting. Both settings are written each time, so
// switching the heartbeat alone also puts the current device name, even a default one, into the
// file.
void save_heartbeat_settings(std::optional<bool> enabled, std::optional<std::string> device_name) {
  std::lock_guard lock(settings_mutex());
  HeartbeatSettings settings = load_heartbeat_settings();
  if (enabled) settings.heartbeat_enabled = *enabled;
  if (device_name) {
    // A name that is blank after trimming is treated as not given.
    std::string name = base::text::cut(base::text::trim(*device_name), MAX_DEVICE_NAME);
    if (!name.empty()) settings.device_name = std::move(name);
  }
  const fs::path path = studio_config_path();
  try {
    // The object is built anew from the two settings; other keys in the old file are not carried
    // over.
    json::object out;
    out["heartbeat_enabled"] = settings.heartbeat_enabled;
    out["device_name"] = settings.device_name;
    write_in_home(path, base::json_io::write(out, base::json_io::FILE_2));
  } catch (const std::exception& e) {
    warn("Nelze uložit nastavení studia do " + base::to_utf8(path) + ": " + error_text(e));
    // The caller tells the user; a failed save must not look like a done one.
    throw;
  }
}

// ---- pairing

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

// Plain ranges instead of the C library's test, whose result depends on the locale and which must
// not be given negative char values such as UTF-8 bytes.
bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The web service's "detail" of an error answer that declares JSON; an answer that declares
// JSON but holds no JSON object fails as an unexpected error.
std::optional<json::value> service_detail(const net::Response& answer) {
  // Compared in lower case and by prefix, so "Application/JSON; charset=utf-8" also counts. Other
  // types yield no detail and the caller uses its own text.
  std::string type = base::text::ascii_lower(answer.header("Content-Type").value_or(""));
  if (!type.starts_with("application/json")) return std::nullopt;
  json::object body = base::json_io::parse_object(answer.body);
  if (const json::value* detail = body.if_contains("detail"); detail && !detail->is_null())
    return *detail;
  return std::nullopt;
}

// A missing or null id is allowed and gives no value. Text, fractions and numbers beyond the
// signed 64-bit range are errors.
std::optional<std::int64_t> answered_user_id(const json::object& body) {
  const json::value* id = body.if_contains("user_id");
  if (!id || id->is_null()) return std::nullopt;
  if (id->is_int64()) return id->get_int64();
  // The bound is checked before the cast: 9223372036854775808 is one too large and throws instead
  // of turning negative.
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
  // An empty setting means the default server. The address is checked before the device id is
  // fetched, so a refused address does not create an id file.
  std::string address =
      base::text::trim(cfg.server_url.empty() ? desktop_agent::DEFAULT_SERVER : cfg.server_url);
  if (!pairing_address_allowed(address)) refuse(Reason::bad_address, json::value(BAD_ADDRESS));
  while (!address.empty() && address.back() == '/') address.pop_back();
  std::string device_id = get_or_create_device_id();
  return {std::move(address), std::move(device_id), load_heartbeat_settings().device_name};
}

}  // namespace

namespace {

// A detail that is not text, such as a list of errors, is shown as its JSON.
std::string detail_text(const json::value& detail) {
  return detail.is_string() ? std::string(detail.get_string()) : base::json_io::write(detail);
}

// Separates what the user can correct, throttling and a refusal from failures on the server's
// side, which share the last return.
base::ErrorKind kind_of(PairingRefused::Reason reason) {
  switch (reason) {
    case Reason::bad_code:
    case Reason::bad_address:
      return base::ErrorKind::invalid;
    case Reason::throttled:
      return base::ErrorKind::throttled;
    case Reason::refused:
      return base::ErrorKind::refused;
    case Reason::unreachable:
    case Reason::bad_answer:
    case Reason::no_token:
      break;
  }
  return base::ErrorKind::peer_failed;
}

}  // namespace

// The base class is initialised before the members, so the message is made from the detail before
// the detail is moved away.
PairingRefused::PairingRefused(Reason reason, json::value detail)
    : base::Error(detail_text(detail), kind_of(reason)),
      reason_(reason),
      detail_(std::move(detail)) {}

// Each stage must succeed before the next begins, and the login is stored last, so a failed
// pairing leaves the saved login as it was. The parameters are taken by value because the
// coroutine still needs them after its suspensions.
asio::awaitable<PairOutcome> pair_device(std::shared_ptr<desktop_agent::AccountService> account,
                                         asio::any_io_executor workers, std::string code) {
  code = normalize_pair_code(code);
  // Checked after normalising, so "abcd-ef23" counts as 8 characters. A wrong length ends here
  // without any request.
  if (code.size() != PAIR_CODE_LENGTH) refuse(Reason::bad_code, json::value(BAD_CODE_LENGTH));

  auto loading = account->settings().load();
  AppConfig cfg = co_await std::move(loading);
  // The device's files are read and written on the worker pool, so that this blocking work does
  // not hold up the coroutine's own executor.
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
    // Stores the status before any body data, so a too long answer can still be reported with its
    // HTTP status.
    sink.on_head = [&answer](const net::Response& head) { answer = head; };
    sink.on_data = [&answer](std::string_view data) {
      // Comparing with the room left avoids an overflowing sum; the body never exceeds the limit,
      // so the subtraction cannot wrap. With 1,000,000 bytes held, 48,576 more fit and 48,577 end
      // the reading.
      if (data.size() > MAX_PAIR_ANSWER - answer.body.size()) throw AnswerTooLong{};
      answer.body.append(data);
    };
    auto sending = client.stream(std::move(exchange), std::move(sink));
    co_await std::move(sending);
  } catch (const AnswerTooLong&) {
    // Only these two failures become a refusal with a reason; other exceptions pass to the caller
    // as they are.
    too_long = true;
  } catch (const net::TransportError& e) {
    unreachable = fmt::format("Server {} není dostupný ({}).", host, e.kind());
  }
  if (unreachable) refuse(Reason::unreachable, json::value(*unreachable));
  if (too_long)
    refuse(Reason::bad_answer,
           json::value(fmt::format("Server {} poslal nečekaně dlouhou odpověď (HTTP {}).", host,
                                   answer.status)));

  // Comes before the general test, which would otherwise report throttling as a refused code.
  if (answer.status == 429)
    refuse(Reason::throttled, service_detail(answer).value_or(json::value(TOO_MANY_ATTEMPTS)));
  // Every other status but 200 is a refusal, a server error included. The service's own detail
  // goes before the built-in text.
  if (answer.status != 200)
    refuse(Reason::refused, service_detail(answer).value_or(json::value(CODE_REFUSED)));

  json::object paired = base::json_io::parse_object(answer.body);
  const json::value* token = paired.if_contains("device_token");
  if (!token || !token->is_string() || token->get_string().empty())
    refuse(Reason::no_token, json::value(NO_DEVICE_TOKEN));
  std::string device_token(token->get_string());
  // Read before storing, so that an invalid user id fails the pairing with nothing saved.
  std::optional<std::int64_t> user_id = answered_user_id(paired);
  std::string name = jwt_subject(device_token);

  // The service reads the settings again before saving, so that a change made while the web
  // service was answering is kept; it also tells the engine.
  auto storing = account->store_paired_login(device_token, user_id, name);
  AppConfig saved = co_await std::move(storing);
  // The name comes from the saved configuration, not from the token directly.
  co_return PairOutcome{saved.username, pairing.device_id};
}

// Keeps ASCII letters and digits and drops the rest, so hyphens and spaces do not matter: "abcd
// ef-23" becomes "ABCDEF23". The length is left to the caller.
std::string normalize_pair_code(std::string_view code) {
  std::string out;
  for (char c : code)
    if (ascii_alnum(c)) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// Takes the "sub" claim from the middle part of a token of three parts. Any other shape,
// undecodable text or a missing claim gives an empty string, not an error.
std::string jwt_subject(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return "";
  auto second = token.find('.', first + 1);
  // Exactly two dots are required: both "a.b" and "a.b.c.d" give an empty name.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return "";
  // In "ab.cde.f" the dots are at 2 and 6, so 3 characters from position 3 are taken: "cde".
  auto payload = base::crypto::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return "";
  try {
    json::value claims = base::json_io::parse(*payload);
    const json::object* o = claims.if_object();
    const json::value* sub = o ? o->if_contains("sub") : nullptr;
    if (!sub || sub->is_null() || sub->is_object() || sub->is_array()) return "";
    // A subject that is a plain number is accepted as well and turned into text.
    return sub->is_string() ? std::string(sub->get_string()) : base::json_io::text_form(*sub);
  } catch (const base::JsonParseError&) {
    return "";
  }
}

// HTTPS is allowed for any host, plain HTTP only for this computer, since the code and the token
// would otherwise cross the network unencrypted. An address without a scheme is refused:
// "localhost:8000" reads as the scheme "localhost".
bool pairing_address_allowed(std::string_view url) {
  auto colon = url.find(':');
  std::string scheme =
      base::text::ascii_lower(colon == std::string_view::npos ? "" : url.substr(0, colon));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = net::url_host(url);
  // The whole host must match, so a longer name that merely begins with "localhost" does not pass.
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// ---- the open-folder rule

// Absolute, with "." and ".." and symbolic links resolved as far as the path exists.
fs::path canonical_folder(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = path.is_absolute() ? path : fs::current_path(ec) / path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // If the system cannot resolve the path, "." and ".." are still removed, by text alone and
  // without following links.
  return ec ? absolute.lexically_normal() : resolved;
}

std::vector<fs::path> allowed_folders(
    const AppConfig& cfg,
    const std::function<std::vector<desktop_agent::AgentDefinition>()>& load_agents) {
  // Added before the agents are loaded, so the documents root is allowed even when loading fails.
  std::vector<fs::path> out{canonical_folder(cfg.base_path())};
  try {
    for (const auto& agent : load_agents())
      out.push_back(canonical_folder(desktop_agent::agent_folder(cfg, &agent)));
  } catch (const std::exception&) {
    // The folders gathered so far stand: at least the documents root.
  }
  return out;
}

fs::path existing_folder(const std::string& requested) {
  // A NUL would make the system see another path than the one checked.
  if (requested.find('\0') != std::string::npos)
    throw FolderRefused("Složka neexistuje.", base::ErrorKind::not_found);
  // Links and ".." are resolved here, so the result shows where the folder really lies. The
  // permission check needs this resolved path, not the requested text.
  fs::path folder = canonical_folder(base::path_from_utf8(desktop_agent::expand_home(requested)));
  std::error_code ec;
  // A file, a missing path and one that cannot be examined all get the same answer.
  if (!fs::is_directory(folder, ec))
    throw FolderRefused("Složka neexistuje.", base::ErrorKind::not_found);
  return folder;
}

void check_folder_allowed(
    const fs::path& folder, const AppConfig& cfg,
    const std::function<std::vector<desktop_agent::AgentDefinition>()>& load_agents) {
  // The roots are worked out at each call, so changed agents or settings count at once. One
  // matching root is enough.
  for (const auto& root : allowed_folders(cfg, load_agents))
    if (folder_within(folder, root)) return;
  throw FolderRefused("Přístup k této složce není povolen.", base::ErrorKind::forbidden);
}

// Compares whole path components, not characters: "/docs/a" lies within "/docs", while "/docs2"
// does not. A folder is also within itself. Both paths should already be canonical, since ".." is
// not resolved here.
bool folder_within(const fs::path& folder, const fs::path& root) {
  auto components = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      std::string s = base::to_utf8(part);
      // A trailing separator yields an empty component, which would make "/docs/" longer than
      // "/docs".
      if (s.empty() || s == ".") continue;
      // Where the system ignores case in file names, "Docs" and "docs" must count as the same
      // folder.
      if (platform::FILE_NAMES_IGNORE_CASE) s = base::text::lower(s);
      out.push_back(std::move(s));
    }
    return out;
  };
  auto f = components(folder), r = components(root);
  // The size test has to come first: the comparison reads as many components from the folder as
  // the root has and would run past the end of a shorter one.
  return r.size() <= f.size() && std::equal(r.begin(), r.end(), f.begin());
}

}  // namespace orlenza
