// Progress of the one model download the program runs at a time: started by POST
// /api/system/pull, updated by the download task, read by GET /api/system/pull-progress. One
// lock guards every field, so each call is one consistent step for a caller on any thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orlenza {

// The status of a download the user cancelled; the window tells it from a failure by it.
inline constexpr std::string_view PULL_CANCELLED_STATUS = "Stahování zrušeno";

class PullTracker {
 public:
  // Test-and-set: false (and nothing changed) while a download runs; otherwise marks one
  // started for `model` with every other field reset.
  bool try_start(const std::string& model);
  // The model server's progress; `percent` moves only when `total` is above 0.
  void update(std::string status, std::int64_t completed, std::int64_t total);
  // Ends the download: failed with `error` (also an empty one), or succeeded (100 percent).
  void finish(std::optional<std::string> error = std::nullopt);
  // Ends the download as cancelled by the user: not succeeded, so `error` says so, with a
  // status of its own; the counts stay.
  void cancelled();
  // {"active", "model", "status", "completed", "total", "percent", "error"}.
  boost::json::object state() const;

 private:
  mutable std::mutex mutex_;
  bool active_ = false;
  std::string model_;
  std::string status_ = "Připraveno";
  std::int64_t completed_ = 0;
  std::int64_t total_ = 0;
  double percent_ = 0.0;
  std::optional<std::string> error_;
};

// The tracker of the process.
PullTracker& pull_tracker();

}  // namespace orlenza
