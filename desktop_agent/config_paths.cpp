#include "desktop_agent/config_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace desktop_agent {

std::filesystem::path user_home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::current_path();
}

std::filesystem::path agent_home() {
  if (const char* env = std::getenv("ZENTADOK_AGENT_HOME"); env && *env) return env;
  return user_home() / ".zentadok_agent";
}

std::filesystem::path config_path() { return agent_home() / "config.json"; }
std::filesystem::path agents_path() { return agent_home() / "agents.json"; }
std::filesystem::path state_path() { return agent_home() / "state.json"; }

std::filesystem::path resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed = exe.parent_path().parent_path() / "share" / "zentadok";
    if (std::filesystem::is_directory(installed / "desktop_agent", ec)) return installed;
  }
  return ZENTADOK_SOURCE_DIR;
}

}  // namespace desktop_agent
