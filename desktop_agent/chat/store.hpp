// Conversations kept as small JSON files ("chat" in the agent home, one "<id>.json" each),
// written by replacing the whole file so that a reader never sees half of one. Used by the
// chat service and directly by the conversation endpoints of the local API.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace desktop_agent::chat {

inline constexpr std::size_t MAX_MESSAGES = 200;
inline constexpr std::size_t MAX_SESSIONS = 100;

// 32 characters from 0-9 and a-f.
bool is_valid_id(std::string_view id);
// The 128 bits of a new random (version 4) UUID in lower-case hexadecimal, without hyphens.
std::string new_conversation_id();

class ChatStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Without a folder: "chat" in the agent home as it is located now. `clock` (default: the
  // system clock) stamps "created", "updated" and the messages.
  explicit ChatStore(std::optional<std::filesystem::path> folder = std::nullopt, Clock clock = {});

  const std::filesystem::path& folder() const { return folder_; }
  // The current time as written in conversations: UTC, whole seconds, "+00:00".
  std::string timestamp() const;

  // A new empty conversation titled with `title`, already on disk; older conversations beyond
  // the newest MAX_SESSIONS are deleted.
  boost::json::object create(std::string_view title);
  // Keeps the last MAX_MESSAGES messages and stamps "updated" (both in `conversation` itself),
  // then replaces the file. Other members stay as they are.
  void save(boost::json::object& conversation);
  // The stored conversation, unchanged. ChatNotFound for a malformed id or a missing file,
  // ChatError when it cannot be read.
  boost::json::object get(std::string_view id) const;
  // get, for showing one conversation: one that cannot be shown, whatever the reason, is not
  // found (the same messages, of kind not_found).
  boost::json::object show(std::string_view id) const;
  // {"id", "title", "updated", "messages": count} of every readable conversation, newest first.
  // Only files that changed since the last listing (by size and modification time) are read.
  // Safe to call from several threads at once.
  std::vector<boost::json::object> list() const;
  // True when a file was deleted. ChatNotFound for a malformed id.
  bool remove(std::string_view id);

 private:
  // The file of a valid id; ChatNotFound before touching the disk otherwise.
  std::filesystem::path path_of(const boost::json::value& id) const;
  void prune();
  // Remembers the summary of a conversation just written, so the next listing need not read it.
  void remember(const std::filesystem::path& file, const boost::json::object& conversation) const;

  struct Summary {
    std::uintmax_t size;
    std::filesystem::file_time_type modified;
    boost::json::object summary;
  };

  std::filesystem::path folder_;
  Clock clock_;
  // By file name: a conversation grows to megabytes, and a new one prunes by listing them all.
  // Shared by copies of the store, which name the same folder.
  struct Summaries {
    std::mutex mutex;
    std::unordered_map<std::string, Summary> by_name;
  };
  std::shared_ptr<Summaries> summaries_ = std::make_shared<Summaries>();
};

}  // namespace desktop_agent::chat
