/*
 * Holds the progress of a single download as a small state machine behind one lock. try_start
 * claims the slot, update records progress, and finish or cancelled frees it again; state copies
 * all fields under the lock, so a reader never sees half an update.
 */
#include "orlenza/pull_tracker.hpp"

#include "orlenza/hardware.hpp"

namespace orlenza {

namespace json = boost::json;

bool PullTracker::try_start(const std::string& model) {
  std::lock_guard lock(mutex_);
  if (active_) return false;
  active_ = true;
  model_ = model;
  status_ = "Zahajuji stahování...";
  completed_ = 0;
  total_ = 0;
  percent_ = 0.0;
  error_.reset();
  return true;
}

void PullTracker::update(std::string status, std::int64_t completed, std::int64_t total) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
  completed_ = completed;
  total_ = total;
  // 512 of 2048 gives 25.0. With a total of 0 the division is skipped and the last percentage
  // stays.
  if (total > 0)
    percent_ = round1(static_cast<double>(completed) / static_cast<double>(total) * 100.0);
}

void PullTracker::finish(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  active_ = false;
  if (error) {
    status_ = "Chyba stahování";
    error_ = std::move(error);
  } else {
    status_ = "Staženo úspěšně";
    // Set outright, since the last reported counts may fall short of the total.
    percent_ = 100.0;
  }
}

void PullTracker::cancelled() {
  std::lock_guard lock(mutex_);
  active_ = false;
  status_ = std::string(PULL_CANCELLED_STATUS);
  error_ = "Stahování bylo zrušeno.";
}

json::object PullTracker::state() const {
  std::lock_guard lock(mutex_);
  return {{"active", active_},
          {"model", model_},
          {"status", status_},
          {"completed", completed_},
          {"total", total_},
          {"percent", percent_},
          {"error", error_ ? json::value(*error_) : json::value(nullptr)}};
}

PullTracker& pull_tracker() {
  // Created on the first call; C++ makes that initialisation safe across threads.
  static PullTracker tracker;
  return tracker;
}

}  // namespace orlenza
