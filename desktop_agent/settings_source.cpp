/*
 * Reads the settings record, fills its empty secrets from the credential store and writes it back,
 * with the blocking steps run on the worker pool. The credential calls of load, save and
 * for_status pass through one shared gate, which counts them and refuses new ones once a call has
 * outlived its wait. Answers are also kept in a shared record, so that for_status can fall back on
 * it when the store is slow. The gate and the record are each guarded by their own mutex and held
 * by shared pointers, because pool work may outlive the request that started it.
 */
#include "desktop_agent/settings_source.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.hpp"

namespace desktop_agent {

namespace asio = boost::asio;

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
  // Any name other than "session_token" selects ollama_token, so callers must pass only the two
  // secret names.
  return name == "session_token" ? cfg.session_token : cfg.ollama_token;
}

std::vector<std::string> empty_secrets(AppConfig& cfg) {
  std::vector<std::string> names;
  for (auto name : SECRET_FIELDS)
    if (secret_field(cfg, name).empty()) names.emplace_back(name);
  return names;
}

void fill_from(AppConfig& cfg, const std::map<std::string, std::string, std::less<>>& values) {
  // A value from the file wins: with session_token "a" in cfg and "b" in values, "a" stays. Empty
  // answers are skipped.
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
    // Checking and counting under one lock refuses a call before it takes up a pool thread.
    std::lock_guard lock(gate->mutex);
    if (gate->hung) throw CredentialStoreTimeout(std::string(timeout_message));
    ++gate->running;
  }
  auto guarded = [gate, work = std::move(work)]() mutable {
    // The destructor lowers the count even when work throws. With two calls in flight and the gate
    // hung, the first return leaves running at 1 and the gate shut; the second brings it to 0 and
    // opens it.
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
      // The call may have returned between the expiry and this lock. Setting hung with nothing in
      // flight would leave no returning call to clear it, and every later call would be refused.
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
    // Locked only after the store has answered, so a hanging store never blocks readers of the
    // remembered values.
    std::lock_guard lock(known->mutex);
    known->available = secrets.available;
    // An unreachable store leaves the earlier values in place for for_status to show.
    if (secrets.available)
      for (const auto& [name, value] : secrets.values) known->values[name] = value;
    return secrets;
  };
}

SettingsOptions with_defaults(SettingsOptions o) {
  if (!o.read_file) o.read_file = [] { return read_config_file(); };
  return o;
}

}  // namespace

void validate_for_user(const AppConfig& cfg) {
  try {
    cfg.validate();
  } catch (const base::ValidationError& e) {
    throw base::ValidationError(e.what(), e.messages(), base::ErrorKind::invalid);
  }
}

SettingsSource::SettingsSource(SettingsOptions options)
    : options_(with_defaults(std::move(options))),
      gate_(std::make_shared<CredentialGate>()),
      known_(std::make_shared<KnownCredentials>()) {}

SettingsSource::~SettingsSource() = default;

AppConfig SettingsSource::read_file() const { return options_.read_file(); }

bool SettingsSource::token_store_available() const {
  // Reports the remembered answer without asking the store, so it does not wait for a hanging one.
  std::lock_guard lock(known_->mutex);
  return known_->available;
}

asio::awaitable<AppConfig> SettingsSource::load() {
  auto reading = base::run_on(options_.workers, options_.read_file);
  AppConfig cfg = co_await std::move(reading);
  // Asked even when both secrets are in the file: the status shows whether the store is there.
  auto fetch = fetch_secrets(options_.tokens, empty_secrets(cfg), known_);
  auto fetching = credential_call(gate_, options_.workers, options_.wait, std::move(fetch),
                                  SETTINGS_LOAD_TIMEOUT);
  Secrets secrets = co_await std::move(fetching);
  fill_from(cfg, secrets.values);
  co_return cfg;
}

asio::awaitable<AppConfig> SettingsSource::load_valid() {
  AppConfig cfg = co_await load();
  validate_for_user(cfg);
  co_return cfg;
}

asio::awaitable<void> SettingsSource::save(AppConfig cfg) {
  auto hand_over = [tokens = options_.tokens, known = known_, cfg]() mutable {
    // Keeps the secrets as given, since store_secrets works on cfg itself and a field it leaves
    // empty has lost its value there.
    AppConfig given = cfg;
    store_secrets(cfg, tokens);
    // A field left empty is remembered as given: "abc" becomes the known value, and a secret given
    // empty overwrites the old one, so the status stops showing it.
    std::lock_guard lock(known->mutex);
    for (auto name : SECRET_FIELDS)
      if (secret_field(cfg, name).empty())
        known->values[std::string(name)] = secret_field(given, name);
    return cfg;
  };
  auto handing = credential_call(gate_, options_.workers, options_.wait, std::move(hand_over),
                                 SETTINGS_SAVE_TIMEOUT);
  // A timeout leaves here by exception, before the file is written.
  AppConfig out = co_await std::move(handing);
  auto write = [out] { write_config_file(out); };
  auto writing = base::run_on(options_.workers, std::move(write));
  co_await std::move(writing);
}

asio::awaitable<AppConfig> SettingsSource::for_status() {
  auto reading = base::run_on(options_.workers, options_.read_file);
  AppConfig cfg = co_await std::move(reading);
  co_return co_await for_status(std::move(cfg));
}

asio::awaitable<AppConfig> SettingsSource::for_status(AppConfig cfg) {
  auto fetch = fetch_secrets(options_.tokens, empty_secrets(cfg), known_);
  std::optional<Secrets> secrets;
  try {
    // An expiry after this short wait shuts the shared gate too, so load and save are refused
    // until the calls in flight return.
    auto fetching = credential_call(gate_, options_.workers, STATUS_CREDENTIAL_WAIT,
                                    std::move(fetch), SETTINGS_LOAD_TIMEOUT);
    secrets = co_await std::move(fetching);
  } catch (const CredentialStoreTimeout&) {
  }
  if (secrets) {
    fill_from(cfg, secrets->values);
  } else {
    // The late call still updates this record when it returns, so a later status can show its
    // answer.
    std::lock_guard lock(known_->mutex);
    fill_from(cfg, known_->values);
  }
  co_return cfg;
}

}  // namespace desktop_agent
