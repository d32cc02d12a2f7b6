/*
 * Remembers, for each agent and folder, which file holds the content with a given SHA-256, so that
 * a copy can be recognised by its hash. load fills a folder's entry once from the sidecars; find,
 * add and forget then work in memory under one mutex. load should come before add, because add
 * creates the entry and load skips a folder that has one.
 */
#include "desktop_agent/copies.hpp"

#include <vector>

#include "base/paths.hpp"
#include "desktop_agent/sidecar.hpp"
#include "desktop_agent/sidecar_cache.hpp"

namespace desktop_agent {

namespace fs = std::filesystem;

std::string CopyIndex::key_of(std::string_view agent, const fs::path& folder) {
  std::string key(agent);
  // The zero byte keeps the two parts apart: "a" with "bc" and "ab" with "c" would otherwise share
  // a key.
  key.push_back('\0');
  key += base::to_utf8(folder);
  return key;
}

CopyIndex::CopyIndex(std::shared_ptr<SidecarCache> sidecars)
    : sidecars_(sidecars ? std::move(sidecars) : std::make_shared<SidecarCache>()) {}

void CopyIndex::load(std::string_view agent, const fs::path& folder) {
  const std::string key = key_of(agent, folder);
  {
    std::lock_guard lock(mutex_);
    if (folders_.contains(key)) return;
  }
  // The snapshot holds the documents that are there and have a sidecar.
  const std::shared_ptr<const SidecarFolder> snapshot = sidecars_->snapshot(folder);
  // These views point into the snapshot, which must outlive them; `found` makes its own strings.
  std::vector<std::string_view> documents;
  documents.reserve(snapshot->size());
  for (std::size_t i = 0; i < snapshot->size(); ++i) {
    const auto& sidecar = snapshot->sidecar(i);
    // Files marked as duplicates are left out, so a hash leads to the original.
    if (sidecar && !sidecar->stored.sha256.empty() && sidecar->stored.duplicate_of.empty())
      documents.push_back(snapshot->document(i));
  }
  sort_file_names(documents);
  Folder found;
  for (auto document : documents)
    found.try_emplace(snapshot->find(document)->stored.sha256, document);
  std::lock_guard lock(mutex_);
  // A pass that added to the folder while it was read keeps what it added.
  auto [it, fresh] = folders_.try_emplace(key, std::move(found));
  if (!fresh)
    for (auto& [hash, file] : found) it->second.try_emplace(hash, std::move(file));
}

std::optional<std::string> CopyIndex::find(std::string_view agent, const fs::path& folder,
                                           const std::string& sha256) const {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(key_of(agent, folder));
  if (it == folders_.end()) return std::nullopt;
  auto hit = it->second.find(sha256);
  if (hit == it->second.end()) return std::nullopt;
  return hit->second;
}

void CopyIndex::add(std::string_view agent, const fs::path& folder, const std::string& sha256,
                    std::string file) {
  std::lock_guard lock(mutex_);
  folders_[key_of(agent, folder)][sha256] = std::move(file);
}

void CopyIndex::forget(std::string_view agent, const fs::path& folder, const std::string& sha256,
                       std::string_view file) {
  std::lock_guard lock(mutex_);
  auto it = folders_.find(key_of(agent, folder));
  if (it == folders_.end()) return;
  auto hit = it->second.find(sha256);
  // Erases only if the hash still belongs to this file; another file recorded under it since
  // stays.
  if (hit != it->second.end() && hit->second == file) it->second.erase(hit);
}

}  // namespace desktop_agent
