// Desktop notifications of deadlines: once when an open deadline's date comes within 7 days,
// and again on its day, each never twice (remembered in the agent home across restarts). The
// launcher runs the check on the worker pool at start and after every engine cycle.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_agent/deadlines.hpp"
#include "platform/threads.hpp"

namespace orlenza {

// How many days ahead the first notice of a deadline comes.
inline constexpr int REMIND_DAYS_AHEAD = 7;

// A distance from today in Czech words: "dnes", "zítra", "za 3 dny", "za 5 dní", "včera",
// "před 5 dny".
std::string czech_days(long days);

// One notice that is due.
struct DueNotice {
  std::string id;
  std::string field;
  std::string date;    // YYYY-MM-DD
  std::string notice;  // "soon" (1 to 7 days ahead) or "today"
  std::string title;
  std::string message;
};

// The notices due on `today` for the open, dated deadlines, in the deadlines' order.
std::vector<DueNotice> due_notices(const std::vector<desktop_agent::Deadline>& deadlines,
                                   std::chrono::year_month_day today);

// "reminders.json" in the agent home.
std::filesystem::path reminders_path();

class DeadlineReminders {
 public:
  struct Parts {
    // The deadlines as listed now; blocking, may fail (the check then sends nothing).
    std::function<std::vector<desktop_agent::Deadline>()> list_deadlines;
    // Shows one notification; false when it could not be shown (tried again at the next check).
    std::function<bool(const std::string& title, const std::string& message)> notify;
    std::function<std::chrono::year_month_day()> today;
    std::filesystem::path sent_file;  // reminders_path() in the program
  };
  explicit DeadlineReminders(Parts parts);

  // Sends every due notice not sent before and remembers it, crash-safely; notices of dates
  // already past are forgotten. `go_on`, when given, is asked before each notification (false:
  // the check ends there). Returns how many were sent. Blocking: on the pool. Checks do not
  // overlap (a second one waits).
  std::size_t check(const std::function<bool()>& go_on = nullptr);

 private:
  Parts parts_;
  std::mutex checking_;
};

// Runs the reminders' check on `workers` once at start and again after every engine cycle,
// which `cycles` tells (the number of the engine's wait, moving on after each cycle), looked at
// every `interval` by its own thread "orlenza-remind". stop() joins the thread; a check under
// way stops before its next notification. Both are harmless when repeated.
class ReminderService {
 public:
  ReminderService(std::shared_ptr<DeadlineReminders> reminders,
                  boost::asio::any_io_executor workers, std::function<std::uint64_t()> cycles,
                  std::chrono::milliseconds interval = std::chrono::seconds(2));
  ~ReminderService();
  ReminderService(const ReminderService&) = delete;
  ReminderService& operator=(const ReminderService&) = delete;

  void start() { thread_.start(); }
  void stop();

 private:
  struct Shared;
  bool tick();
  void request();

  std::shared_ptr<Shared> shared_;
  boost::asio::any_io_executor workers_;
  std::function<std::uint64_t()> cycles_;
  std::uint64_t seen_ = 0;  // the engine's wait number at the last look
  bool first_ = true;
  platform::RepeatingThread thread_;  // last: it stops before the rest goes
};

}  // namespace orlenza
