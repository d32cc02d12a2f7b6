/*
 * Changes the stored login and settings by load, modify and save: an operation loads the record,
 * edits its own copy and saves it, and an exception on the way leaves the stored record as it was.
 * Events and wake-ups come after the save, so nothing is announced that was not stored. Detection
 * of the model server reads the saved settings unless it is handed a record, which is why the
 * operations that change the address save first and then force a detection. Its last result stays
 * in the service until it ages out or is forgotten.
 */
#include "desktop_agent/account.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/runner.hpp"

namespace desktop_agent {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Edits the record in memory; the caller has to save it.
void log_out(AppConfig& cfg) {
  cfg.session_token.clear();
  cfg.user_id.reset();
  cfg.username.clear();
}

}  // namespace

AccountService::AccountService(AccountOptions options) : options_(std::move(options)) {}

AccountService::~AccountService() = default;

void AccountService::emit(const std::string& kind, const std::string& message) {
  if (options_.runner) options_.runner->emit("info", kind, message);
}

void AccountService::wake() {
  if (options_.runner) options_.runner->trigger();
}

// ---- the rules

asio::awaitable<LoginOutcome> AccountService::login(std::string username, std::string password) {
  std::string name = base::text::trim(username);
  AppConfig cfg = co_await settings().load();
  // The client is a local of the coroutine, so it outlives the awaited exchange.
  auto client =
      options_.runner ? options_.runner->web_factory()(cfg) : std::make_unique<WebClient>(cfg);
  auto signing_in = client->login(std::move(name), std::move(password));
  // A refusal throws here, before cfg is touched or saved.
  WebLogin learned = co_await std::move(signing_in);
  cfg.session_token = learned.session_token;
  cfg.user_id = learned.user_id;
  cfg.username = learned.username;
  co_await settings().save(cfg);
  emit("login", "Přihlášen jako " + cfg.username + ".");
  wake();
  // A null pointer here means the member is absent; the outcome then carries a JSON null.
  const json::value* display_name = learned.user.if_contains("display_name");
  co_return LoginOutcome{cfg.username, display_name ? *display_name : json::value(nullptr)};
}

asio::awaitable<void> AccountService::logout() {
  AppConfig cfg = co_await settings().load();
  log_out(cfg);
  co_await settings().save(cfg);
  emit("login", "Odhlášeno.");
}

asio::awaitable<AppConfig> AccountService::update_settings(SettingsChanges changes) {
  AppConfig cfg = co_await settings().load();
  // Copied now because cfg.server_url is overwritten before the comparison below.
  const std::string stored_server_url = cfg.server_url;
  // Keeps absent apart from blank: an absent text changes nothing, while "  " becomes "" and does
  // replace the setting.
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

  // Runs before the folder is created, so a refused record leaves no new directory behind.
  validate_for_user(cfg);
  if (base_folder && !base_folder->empty()) {
    fs::path folder = base::path_from_utf8(expand_home(*base_folder));
    if (!folder.is_absolute())
      throw base::ValidationError("Složka musí být zadána celou cestou.", base::ErrorKind::invalid);
    // A NUL would cut the name short for the system: another folder would be made than the
    // one stored.
    bool nameable = base_folder->find('\0') == std::string::npos;
    // Captures copies, so the job on the worker thread does not depend on this coroutine's
    // variables.
    auto make = [folder, nameable] {
      std::error_code ec;
      if (nameable) fs::create_directories(folder, ec);
      // The result of create_directories is not used, since it is false for a folder that already
      // exists; the error code and is_directory decide.
      return nameable && !ec && fs::is_directory(folder, ec);
    };
    auto making = base::run_on(settings().workers(), std::move(make));
    if (!co_await std::move(making))
      throw base::ValidationError("Do této složky nelze zapisovat.", base::ErrorKind::invalid);
    // The expanded path is stored, so "~" is resolved once, here.
    cfg.base_folder = base::to_utf8(folder);
  }
  if (server_url && *server_url != stored_server_url) log_out(cfg);

  co_await settings().save(cfg);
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
  AppConfig cfg = co_await settings().load();
  cfg.ollama_url = address;
  cfg.ollama_token = base::text::trim(token);
  // Set before validate_for_user, so that it judges the record exactly as it will be saved.
  cfg.allow_lan_ollama = true;
  validate_for_user(cfg);
  co_await settings().save(cfg);
  // Forced, because a cached record may still describe the previous address. No record is passed,
  // so detect_ollama loads the one just saved.
  auto detection = detect_ollama(true);
  json::object record = co_await std::move(detection);
  emit("ollama", "Sdílená Ollama nastavena (" + address + ").");
  co_return ConnectOutcome{record.at("running").as_bool(), record.at("message")};
}

asio::awaitable<void> AccountService::use_local_ollama() {
  AppConfig cfg = co_await settings().load();
  cfg.ollama_url = std::string(DEFAULT_OLLAMA);
  cfg.ollama_token.clear();
  cfg.allow_lan_ollama = false;
  co_await settings().save(cfg);
  auto detection = detect_ollama(true);
  co_await std::move(detection);
  emit("ollama", "Použije se Ollama na tomto počítači.");
}

asio::awaitable<AppConfig> AccountService::store_paired_login(std::string device_token,
                                                              std::optional<std::int64_t> user_id,
                                                              std::string username) {
  AppConfig cfg = co_await settings().load();
  cfg.session_token = std::move(device_token);
  cfg.user_id = user_id;
  // An empty name keeps the stored one, which the event then shows.
  if (!username.empty()) cfg.username = std::move(username);
  co_await settings().save(cfg);
  emit("login", "Propojeno přes párovací kód jako " +
                    (cfg.username.empty() ? std::string("uživatel") : cfg.username) + ".");
  wake();
  co_return cfg;
}

asio::awaitable<json::object> AccountService::detect_ollama(bool force,
                                                            std::optional<AppConfig> given) {
  auto now = std::chrono::steady_clock::now();
  // The age counts from the end of the last detection. Two calls that overlap both ask the server,
  // and the later one to finish fills the cache.
  if (!force && detection_ && now - detection_made_ < DETECTION_MAX_AGE) co_return *detection_;
  json::object record;
  std::optional<std::string> failure;
  try {
    // Inside the try, so a failure to load the settings also becomes a record.
    if (!given) given = co_await settings().load();
    AppConfig cfg = std::move(*given);
    auto client = options_.runner ? options_.runner->ollama_factory()(cfg)
                                  : std::make_unique<OllamaClient>(cfg);
    auto detecting = client->detect();
    record = co_await std::move(detecting);
  } catch (const std::exception& e) {
    // Cancellation must pass through; otherwise it would be cached as a server that is not
    // running.
    if (base::is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure)
    record = {{"running", false},
              {"models", json::array{}},
              {"vision_model", nullptr},
              {"message", *failure}};
  // Failures are cached too, so repeated unforced calls do not ask an unreachable server each
  // time.
  detection_ = record;
  detection_made_ = std::chrono::steady_clock::now();
  co_return record;
}

}  // namespace desktop_agent
