#include "desktop_agent/config_paths.hpp"

#include <cstdlib>

#include "platform/folders.hpp"

namespace desktop_agent {

std::filesystem::path user_home() { return platform::home_folder(); }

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
  auto exe = platform::program_path();
  if (exe.empty()) return {};
  auto root = exe.parent_path().parent_path() / "share" / "zentadok";
  return std::filesystem::is_directory(root, ec) ? root : std::filesystem::path();
}

}  // namespace

std::filesystem::path resource_dir() {
  std::error_code ec;
  auto installed = installed_resources();
  if (!installed.empty() && std::filesystem::is_directory(installed / "desktop_agent", ec))
    return installed;
  return ZENTADOK_SOURCE_DIR;
}

std::filesystem::path ui_dir() {
  std::error_code ec;
  if (auto installed = installed_resources(); !installed.empty()) {
    for (auto ui : {installed / "orlenza" / "ui", installed / "ui"})
      if (std::filesystem::is_directory(ui, ec)) return ui;
  }
  return std::filesystem::path(ZENTADOK_SOURCE_DIR) / "orlenza" / "ui";
}

}  // namespace desktop_agent
