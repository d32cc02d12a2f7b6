// Autostart on Linux: a freedesktop autostart entry, which the desktop session starts at login.
#include "platform/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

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

// The arguments of an Exec value with the quoting undone but field codes left as they are
// ("%%" stays two characters: GLib looks for the program under that name).
std::vector<std::string> exec_arguments(std::string_view exec) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    i = exec.find_first_not_of(" \t", i);
    if (i == std::string_view::npos) return out;
    std::string arg;
    if (exec[i] == '"') {
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        arg += exec[i];
      }
      ++i;
    } else {
      auto end = exec.find_first_of(" \t", i);
      arg = exec.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      i = end == std::string_view::npos ? exec.size() : end;
    }
    out.push_back(std::move(arg));
  }
}

constexpr std::string_view SHELL = "/bin/sh";
constexpr std::string_view SHELL_SCRIPT = "exec \"$0\"";

// The program an Exec value finally starts: its first argument, or the one our shell wrapper
// hands on (with its "%%" undone, as the session expands it before the shell sees it).
std::string exec_program(std::string_view exec) {
  auto args = exec_arguments(exec);
  if (args.empty()) return {};
  if (args.size() == 4 && args[0] == SHELL && args[1] == "-c" && args[2] == SHELL_SCRIPT) {
    std::string program;
    for (std::size_t i = 0; i < args[3].size(); ++i) {
      program += args[3][i];
      if (args[3][i] == '%' && i + 1 < args[3].size() && args[3][i + 1] == '%') ++i;
    }
    return program;
  }
  return args[0];
}

bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Whether a session could start `program`: a path, or a name found on PATH.
bool can_start(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return executable_file(program);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && executable_file(fs::path(dir) / program)) return true;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return false;
}

std::string trim(std::string_view s) { return std::string(base::text::trim_ascii(s, " \t")); }

class XdgAutostart : public Autostart {
 public:
  explicit XdgAutostart(std::optional<fs::path> program) : program_(std::move(program)) {}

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
    // A hidden entry is the desktop's way of saying it was switched off; one whose program is
    // gone (or a reader cannot find) would not start either.
    if (in.bad() || hidden || !can_start(exec_program(exec))) return out;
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
        escape_value(program_ ? command_for(*program_) : own_command()) +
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

 private:
  std::optional<fs::path> program_;
};

// An Exec argument in double quotes: these four characters are escaped inside, and a literal
// "%" is doubled so that it is no field code.
std::string quoted_argument(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

}  // namespace

std::string command_for(const fs::path& program) {
  const std::string path = program.string();
  if (path.find('%') == std::string::npos) return quoted_argument(path);
  // The shell gets the path as its $0 and starts it as it is; every reader finds /bin/sh.
  return std::string(SHELL) + " -c " + quoted_argument(SHELL_SCRIPT) + " " + quoted_argument(path);
}

std::string own_command() {
  // The program the user starts, so that a start at log-in takes the same road.
  fs::path exe = started_program_path();
  return command_for(exe.empty() ? fs::path("orlenza") : exe);
}

std::shared_ptr<Autostart> make_autostart() { return std::make_shared<XdgAutostart>(std::nullopt); }

std::shared_ptr<Autostart> make_autostart(const fs::path& program) {
  return std::make_shared<XdgAutostart>(program);
}

}  // namespace platform
