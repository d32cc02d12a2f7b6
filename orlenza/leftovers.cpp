/*
 * Collects the folders where interrupted writes may have left temporary files, then deletes the
 * old ones among them. The first function builds the folder list from the agent home and the
 * configuration; its result is meant as input for the second, which lists each folder, checks
 * every candidate again and removes it. They share no state, and file errors met while checking or
 * deleting skip that one file.
 */
#include "orlenza/leftovers.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/config_paths.hpp"
#include "platform/files.hpp"

namespace orlenza {
namespace fs = std::filesystem;

std::vector<fs::path> temporary_file_folders() {
  std::vector<fs::path> folders;
  auto add = [&folders](fs::path folder) {
    // Normalised before the comparison, so "a/./b" and "a/b" count as one folder. Only the text is
    // compared: a symlink and its target stay two entries.
    folder = folder.lexically_normal();
    if (folders.size() < MAX_SWEPT_FOLDERS &&
        std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(std::move(folder));
  };
  try {
    // These two need no settings file, so they are added before anything is read that may throw.
    const fs::path home = desktop_agent::agent_home();
    add(home);
    add(home / "chat");
    const desktop_agent::AppConfig cfg = desktop_agent::read_config_file();
    add(desktop_agent::agent_folder(cfg, nullptr));
    for (const auto& agent : desktop_agent::load_agents())
      add(desktop_agent::agent_folder(cfg, &agent));
  } catch (const std::exception&) {
    // A settings or agents file that cannot be read: the folders found so far are swept.
  }
  return folders;
}

std::size_t remove_temporary_leftovers(const std::vector<fs::path>& folders,
                                       fs::file_time_type older_than) {
  std::size_t removed = 0;
  for (const auto& folder : folders) {
    // Names are gathered first and deleted after the listing ends, so the folder doesn't change
    // while it is being read.
    std::vector<fs::path> candidates;
    platform::list_directory(folder, [&](const platform::DirectoryEntry& e) {
      if (!e.link && e.type == platform::EntryType::regular && base::is_temp_name(e.name))
        candidates.push_back(folder / base::path_from_utf8(std::string(e.name)));
    });
    for (const auto& path : candidates) {
      std::error_code ec;
      // Looked at again just before: the listing may be older than a new write.
      const auto status = fs::symlink_status(path, ec);
      if (ec || status.type() != fs::file_type::regular) continue;
      const auto changed = fs::last_write_time(path, ec);
      if (ec || changed >= older_than) continue;
      // A file already gone gives false without an error, so only real deletions are counted.
      if (fs::remove(path, ec) && !ec) ++removed;
    }
  }
  return removed;
}

}  // namespace orlenza
