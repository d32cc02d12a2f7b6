/*
 * Builds the log path, falling back to the given home when XDG_STATE_HOME is unset or empty;
 * creates nothing.
 */
#include "platform/log_folder.hpp"

#include <cstdlib>

namespace platform {

std::filesystem::path log_folder(const std::filesystem::path& user_home) {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base =
      (state && *state) ? std::filesystem::path(state) : user_home / ".local" / "state";
  return base / "zentadok" / "logs";
}

}  // namespace platform
