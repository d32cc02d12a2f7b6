// The record of documents whose analysis failed, kept in the agent home: the folder pass
// writes it and holds back a file that failed too often, the documents view shows the reasons,
// and a user's retry clears a file's entry.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace desktop_agent {

// "failures.json" in the agent home.
std::filesystem::path failures_path();

// After this many failures of the same unchanged file the pass no longer tries it, until the
// file changes or the user asks for a retry.
inline constexpr std::int64_t MAX_ATTEMPTS = 3;

// What a file looked like when it was last read.
struct FileStamp {
  std::uint64_t size = 0;
  std::string modified;  // UTC, ISO 8601 with seconds (the file's modification time)

  bool operator==(const FileStamp&) const = default;
};

// The stamp of a file as it is now; nothing when it cannot be looked at.
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);

struct FailureRecord {
  std::string path;  // the document, UTF-8
  FileStamp stamp;
  std::string reason;  // the Czech sentence shown to the user
  std::int64_t attempts = 0;
  std::string first_failure;
  std::string last_failure;

  // Whether the pass holds the file back: it failed MAX_ATTEMPTS times as it still is.
  bool waiting(const std::optional<FileStamp>& now) const {
    return attempts >= MAX_ATTEMPTS && now && *now == stamp;
  }

  // {"path", "size", "modified", "reason", "attempts", "first_failure", "last_failure"}
  boost::json::object to_json() const;
};

// The records of one file, by document path. Reading tolerates a missing or damaged file (no
// records); every change reads, changes and replaces the file crash-safely under one lock of
// the process, so the pass and a retry from the window do not undo each other. Blocking.
class FailureLog {
 public:
  explicit FailureLog(std::filesystem::path file) : file_(std::move(file)) {}

  std::vector<FailureRecord> read() const;
  // Adds a failure of `document` now: a changed file starts counting again. Returns the record.
  FailureRecord record(const std::filesystem::path& document, const FileStamp& stamp,
                       const std::string& reason, const std::string& now) const;
  // Drops the record of `document`; false when there was none.
  bool clear(const std::filesystem::path& document) const;

 private:
  bool change(const std::function<bool(std::vector<FailureRecord>&)>& edit) const;
  std::filesystem::path file_;
};

}  // namespace desktop_agent
