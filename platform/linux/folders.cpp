/*
 * Finds home folders, and maps between a starter program and the full program kept under
 * "lib/orlenza". Both home lookups share one reader of the user database, which the current user's
 * lookup reaches only when HOME is unset or empty. The two program mappings check each other:
 * started_program_path accepts a starter only if full_program_for leads from it back to the
 * running file.
 */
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
  // sysconf gives -1 when it has no suggested size. The strings of pw point into this buffer, so
  // the result is copied into a path before returning.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = name ? ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // An unknown user is no error: rc is 0 and only found stays null.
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

std::filesystem::path full_program_for(const std::filesystem::path& starter) {
  namespace fs = std::filesystem;
  const fs::path folder = starter.parent_path();
  const fs::path name = starter.filename();
  std::vector<fs::path> places;
  // For /usr/bin/x this tries /usr/lib/orlenza/x first, then /usr/bin/lib/orlenza/x.
  if (folder.filename() == "bin") places.push_back(folder.parent_path() / "lib" / "orlenza" / name);
  places.push_back(folder / "lib" / "orlenza" / name);
  for (const auto& place : places) {
    std::error_code ec;
    if (fs::is_regular_file(place, ec) && ::access(place.c_str(), X_OK) == 0) return place;
  }
  return {};
}

std::filesystem::path started_program_path() {
  namespace fs = std::filesystem;
  const fs::path exe = program_path();
  const fs::path folder = exe.parent_path();
  // From /opt/a/lib/orlenza/x the prefix is /opt/a, with /opt/a/bin/x tried before /opt/a/x.
  if (folder.filename() != "orlenza" || folder.parent_path().filename() != "lib") return exe;
  const fs::path prefix = folder.parent_path().parent_path();
  for (const auto& starter : {prefix / "bin" / exe.filename(), prefix / exe.filename()}) {
    std::error_code ec;
    if (fs::is_regular_file(starter, ec) && full_program_for(starter) == exe) return starter;
  }
  return exe;
}

}  // namespace platform
