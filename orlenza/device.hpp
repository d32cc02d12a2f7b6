// This PC as a device: its identity towards the web service and the status-report settings
// (the device id in "device_id", the switch and device name in "studio_config.json", both in
// the agent home), its pairing with a web account, and which folders the window may open. Used
// by the heartbeat, the device and system endpoints and the command line. Reading the identity
// and report settings never fails towards its caller: a failure becomes one warning line on
// standard error and a default.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "desktop_agent/account.hpp"
#include "desktop_agent/studio_api/app.hpp"
#include "zentadok_version.hpp"

namespace orlenza {

// The program's version as the web service sees it (heartbeats and pairing).
inline constexpr std::string_view APP_VERSION = base::PROGRAM_VERSION;

inline constexpr std::string_view DEVICE_ID_NAME = "device_id";
inline constexpr std::string_view STUDIO_CONFIG_NAME = "studio_config.json";
// Lengths in characters (code points).
inline constexpr std::size_t MAX_DEVICE_ID = 64;
inline constexpr std::size_t MAX_DEVICE_NAME = 60;

std::filesystem::path device_id_path();
std::filesystem::path studio_config_path();

// A random version-4 UUID in its 36-character lower-case text form.
std::string new_device_id();

// The stored id (trimmed, 1-64 characters, any text) or a new one, which is stored. A new id
// that cannot be stored is returned anyway, for this call only. Calls within the process are
// serialised, so that two first calls cannot hand out two different ids.
std::string get_or_create_device_id();

// The node name, else the host name, else "Windows PC"; trimmed and cut to 60 characters;
// "Orlenza PC" when nothing is left.
std::string default_device_name(std::string_view node_name, std::string_view host_name);
std::string get_default_device_name();

struct HeartbeatSettings {
  bool heartbeat_enabled = true;
  std::string device_name;  // 1 to 60 characters
};

// Defaults, then the file's members when it holds an object. A "device_name" that is not a
// text is ignored. Never writes.
HeartbeatSettings load_heartbeat_settings();

// Changes the given settings (a name is trimmed and cut; an empty one is ignored) and writes
// both members through a temporary file. Saves within the process are serialised. A file that
// cannot be written gives the warning line and then fails with the file system's error (the
// old file stays).
void save_heartbeat_settings(std::optional<bool> enabled, std::optional<std::string> device_name);

// ---- pairing

inline constexpr std::size_t PAIR_CODE_LENGTH = 8;

// ASCII letters and digits only, upper-cased: "abcd-ef23" gives "ABCDEF23".
std::string normalize_pair_code(std::string_view code);

// The "sub" claim of a JWT's payload, read without any verification (the web service judges
// the token whenever it is used); "" when the token is not three parts, its payload not
// Base64url (padded or not) JSON object, or it has no "sub".
std::string jwt_subject(std::string_view token);

// Whether pairing may talk to this web service address: https, or plain http to this PC
// (localhost, 127.0.0.1, ::1).
bool pairing_address_allowed(std::string_view url);

// Why a pairing was refused; `detail` is the user's text (the web service's own "detail" may be
// any JSON value), what() its text form.
class PairingRefused : public base::Error {
 public:
  enum class Reason {
    bad_code,
    bad_address,
    unreachable,
    throttled,
    refused,
    no_token,
    bad_answer
  };
  PairingRefused(Reason reason, boost::json::value detail);
  std::string_view type_name() const noexcept override { return "PairingRefused"; }
  Reason reason() const noexcept { return reason_; }
  const boost::json::value& detail() const noexcept { return detail_; }
  const boost::json::value* json_detail() const noexcept override { return &detail_; }

 private:
  Reason reason_;
  boost::json::value detail_;
};

struct PairOutcome {
  std::string username;  // as stored, may be empty
  std::string device_id;
};

// Normalises the code, sends it with the device id and name to the web service and stores the
// device token through the account service (which tells the engine). PairingRefused for every
// refusal; the settings then stay as they were. An answer that is no JSON object fails as
// JsonParseError.
boost::asio::awaitable<PairOutcome> pair_device(
    std::shared_ptr<desktop_agent::AccountService> account, boost::asio::any_io_executor workers,
    std::string code);

// ---- the open-folder rule

// A leading "~" (alone or before "/") as the user's home folder.
std::string expand_home(const std::string& text);

// Absolute, with "." and ".." and symbolic links resolved as far as the path exists.
std::filesystem::path canonical_folder(const std::filesystem::path& path);

// A folder the window may not open; of kind not_found, forbidden or failed.
ZK_DEFINE_ERROR(FolderRefused, base::Error);

// The folders the window may open, with everything in them: the documents root and every
// agent folder (as many as the agents file gives). Blocking.
std::vector<std::filesystem::path> allowed_folders(
    const desktop_agent::AppConfig& cfg,
    const std::function<std::vector<desktop_agent::AgentDefinition>()>& load_agents);

// The existing folder that `requested` names ("~" expanded), canonical; FolderRefused
// (not_found) "Složka neexistuje." when there is none. Blocking.
std::filesystem::path existing_folder(const std::string& requested);

// FolderRefused (forbidden) "Přístup k této složce není povolen." unless `folder` (canonical)
// lies within one of the allowed folders. Blocking.
void check_folder_allowed(
    const std::filesystem::path& folder, const desktop_agent::AppConfig& cfg,
    const std::function<std::vector<desktop_agent::AgentDefinition>()>& load_agents);

// Whether `folder` equals `root` or lies inside it, whole component by component.
bool folder_within(const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace orlenza
