#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

// The user database entry's home folder, read with the reentrant call.
std::optional<std::filesystem::path> passwd_home(const char* name) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = name ? ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (auto home = passwd_home(nullptr)) return *home;
  return std::filesystem::current_path();
}

std::optional<std::filesystem::path> home_folder_of(const std::string& user) {
  return passwd_home(user.c_str());
}

std::filesystem::path program_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

}  // namespace platform
