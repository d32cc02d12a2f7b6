#include "desktop_agent/account.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/runner.hpp"
#include "platform/folders.hpp"

namespace desktop_agent {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace detail {

// Credential-store calls in flight, and whether one of them outlived its wait: then the store
// hangs, and further calls are refused at once until every call in flight has returned.
struct CredentialGate {
  std::mutex mutex;
  int running = 0;
  bool hung = false;
};

// What the credential store last answered, written by the pool thread that got the answer
// (also when nobody waits for it any more).
struct KnownCredentials {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
  bool available = false;
};

}  // namespace detail

namespace {

using detail::CredentialGate;
using detail::KnownCredentials;

struct Secrets {
  bool available = false;
  std::map<std::string, std::string, std::less<>> values;  // the asked entries ("" for none)
};

std::string& secret_field(AppConfig& cfg, std::string_view name) {
  return name == "session_token" ? cfg.session_token : cfg.ollama_token;
}

std::vector<std::string> empty_secrets(AppConfig& cfg) {
  std::vector<std::string> names;
  for (auto name : SECRET_FIELDS)
    if (secret_field(cfg, name).empty()) names.emplace_back(name);
  return names;
}

void fill_from(AppConfig& cfg, const std::map<std::string, std::string, std::less<>>& values) {
  for (const auto& [name, value] : values)
    if (auto& field = secret_field(cfg, name); field.empty() && !value.empty()) field = value;
}

// One credential-store call on the pool, waited for at most `wait`.
template <class F>
asio::awaitable<std::invoke_result_t<F>> credential_call(std::shared_ptr<CredentialGate> gate,
                                                         asio::any_io_executor workers,
                                                         std::chrono::milliseconds wait, F work,
                                                         std::string_view timeout_message) {
  {
    std::lock_guard lock(gate->mutex);
    if (gate->hung) throw CredentialStoreTimeout(std::string(timeout_message));
    ++gate->running;
  }
  auto guarded = [gate, work = std::move(work)]() mutable {
    struct Done {
      CredentialGate& gate;
      ~Done() {
        std::lock_guard lock(gate.mutex);
        if (--gate.running == 0) gate.hung = false;
      }
    } done{*gate};
    return work();
  };
  try {
    auto calling = base::run_on_within(std::move(workers), std::move(guarded), wait);
    co_return co_await std::move(calling);
  } catch (const base::WaitExpired&) {
    {
      std::lock_guard lock(gate->mutex);
      if (gate->running > 0) gate->hung = true;
    }
    throw CredentialStoreTimeout(std::string(timeout_message));
  }
}

// Asks the store for `names`, and remembers the answer.
auto fetch_secrets(TokenStore tokens, std::vector<std::string> names,
                   std::shared_ptr<KnownCredentials> known) {
  return [tokens = std::move(tokens), names = std::move(names), known = std::move(known)] {
    Secrets secrets;
    secrets.available = tokens.available();
    for (const auto& name : names)
      secrets.values[name] = secrets.available ? tokens.get(name).value_or("") : "";
    std::lock_guard lock(known->mutex);
    known->available = secrets.available;
    if (secrets.available)
      for (const auto& [name, value] : secrets.values) known->values[name] = value;
    return secrets;
  };
}

void log_out(AppConfig& cfg) {
  cfg.session_token.clear();
  cfg.user_id.reset();
  cfg.username.clear();
}

}  // namespace

asio::awaitable<AppConfig> load_settings_on(asio::any_io_executor workers,
                                            std::function<AppConfig()> loader,
                                            std::chrono::milliseconds wait) {
  try {
    auto loading = base::run_on_within(std::move(workers), std::move(loader), wait);
    co_return co_await std::move(loading);
  } catch (const base::WaitExpired&) {
    throw CredentialStoreTimeout(std::string(SETTINGS_LOAD_TIMEOUT));
  }
}

std::string expand_home(const std::string& text) {
  if (text.empty() || text.front() != '~') return text;
  auto separator = text.find_first_of("/\\");
  std::string user =
      text.substr(1, separator == std::string::npos ? std::string::npos : separator - 1);
  std::string rest = separator == std::string::npos ? "" : text.substr(separator);
  if (user.empty()) return base::to_utf8(user_home()) + rest;
  if (auto home = platform::home_folder_of(user)) return base::to_utf8(*home) + rest;
  return text;
}

AccountService::AccountService(AccountOptions options)
    : options_(std::move(options)),
      gate_(std::make_shared<CredentialGate>()),
      known_(std::make_shared<KnownCredentials>()) {}

AccountService::~AccountService() = default;

bool AccountService::token_store_available() const {
  std::lock_guard lock(known_->mutex);
  return known_->available;
}

void AccountService::emit(const std::string& kind, const std::string& message) {
  if (options_.runner) options_.runner->emit("info", kind, message);
}

void AccountService::wake() {
  if (options_.runner) options_.runner->trigger();
}

// ---- the settings record

asio::awaitable<AppConfig> AccountService::load_settings() {
  auto read = [] { return read_config_file(); };
  auto reading = base::run_on(options_.workers, std::move(read));
  AppConfig cfg = co_await std::move(reading);
  // Asked even when both secrets are in the file: the status shows whether the store is there.
  auto fetch = fetch_secrets(options_.tokens, empty_secrets(cfg), known_);
  auto fetching = credential_call(gate_, options_.workers, options_.credential_wait,
                                  std::move(fetch), SETTINGS_LOAD_TIMEOUT);
  Secrets secrets = co_await std::move(fetching);
  fill_from(cfg, secrets.values);
  co_return cfg;
}

asio::awaitable<void> AccountService::save_settings(AppConfig cfg) {
  auto hand_over = [tokens = options_.tokens, known = known_, cfg]() mutable {
    AppConfig given = cfg;
    store_secrets(cfg, tokens);
    std::lock_guard lock(known->mutex);
    for (auto name : SECRET_FIELDS)
      if (secret_field(cfg, name).empty())
        known->values[std::string(name)] = secret_field(given, name);
    return cfg;
  };
  auto handing = credential_call(gate_, options_.workers, options_.credential_wait,
                                 std::move(hand_over), SETTINGS_SAVE_TIMEOUT);
  AppConfig out = co_await std::move(handing);
  auto write = [out] { write_config_file(out); };
  auto writing = base::run_on(options_.workers, std::move(write));
  co_await std::move(writing);
}

asio::awaitable<AppConfig> AccountService::settings_for_status() {
  auto read = [] { return read_config_file(); };
  auto reading = base::run_on(options_.workers, std::move(read));
  AppConfig cfg = co_await std::move(reading);
  co_return co_await settings_for_status(std::move(cfg));
}

asio::awaitable<AppConfig> AccountService::settings_for_status(AppConfig cfg) {
  auto fetch = fetch_secrets(options_.tokens, empty_secrets(cfg), known_);
  std::optional<Secrets> secrets;
  try {
    auto fetching = credential_call(gate_, options_.workers, STATUS_CREDENTIAL_WAIT,
                                    std::move(fetch), SETTINGS_LOAD_TIMEOUT);
    secrets = co_await std::move(fetching);
  } catch (const CredentialStoreTimeout&) {
  }
  if (secrets) {
    fill_from(cfg, secrets->values);
  } else {
    std::lock_guard lock(known_->mutex);
    fill_from(cfg, known_->values);
  }
  co_return cfg;
}

// ---- the rules

namespace {

// A rule that the user's own change breaks is theirs to mend: an invalid request, not a fault.
void validate_change(const AppConfig& cfg) {
  try {
    cfg.validate();
  } catch (const base::ValidationError& e) {
    throw base::ValidationError(e.what(), e.messages(), base::ErrorKind::invalid);
  }
}

}  // namespace

asio::awaitable<LoginOutcome> AccountService::login(std::string username, std::string password) {
  std::string name = base::text::trim(username);
  AppConfig cfg = co_await load_settings();
  auto client =
      options_.runner ? options_.runner->web_factory()(cfg) : std::make_unique<WebClient>(cfg);
  auto signing_in = client->login(std::move(name), std::move(password));
  WebLogin learned = co_await std::move(signing_in);
  cfg.session_token = learned.session_token;
  cfg.user_id = learned.user_id;
  cfg.username = learned.username;
  co_await save_settings(cfg);
  emit("login", "Přihlášen jako " + cfg.username + ".");
  wake();
  const json::value* display_name = learned.user.if_contains("display_name");
  co_return LoginOutcome{cfg.username, display_name ? *display_name : json::value(nullptr)};
}

asio::awaitable<void> AccountService::logout() {
  AppConfig cfg = co_await load_settings();
  log_out(cfg);
  co_await save_settings(cfg);
  emit("login", "Odhlášeno.");
}

asio::awaitable<AppConfig> AccountService::update_settings(SettingsChanges changes) {
  AppConfig cfg = co_await load_settings();
  const std::string stored_server_url = cfg.server_url;
  auto trimmed = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (v) return base::text::trim(*v);
    return std::nullopt;
  };
  auto base_folder = trimmed(changes.base_folder);
  auto server_url = trimmed(changes.server_url);
  if (base_folder) cfg.base_folder = *base_folder;
  if (changes.poll_seconds) cfg.poll_seconds = *changes.poll_seconds;
  if (auto model = trimmed(changes.model)) cfg.model = *model;
  if (changes.max_download_mb) cfg.max_download_mb = *changes.max_download_mb;
  if (changes.mark_archived_on_server)
    cfg.mark_archived_on_server = *changes.mark_archived_on_server;
  if (server_url) cfg.server_url = *server_url;

  validate_change(cfg);
  if (base_folder && !base_folder->empty()) {
    fs::path folder = base::path_from_utf8(expand_home(*base_folder));
    if (!folder.is_absolute())
      throw base::ValidationError("Složka musí být zadána celou cestou.", base::ErrorKind::invalid);
    // A NUL would cut the name short for the system: another folder would be made than the
    // one stored.
    bool nameable = base_folder->find('\0') == std::string::npos;
    auto make = [folder, nameable] {
      std::error_code ec;
      if (nameable) fs::create_directories(folder, ec);
      return nameable && !ec && fs::is_directory(folder, ec);
    };
    auto making = base::run_on(options_.workers, std::move(make));
    if (!co_await std::move(making))
      throw base::ValidationError("Do této složky nelze zapisovat.", base::ErrorKind::invalid);
    cfg.base_folder = base::to_utf8(folder);
  }
  if (server_url && *server_url != stored_server_url) log_out(cfg);

  co_await save_settings(cfg);
  forget_detection();
  wake();
  co_return cfg;
}

void check_shared_ollama_address(std::string_view url) {
  if (!is_lan_url(base::text::trim(url)))
    throw base::ValidationError("Adresa musí být v domácí síti (např. http://192.168.1.10:11435).",
                                base::ErrorKind::invalid);
}

asio::awaitable<ConnectOutcome> AccountService::connect_ollama(std::string url, std::string token) {
  std::string address = base::text::trim(url);
  check_shared_ollama_address(address);
  AppConfig cfg = co_await load_settings();
  cfg.ollama_url = address;
  cfg.ollama_token = base::text::trim(token);
  cfg.allow_lan_ollama = true;
  validate_change(cfg);
  co_await save_settings(cfg);
  auto detection = detect_ollama(true);
  json::object record = co_await std::move(detection);
  emit("ollama", "Sdílená Ollama nastavena (" + address + ").");
  co_return ConnectOutcome{record.at("running").as_bool(), record.at("message")};
}

asio::awaitable<void> AccountService::use_local_ollama() {
  AppConfig cfg = co_await load_settings();
  cfg.ollama_url = std::string(DEFAULT_OLLAMA);
  cfg.ollama_token.clear();
  cfg.allow_lan_ollama = false;
  co_await save_settings(cfg);
  auto detection = detect_ollama(true);
  co_await std::move(detection);
  emit("ollama", "Použije se Ollama na tomto počítači.");
}

asio::awaitable<AppConfig> AccountService::store_paired_login(std::string device_token,
                                                              std::optional<std::int64_t> user_id,
                                                              std::string username) {
  AppConfig cfg = co_await load_settings();
  cfg.session_token = std::move(device_token);
  cfg.user_id = user_id;
  if (!username.empty()) cfg.username = std::move(username);
  co_await save_settings(cfg);
  emit("login", "Propojeno přes párovací kód jako " +
                    (cfg.username.empty() ? std::string("uživatel") : cfg.username) + ".");
  wake();
  co_return cfg;
}

asio::awaitable<json::object> AccountService::detect_ollama(bool force,
                                                            std::optional<AppConfig> settings) {
  auto now = std::chrono::steady_clock::now();
  if (!force && detection_ && now - detection_made_ < DETECTION_MAX_AGE) co_return *detection_;
  json::object record;
  std::optional<std::string> failure;
  try {
    if (!settings) settings = co_await load_settings();
    AppConfig cfg = std::move(*settings);
    auto client = options_.runner ? options_.runner->ollama_factory()(cfg)
                                  : std::make_unique<OllamaClient>(cfg);
    auto detecting = client->detect();
    record = co_await std::move(detecting);
  } catch (const std::exception& e) {
    if (base::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure)
    record = {{"running", false},
              {"models", json::array{}},
              {"vision_model", nullptr},
              {"message", *failure}};
  detection_ = record;
  detection_made_ = std::chrono::steady_clock::now();
  co_return record;
}

}  // namespace desktop_agent
