/*
 * Keeps a device id and the report settings as two small files in the agent home, and builds the
 * values used when a file is missing or unusable. Both files are written through one helper that
 * creates the folder and then swaps in the whole new content. The id is read, checked and, if need
 * be, generated and stored under one mutex. Saving settings is a load, change and write under a
 * second mutex, while loading alone takes no lock.
 */
#include "orlenza/device_identity.hpp"

#include <utf8proc.h>

#include <boost/json.hpp>
#include <iostream>
#include <mutex>

#include "base/crypto.hpp"
#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "desktop_agent/config_paths.hpp"
#include "platform/computer_name.hpp"
#include "platform/files.hpp"

namespace orlenza {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// One line, the message alone; standard error is the log file when output is redirected.
void warn(const std::string& message) { std::cerr << message << std::endl; }

// The system's text for a file error, the parser's for a JSON error.
std::string error_text(const std::exception& e) {
  // what() of a filesystem_error also carries the operation and the paths; the warnings already
  // name the file, so the bare system message is enough.
  if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) return fe->code().message();
  return e.what();
}

// Walks the text one code point at a time: utf8proc_iterate returns the bytes used (2 for "é") or
// a negative error. Stopping at 0 as well keeps the loop from standing still. Empty text counts as
// valid.
bool valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n <= 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

// A crash between the write and the rename leaves the old file, never an empty one: an empty
// device id would make this PC a new device for the web service.
void write_in_home(const fs::path& path, std::string_view data) {
  // On a first run the folder may not exist yet; one that is already there is no error. A failure
  // throws and ends up in the caller's catch block.
  fs::create_directories(desktop_agent::agent_home());
  platform::replace_file(path, data);
}

std::mutex& device_id_mutex() {
  static std::mutex m;
  return m;
}

// Not recursive: save_heartbeat_settings holds it while calling load_heartbeat_settings, so the
// load must not lock it too.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

fs::path device_id_path() { return desktop_agent::agent_home() / DEVICE_ID_NAME; }
fs::path studio_config_path() { return desktop_agent::agent_home() / STUDIO_CONFIG_NAME; }

std::string new_device_id() {
  std::string bytes = base::crypto::random_bytes(16);
  // The high half of byte 6 becomes the version, 4: 0xc7 turns into 0x47. The top two bits of byte
  // 8 become the variant, binary 10: 0xff turns into 0xbf.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // A plain char may be signed; a negative value would give a wrong index after the shift.
    auto b = static_cast<unsigned char>(bytes[i]);
    out += HEX[b >> 4];
    out += HEX[b & 0x0f];
  }
  return out;
}

std::string get_or_create_device_id() {
  std::lock_guard lock(device_id_mutex());
  const fs::path path = device_id_path();
  std::error_code ec;
  // With the error code form, a missing or unreachable file is simply "no file" and leads to a new
  // id without a warning.
  if (fs::is_regular_file(path, ec)) {
    try {
      std::string text = platform::read_file(path);
      // Caught just below, so a file in another encoding gives the warning and is then replaced by
      // a new id.
      if (!valid_utf8(text)) throw base::Error("Soubor není v kódování UTF-8.");
      std::string id = base::text::trim(text);
      std::size_t length = base::text::length(id);
      // An empty or longer id, say 65 characters, falls through without a warning and is
      // overwritten.
      if (length >= 1 && length <= MAX_DEVICE_ID) return id;
    } catch (const std::exception& e) {
      warn("Nelze přečíst " + base::to_utf8(path) + ": " + error_text(e));
    }
  }
  std::string id = new_device_id();
  try {
    write_in_home(path, id);
  } catch (const std::exception& e) {
    warn("Nelze zapsat " + base::to_utf8(path) + ": " + error_text(e));
  }
  return id;
}

std::string default_device_name(std::string_view node_name, std::string_view host_name) {
  // Only a truly empty name passes the choice on; a name of blanks is taken, trims to nothing and
  // ends as "Orlenza PC".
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

HeartbeatSettings load_heartbeat_settings() {
  HeartbeatSettings settings{true, get_default_device_name()};
  const fs::path path = studio_config_path();
  std::error_code ec;
  // No file yet is the normal state before the first save, so it gives no warning.
  if (!fs::is_regular_file(path, ec)) return settings;
  json::value parsed;
  try {
    parsed = base::json_io::parse(platform::read_file(path));
  } catch (const std::exception& e) {
    warn("Nelze načíst nastavení studia z " + base::to_utf8(path) + ": " + error_text(e));
    return settings;
  }
  // Valid JSON of another kind, such as an array, leaves the defaults untouched.
  if (const json::object* o = parsed.if_object()) {
    const json::value* enabled = o->if_contains("heartbeat_enabled");
    settings.heartbeat_enabled = enabled ? base::json_io::truthy(*enabled) : true;
    if (const json::value* name = o->if_contains("device_name"); name && name->is_string()) {
      std::string trimmed = base::text::trim(name->get_string());
      if (!trimmed.empty()) settings.device_name = base::text::cut(trimmed, MAX_DEVICE_NAME);
    }
  }
  return settings;
}

void save_heartbeat_settings(std::optional<bool> enabled, std::optional<std::string> device_name) {
  // Held from load to write, so two saves that each change one setting cannot undo each other.
  std::lock_guard lock(settings_mutex());
  HeartbeatSettings settings = load_heartbeat_settings();
  if (enabled) settings.heartbeat_enabled = *enabled;
  if (device_name) {
    // Trimming comes first, so leading blanks do not use up the 60 characters.
    std::string name = base::text::cut(base::text::trim(*device_name), MAX_DEVICE_NAME);
    if (!name.empty()) settings.device_name = std::move(name);
  }
  const fs::path path = studio_config_path();
  try {
    // Built afresh from the two settings; any other member the file held is not carried over.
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

}  // namespace orlenza
