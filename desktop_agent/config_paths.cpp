/*
 * Works out where data and resource files lie, anew on each call, so a changed environment
 * variable or a new folder shows at once. The data files hang off agent_home, while the resource
 * folders prefer an installation found from the program's own path and fall back to the source
 * tree.
 */
#include "desktop_agent/config_paths.hpp"

#include <cstdlib>

#include "base/paths.hpp"
#include "platform/folders.hpp"

namespace desktop_agent {

std::filesystem::path user_home() { return platform::home_folder(); }

std::string expand_home(const std::string& text) {
  if (text.empty() || text.front() != '~') return text;
  auto separator = text.find_first_of("/\\");
  // For "~user/docs" the separator is at 5, so the four characters after the tilde are the name
  // and "/docs" is the rest.
  std::string user =
      text.substr(1, separator == std::string::npos ? std::string::npos : separator - 1);
  std::string rest = separator == std::string::npos ? "" : text.substr(separator);
  if (user.empty()) return base::to_utf8(user_home()) + rest;
  if (auto home = platform::home_folder_of(user)) return base::to_utf8(*home) + rest;
  return text;
}

std::filesystem::path agent_home() {
  if (const char* env = std::getenv("ZENTADOK_AGENT_HOME"); env && *env) return env;
  return user_home() / ".zentadok_agent";
}

std::filesystem::path config_path() { return agent_home() / "config.json"; }
std::filesystem::path agents_path() { return agent_home() / "agents.json"; }
std::filesystem::path state_path() { return agent_home() / "state.json"; }

namespace {

// "share/zentadok" beside the running program's bin folder; empty when the program is not run
// from an installation.
std::filesystem::path installed_resources() {
  std::error_code ec;
  auto exe = platform::started_program_path();
  if (exe.empty()) return {};
  // Two steps up from the program: /opt/app/bin/agent leads to /opt/app/share/zentadok.
  auto root = exe.parent_path().parent_path() / "share" / "zentadok";
  return std::filesystem::is_directory(root, ec) ? root : std::filesystem::path();
}

}  // namespace

std::filesystem::path resource_dir() {
  std::error_code ec;
  auto installed = installed_resources();
  // An installation counts only if it has the desktop_agent folder.
  if (!installed.empty() && std::filesystem::is_directory(installed / "desktop_agent", ec))
    return installed;
  return ZENTADOK_SOURCE_DIR;
}

std::filesystem::path ui_dir() {
  std::error_code ec;
  if (auto installed = installed_resources(); !installed.empty()) {
    // The nested folder is tried first and wins when both exist.
    for (auto ui : {installed / "orlenza" / "ui", installed / "ui"})
      if (std::filesystem::is_directory(ui, ec)) return ui;
  }
  return std::filesystem::path(ZENTADOK_SOURCE_DIR) / "orlenza" / "ui";
}

}  // namespace desktop_agent
