// The settings record and its file "config.json" in the agent home, the two address checks
// that decide whether the model server and the web service may be used, and the model
// preference lists. Every operation loads the settings afresh; nothing is cached.
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "desktop_agent/secrets_store.hpp"

namespace desktop_agent {

inline constexpr std::string_view DEFAULT_SERVER = "https://zentadok.cz";
inline constexpr std::string_view DEFAULT_OLLAMA = "http://localhost:11434";

inline constexpr std::array<std::string_view, 2> SECRET_FIELDS = {"session_token", "ollama_token"};

inline constexpr std::array<std::string_view, 6> PREFERRED_VISION_MODELS = {
    "qwen2.5vl", "qwen3-vl", "llama3.2-vision", "gemma3", "minicpm-v", "llava"};
inline constexpr std::array<std::string_view, 7> PREFERRED_TEXT_MODELS = {
    "qwen2.5:7b", "qwen3", "qwen2.5:3b", "llama3.2", "gemma3", "llama3.1", "mistral"};

// The credential store did not answer in time; the local API answers it with 503, the engine
// records it as the cycle's error. Other work goes on meanwhile.
ZK_DEFINE_ERROR_OF_KIND(CredentialStoreTimeout, base::Error, base::ErrorKind::unavailable);
// How long a request or a cycle waits for the credential store behind the settings.
inline constexpr std::chrono::milliseconds CREDENTIAL_WAIT{std::chrono::seconds(5)};
inline constexpr std::string_view SETTINGS_LOAD_TIMEOUT =
    "Úložiště přihlašovacích údajů neodpovídá, nastavení nelze načíst. Zkuste to za chvíli znovu.";
inline constexpr std::string_view SETTINGS_SAVE_TIMEOUT =
    "Úložiště přihlašovacích údajů neodpovídá, nastavení nelze uložit. Zkuste to za chvíli znovu.";

struct AppConfig {
  std::string server_url{DEFAULT_SERVER};
  std::string ollama_url{DEFAULT_OLLAMA};
  bool allow_remote_ollama = false;
  bool allow_lan_ollama = false;
  std::string ollama_token;
  std::string model;
  std::string chat_model;
  std::string base_folder;
  std::string session_token;
  std::optional<std::int64_t> user_id;
  std::string username;
  std::int64_t max_download_mb = 25;
  std::int64_t poll_seconds = 120;
  bool mark_archived_on_server = false;

  // The documents root: `base_folder`, or "Zentadok" in the user's home folder.
  std::filesystem::path base_path() const;

  // The two address rules; fails with base::ValidationError.
  void validate() const;

  // All fourteen fields in file order, secrets included as they stand.
  boost::json::object to_json() const;
  // Members named like fields replace the defaults; other members are ignored. A member of
  // the wrong JSON type keeps the field's default.
  static AppConfig from_json(const boost::json::object& o);
};

// Defaults, then "config.json" when it exists, then empty secrets from the credential store.
// A file that is not a JSON object fails with base::JsonParseError.
AppConfig load_config(const TokenStore& tokens);
AppConfig load_config();

// Secrets go to the credential store when it takes them (the file then holds ""); the file is
// replaced through a temporary file with mode 0600.
void save_config(const AppConfig& cfg, const TokenStore& tokens);
void save_config(const AppConfig& cfg);

// The two halves of each, for callers that wait on the disk and on the credential store
// separately (the credential store may hang): load_config is read_config_file then
// fill_secrets, save_config is store_secrets then write_config_file.
AppConfig read_config_file();
// Empty secret fields take the credential store's value.
void fill_secrets(AppConfig& cfg, const TokenStore& tokens);
// Hands each secret to the credential store and clears the fields it took.
void store_secrets(AppConfig& cfg, const TokenStore& tokens);
// Creates the agent home and replaces "config.json" with `cfg` as it stands.
void write_config_file(const AppConfig& cfg);

// Host is this computer: localhost, ::1 or 127.x.x.x.
bool is_local_url(std::string_view url);
// Host lies in the home network: a non-global IP address, a short name, or *.local, *.lan,
// *.home.arpa.
bool is_lan_url(std::string_view url);

}  // namespace desktop_agent
