// Which documents of each agent folder were read by the model, by the SHA-256 of their bytes,
// so that the folder pass takes a byte copy's reading over from its original instead of sending
// it again. The engine holds one for the program's life: a folder's part is built once, from the
// hashes its sidecars hold, and the pass keeps it up to date as it reads documents.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace desktop_agent {

class SidecarCache;

class CopyIndex {
 public:
  // The hashes are read through `sidecars`, the cache the archive's other readers share, so that
  // a folder's sidecars are read once for all of them (none: a cache of its own).
  explicit CopyIndex(std::shared_ptr<SidecarCache> sidecars = nullptr);

  // Records the originals among the folder's sidecars, once per agent and folder: the sidecars
  // that hold a "sha256" and name no original of their own, whose document is there; of two
  // with the same hash, the first by file name. Sidecars without a hash are left out (their
  // documents are never hashed again). Blocking: run it on the pool.
  void load(std::string_view agent, const std::filesystem::path& folder);

  // The file name of the folder's document read with these bytes, if one is recorded.
  std::optional<std::string> find(std::string_view agent, const std::filesystem::path& folder,
                                  const std::string& sha256) const;
  // `file` was read by the model with these bytes.
  void add(std::string_view agent, const std::filesystem::path& folder, const std::string& sha256,
           std::string file);
  // The record of `file` for this hash is no longer true (the document or its sidecar changed).
  void forget(std::string_view agent, const std::filesystem::path& folder,
              const std::string& sha256, std::string_view file);

 private:
  using Folder = std::unordered_map<std::string, std::string>;  // hash -> file name
  static std::string key_of(std::string_view agent, const std::filesystem::path& folder);

  std::shared_ptr<SidecarCache> sidecars_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Folder> folders_;
};

}  // namespace desktop_agent
