// This PC's identity towards the web service and the status-report settings: the device id in
// "device_id" and the switch and device name in "studio_config.json", both in the agent home.
// Used by the heartbeat, device pairing and the heartbeat-settings endpoints. Nothing here
// fails towards its caller: a failure becomes one warning line on standard error and a default.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
// both members through a temporary file. Saves within the process are serialised.
void save_heartbeat_settings(std::optional<bool> enabled, std::optional<std::string> device_name);

}  // namespace orlenza
