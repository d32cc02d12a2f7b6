// The sidecars of the agent folders kept in memory between requests: each is read once and kept
// while its file stays as it is, so that a question or a document listing over a large archive
// reads only what changed. Every request still lists each folder once, so added, removed and
// renamed documents are seen at once. The local API's state owns one; the chat's records and the
// document view read from it (each makes its own when given none). Safe from many threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop_agent/sidecar.hpp"
#include "platform/files.hpp"

namespace desktop_agent {

// Lower case without diacritics, so that "Šumava" is found by "sumava": the document search's
// form of its words and of what it looks in.
std::string search_fold(std::string_view text);

// One sidecar as read.
struct CachedSidecar {
  platform::FileLook look;  // the file when it was read
  // Whether its times were older than the read by more than the clock's steps: only then does
  // an equal look prove it unchanged (two writes within one step of the file system's clock
  // and of the same size look alike).
  bool settled = false;
  StoredSidecar stored;
  // The document's file name and the text forms of the values that are not null, each lower
  // case without diacritics, one space between: what the document search looks in.
  std::string search;
};

// One agent folder as one request found it. Immutable; shared by the requests that see the
// folder unchanged.
class SidecarFolder {
 public:
  // Every regular file (judged through links) but sidecars, as list_agent_documents orders them.
  const std::vector<AgentDocument>& documents() const { return shape_->documents; }

  // The documents that are there (judged through links) and have a sidecar, ordered by the
  // sidecar's file name compared lower-cased (names that differ only in case by the names
  // themselves): the chat's record order.
  std::size_t size() const { return shape_->order.size(); }
  std::string_view document(std::size_t i) const { return shape_->order[i]; }
  // Its sidecar, or null when it cannot be read (being written, damaged, not JSON).
  const std::shared_ptr<const CachedSidecar>& sidecar(std::size_t i) const { return read_[i]; }
  // The sidecar of a document by its file name, or null (none, or unreadable).
  const std::shared_ptr<const CachedSidecar>& find(std::string_view document) const;

 private:
  friend class SidecarCache;
  // What the folder's listing alone decides; kept while the listing stays the same.
  struct Shape {
    FolderListing listing;
    std::vector<AgentDocument> documents;
    std::vector<std::string_view> order;  // into `listing`
    std::unordered_map<std::string_view, std::size_t> index;
  };
  std::shared_ptr<const Shape> shape_;
  std::vector<std::shared_ptr<const CachedSidecar>> read_;  // by `order`
  // The folder itself before it was listed, and whether that look proves the listing still
  // holds while it stays the same: every entry added, removed or renamed moves the folder's
  // times on, once they are older than the clock's steps; a link's target does not.
  std::optional<platform::FileLook> folder_;
  bool trusted_ = false;
};

class SidecarCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `now` tells when a request starts (tests move it on to make files look old); default: the
  // system clock, which the file systems stamp files from.
  explicit SidecarCache(Clock now = {});

  // A folder now: listed (unless its own times show that nothing was added, removed or renamed
  // since the last listing), each sidecar looked at, those changed since then read. Blocking. A
  // folder that cannot be listed is empty.
  std::shared_ptr<const SidecarFolder> snapshot(const std::filesystem::path& folder);
  // Several folders, in their order: the listings and the reads spread over `workers`
  // (large_read_tasks at once); completes on the caller's executor.
  boost::asio::awaitable<std::vector<std::shared_ptr<const SidecarFolder>>> snapshots(
      std::vector<std::filesystem::path> folders, boost::asio::any_io_executor workers);

 private:
  struct Plan;
  using Read = std::vector<std::shared_ptr<const CachedSidecar>>;
  Plan plan(const std::filesystem::path& folder, std::int64_t started_ns);
  // Looks at the sidecars `begin` to `end` of the plan's order and reads those changed into
  // `read` (left null where a sidecar cannot be read). Touches nothing shared: many run at once.
  static void look(const Plan& plan, std::size_t begin, std::size_t end, std::int64_t started_ns,
                   Read& read);
  std::int64_t now_ns() const;
  std::shared_ptr<const SidecarFolder> keep(Plan& plan, Read read);

  Clock now_;
  std::mutex mutex_;
  // The last snapshot of each folder, by the folder's own path form.
  std::unordered_map<std::filesystem::path::string_type, std::shared_ptr<const SidecarFolder>>
      folders_;
};

// What a reader makes from one folder's snapshot (the documents view's look-alikes, the chat's
// records), kept by key while the folder gives that same snapshot: made again only after the
// folder's sidecars change. Safe to use from several threads.
template <class T>
class SnapshotMemo {
 public:
  // The value kept for `key` when it was made from `snapshot`, else null.
  std::shared_ptr<const T> find(const std::string& key,
                                const std::shared_ptr<const SidecarFolder>& snapshot) {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(key);
    return it != kept_.end() && it->second.of.lock() == snapshot ? it->second.made : nullptr;
  }
  // Keeps `made` for `key` as made from `snapshot` and gives it back.
  std::shared_ptr<const T> keep(const std::string& key,
                                const std::shared_ptr<const SidecarFolder>& snapshot,
                                std::shared_ptr<const T> made) {
    std::lock_guard lock(mutex_);
    kept_[key] = Kept{snapshot, made};
    return made;
  }

 private:
  struct Kept {
    std::weak_ptr<const SidecarFolder> of;
    std::shared_ptr<const T> made;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace desktop_agent
