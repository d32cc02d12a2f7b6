// The folder listing and the sidecar names of processor.hpp, apart from the pass and its imaging
// library: the chat's records start from the same listing, also in builds without one (the
// Windows build).
#include "desktop_agent/processor.hpp"
#include "platform/files.hpp"

namespace desktop_agent {

namespace fs = std::filesystem;

fs::path sidecar_path(const fs::path& document) {
  fs::path sidecar = document;
  sidecar += SIDECAR_SUFFIX;
  return sidecar;
}

void FolderListing::add(std::string_view name, bool regular, bool present) {
  items_.push_back({static_cast<std::uint32_t>(names_.size()),
                    static_cast<std::uint16_t>(name.size()), regular, present});
  names_.append(name);
}

FolderListing list_folder(const fs::path& folder) {
  FolderListing listing;
  platform::list_directory(folder, [&listing](const platform::DirectoryEntry& e) {
    listing.add(e.name, e.type == platform::EntryType::regular,
                e.type != platform::EntryType::missing);
  });
  return listing;
}

}  // namespace desktop_agent
