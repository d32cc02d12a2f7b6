// Autostart on Linux: a freedesktop autostart entry, which the desktop session starts at login.
#include "platform/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ENTRY_NAME = "orlenza.desktop";

fs::path config_home() {
  // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return xdg;
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
    return fs::path(pw->pw_dir) / ".config";
  return fs::path(".config");
}

fs::path entry_path() { return config_home() / "autostart" / ENTRY_NAME; }

// The escapes of a desktop entry's string values.
std::string escape_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (char c = s[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string trim(std::string_view s) { return std::string(base::text::trim_ascii(s, " \t")); }

class XdgAutostart : public Autostart {
 public:
  AutostartStatus status() override {
    AutostartStatus out{.enabled = false, .path = "", .supported = true};
    std::ifstream in(entry_path());
    if (!in) return out;
    bool in_main_group = false, hidden = false;
    std::string exec;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("[")) {
        in_main_group = line == "[Desktop Entry]";
        continue;
      }
      auto equals = line.find('=');
      if (!in_main_group || equals == std::string::npos) continue;
      std::string key = trim(std::string_view(line).substr(0, equals));
      std::string value = trim(std::string_view(line).substr(equals + 1));
      if (key == "Exec") exec = unescape_value(value);
      if (key == "Hidden") hidden = value == "true";
    }
    // A hidden entry is the desktop's way of saying it was switched off.
    if (in.bad() || hidden) return out;
    out.enabled = true;
    out.path = exec;
    return out;
  }

  void set_enabled(bool enabled) override {
    const fs::path path = entry_path();
    std::error_code ec;
    if (!enabled) {
      fs::remove(path, ec);
      if (ec) throw AutostartError(ec.message());
      return;
    }
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw AutostartError(ec.message());
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Zentadok Studio\n"
        "Exec=" +
        escape_value(own_command()) +
        "\n"
        "X-GNOME-Autostart-enabled=true\n";
    try {
      platform::replace_file(path, entry,
                             fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
    } catch (const fs::filesystem_error& e) {
      throw AutostartError(e.code().message());
    }
  }

  bool supported() const override { return true; }
};

}  // namespace

std::string own_command() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::string path = ec ? std::string("orlenza") : exe.string();
  // An Exec argument in double quotes: these four characters are escaped inside, and a
  // literal "%" is doubled so that it is no field code.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

std::shared_ptr<Autostart> make_autostart() { return std::make_shared<XdgAutostart>(); }

}  // namespace platform
