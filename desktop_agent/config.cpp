/*
 * Turns the settings record into JSON and back, moves its secrets between the record and the
 * credential store, and decides from the host in a URL whether an address is allowed. Loading
 * starts from the defaults, lays the file's members over them and then asks the credential store
 * for the secrets still empty. Saving goes the other way: secrets are offered to the store first,
 * and the file gets whatever is left in the record. Neither path calls validate, so a caller that
 * needs the address rules has to call it. The address checks work on the text of the host and look
 * up no names.
 */
#include "desktop_agent/config.hpp"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/thread_checks.hpp"
#include "desktop_agent/config_paths.hpp"
#include "net/url.hpp"
#include "platform/files.hpp"

namespace desktop_agent {

namespace json = boost::json;

namespace {

// An explicit null empties the field, even one with a default such as server_url; an absent member
// or another type leaves it alone.
void take(const json::object& o, std::string_view key, std::string& field) {
  if (auto* v = o.if_contains(key)) {
    if (v->is_string())
      field = std::string(v->get_string());
    else if (v->is_null())
      field.clear();
  }
}

void take(const json::object& o, std::string_view key, bool& field) {
  if (auto* v = o.if_contains(key); v && v->is_bool()) field = v->get_bool();
}

// A value that as_int64 does not turn into an integer leaves the default in place.
void take(const json::object& o, std::string_view key, std::int64_t& field) {
  if (auto* v = o.if_contains(key))
    if (auto i = base::json_io::as_int64(*v, true)) field = *i;
}

// Any name other than "session_token" selects ollama_token, so a new entry in SECRET_FIELDS needs
// its own branch here.
std::string& secret_field(AppConfig& cfg, std::string_view name) {
  return name == "session_token" ? cfg.session_token : cfg.ollama_token;
}

}  // namespace

std::filesystem::path AppConfig::base_path() const {
  if (!base_folder.empty()) return base::path_from_utf8(base_folder);
  return user_home() / "Zentadok";
}

void AppConfig::validate() const {
  bool ollama_ok = is_local_url(ollama_url) || allow_remote_ollama ||
                   (allow_lan_ollama && is_lan_url(ollama_url));
  if (!ollama_ok)
    throw base::ValidationError(
        "Ollama musí běžet na tomto počítači (localhost) nebo v domácí síti (po příkazu "
        "connect-ollama). Jiná adresa vyžaduje allow_remote_ollama=true, a pak data opouštějí "
        "domácí síť.");
  // The scheme is the text before the first colon, compared without regard to case. An address
  // without a colon has an empty scheme and passes only if its host is local.
  auto colon = server_url.find(':');
  std::string_view scheme =
      colon == std::string::npos ? "" : std::string_view(server_url).substr(0, colon);
  if (!base::text::ascii_iequals(scheme, "https") && !is_local_url(server_url))
    throw base::ValidationError("Adresa webu musí používat https (výjimka jen localhost).");
}

json::object AppConfig::to_json() const {
  // The order of these assignments is the order of members in the file, since the object keeps
  // insertion order.
  json::object o;
  o["server_url"] = server_url;
  o["ollama_url"] = ollama_url;
  o["allow_remote_ollama"] = allow_remote_ollama;
  o["allow_lan_ollama"] = allow_lan_ollama;
  o["ollama_token"] = ollama_token;
  o["model"] = model;
  o["chat_model"] = chat_model;
  o["base_folder"] = base_folder;
  o["session_token"] = session_token;
  o["user_id"] = user_id ? json::value(*user_id) : json::value(nullptr);
  o["username"] = username;
  o["max_download_mb"] = max_download_mb;
  o["poll_seconds"] = poll_seconds;
  o["mark_archived_on_server"] = mark_archived_on_server;
  return o;
}

AppConfig AppConfig::from_json(const json::object& o) {
  AppConfig c;
  take(o, "server_url", c.server_url);
  take(o, "ollama_url", c.ollama_url);
  take(o, "allow_remote_ollama", c.allow_remote_ollama);
  take(o, "allow_lan_ollama", c.allow_lan_ollama);
  take(o, "ollama_token", c.ollama_token);
  take(o, "model", c.model);
  take(o, "chat_model", c.chat_model);
  take(o, "base_folder", c.base_folder);
  take(o, "session_token", c.session_token);
  // Handled apart from the other numbers because null has a meaning here: no user id.
  if (auto* v = o.if_contains("user_id")) {
    if (v->is_null())
      c.user_id.reset();
    else if (auto i = base::json_io::as_int64(*v))
      c.user_id = *i;
  }
  take(o, "username", c.username);
  take(o, "max_download_mb", c.max_download_mb);
  take(o, "poll_seconds", c.poll_seconds);
  take(o, "mark_archived_on_server", c.mark_archived_on_server);
  return c;
}

AppConfig read_config_file() {
  base::assert_may_block("the settings load");
  AppConfig cfg;
  auto path = config_path();
  std::error_code ec;
  // A missing file leaves the defaults, while a failure to read or parse an existing one goes to
  // the caller.
  if (std::filesystem::is_regular_file(path, ec))
    cfg = AppConfig::from_json(base::json_io::parse_object(platform::read_file(path)));
  return cfg;
}

void fill_secrets(AppConfig& cfg, const TokenStore& tokens) {
  for (auto name : SECRET_FIELDS) {
    auto& field = secret_field(cfg, name);
    // A secret already in the file wins; the store is asked only for an empty field, and an empty
    // answer changes nothing.
    if (field.empty())
      if (auto stored = tokens.get(std::string(name)); stored && !stored->empty()) field = *stored;
  }
}

void store_secrets(AppConfig& cfg, const TokenStore& tokens) {
  for (auto name : SECRET_FIELDS) {
    auto& field = secret_field(cfg, name);
    // A secret the store does not take stays in its field, so the write that follows puts it in
    // the file.
    if (tokens.set(std::string(name), field)) field.clear();
  }
}

void write_config_file(const AppConfig& cfg) {
  // Saves from requests on the worker pool may overlap; the last complete one wins, and
  // neither trips over the other's temporary file.
  static std::mutex writing;
  std::lock_guard lock(writing);
  std::filesystem::create_directories(agent_home());
  using std::filesystem::perms;
  // Only the owner may read or write the file, because it can hold secrets that the credential
  // store did not take.
  platform::replace_file(config_path(), base::json_io::write(cfg.to_json(), base::json_io::FILE_2),
                         perms::owner_read | perms::owner_write);
}

AppConfig load_config(const TokenStore& tokens) {
  AppConfig cfg = read_config_file();
  fill_secrets(cfg, tokens);
  return cfg;
}

AppConfig load_config() { return load_config(default_token_store()); }

void save_config(const AppConfig& cfg, const TokenStore& tokens) {
  // Comes before the secrets are handed over, so a home folder that cannot be created fails the
  // save while the credential store is still untouched.
  std::filesystem::create_directories(agent_home());
  // store_secrets clears fields, so it works on a copy and the caller's record keeps its secrets.
  AppConfig out = cfg;
  store_secrets(out, tokens);
  write_config_file(out);
}

void save_config(const AppConfig& cfg) { save_config(cfg, default_token_store()); }

// ---- address checks ----

namespace {

// Four decimal numbers 0-255 without leading zeros.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  std::uint32_t out = 0;
  int parts = 0;
  std::size_t pos = 0;
  while (parts < 4) {
    std::size_t end = pos;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    std::size_t len = end - pos;
    if (len == 0 || len > 3 || (len > 1 && s[pos] == '0')) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = pos; i < end; ++i) v = v * 10 + unsigned(s[i] - '0');
    if (v > 255) return std::nullopt;
    out = (out << 8) | v;
    ++parts;
    if (parts < 4) {
      if (end >= s.size() || s[end] != '.') return std::nullopt;
      pos = end + 1;
    } else if (end != s.size()) {
      return std::nullopt;
    }
  }
  return out;
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool ipv4_not_global(std::uint32_t a) {
  if (in_v4(a, v4(192, 0, 0, 0), 24)) return a != v4(192, 0, 0, 9) && a != v4(192, 0, 0, 10);
  struct Block {
    std::uint32_t net;
    int bits;
  };
  static constexpr Block blocks[] = {
      {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},    {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12}, {v4(192, 0, 2, 0), 24},
      {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15}, {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24}, {v4(240, 0, 0, 0), 4},   {v4(255, 255, 255, 255), 32},
  };
  return std::any_of(std::begin(blocks), std::end(blocks),
                     [&](const Block& b) { return in_v4(a, b.net, b.bits); });
}

using V6 = std::array<std::uint8_t, 16>;

// Block given as eight 16-bit groups and a prefix length.
bool in_v6(const V6& a, std::array<std::uint16_t, 8> net, int bits) {
  // Compares a byte at a time while prefix bits remain. A 23-bit prefix takes two whole bytes and
  // then the mask 0xFE for the last 7 bits.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Even positions take the high byte of a group and odd ones the low byte, matching the network
    // order of the address.
    std::uint8_t n = static_cast<std::uint8_t>(i % 2 == 0 ? net[i / 2] >> 8 : net[i / 2] & 0xff);
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (n & mask)) return false;
  }
  return true;
}

bool ipv6_not_global(const V6& a) {
  if (in_v6(a, {0, 0, 0, 0, 0, 0xffff, 0, 0}, 96))
    return ipv4_not_global(v4(a[12], a[13], a[14], a[15]));
  if (in_v6(a, {0, 0, 0, 0, 0, 0, 0, 1}, 128) || in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0}, 128))
    return true;
  // The block counts as non-global except for the narrower ranges below. 2001:db8::/32 lies
  // outside these 23 bits and is therefore tested further down.
  if (in_v6(a, {0x2001, 0, 0, 0, 0, 0, 0, 0}, 23)) {
    bool excepted = in_v6(a, {0x2001, 1, 0, 0, 0, 0, 0, 1}, 128) ||
                    in_v6(a, {0x2001, 1, 0, 0, 0, 0, 0, 2}, 128) ||
                    in_v6(a, {0x2001, 3, 0, 0, 0, 0, 0, 0}, 32) ||
                    in_v6(a, {0x2001, 4, 0x112, 0, 0, 0, 0, 0}, 48) ||
                    in_v6(a, {0x2001, 0x20, 0, 0, 0, 0, 0, 0}, 28) ||
                    in_v6(a, {0x2001, 0x30, 0, 0, 0, 0, 0, 0}, 28);
    return !excepted;
  }
  return in_v6(a, {0x64, 0xff9b, 1, 0, 0, 0, 0, 0}, 48) ||
         in_v6(a, {0x100, 0, 0, 0, 0, 0, 0, 0}, 64) ||
         in_v6(a, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}, 32) ||
         in_v6(a, {0x2002, 0, 0, 0, 0, 0, 0, 0}, 16) ||
         in_v6(a, {0x3fff, 0, 0, 0, 0, 0, 0, 0}, 20) ||
         in_v6(a, {0xfc00, 0, 0, 0, 0, 0, 0, 0}, 7) || in_v6(a, {0xfe80, 0, 0, 0, 0, 0, 0, 0}, 10);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_local_url(std::string_view url) {
  std::string host = net::url_host(url);
  if (host == "localhost" || host == "::1") return true;
  auto a = parse_ipv4(host);
  return a && (*a >> 24) == 127;
}

bool is_lan_url(std::string_view url) {
  std::string host = net::url_host(url);
  if (host.empty()) return false;
  if (auto a = parse_ipv4(host)) return ipv4_not_global(*a);
  // A zone ("fe80::1%eth0") names the interface, not the address: the address decides.
  std::string address = host.substr(0, host.find('%'));
  boost::system::error_code ec;
  if (host.find(':') != std::string::npos) {
    auto parsed = boost::asio::ip::make_address_v6(address, ec);
    // Has to return before the name rules: an IPv6 address usually has no dot and would otherwise
    // pass as a short name.
    if (!ec) return ipv6_not_global(parsed.to_bytes());
  }
  // "nas" passes for having no dot and "nas.local" for its ending, while "example.com" matches
  // neither rule.
  return host.find('.') == std::string::npos || ends_with(host, ".local") ||
         ends_with(host, ".lan") || ends_with(host, ".home.arpa");
}

}  // namespace desktop_agent
