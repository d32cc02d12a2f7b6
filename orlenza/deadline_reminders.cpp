/*
 * Picks the deadlines that deserve a desktop notification, shows each notice and records it in a
 * JSON file, so that later checks and restarts skip it. A check lists the deadlines, reads the
 * recorded notices, drops those with past dates, then shows and records what is left, one notice
 * at a time. A thread polls a cycle counter and turns each change into a request, and requests are
 * merged into one task on the worker pool. That task holds a shared state of its own, because it
 * may outlive the service that posted it.
 */
#include "orlenza/deadline_reminders.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <set>
#include <system_error>
#include <tuple>

#include "base/json_io.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "desktop_agent/config_paths.hpp"
#include "platform/files.hpp"
#include "platform/threads.hpp"

namespace orlenza {

namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::sys_days;
using std::chrono::year_month_day;

std::string czech_days(long days) {
  if (days == 0) return "dnes";
  if (days == 1) return "zítra";
  if (days == -1) return "včera";
  // Here days is at least 2. Czech takes "dny" for 2 to 4 and "dní" from 5 on: 4 gives "za 4 dny",
  // 5 gives "za 5 dní".
  if (days > 0) return fmt::format("za {} {}", days, days <= 4 ? "dny" : "dní");
  // After "před" the plural is "dny" for every number, so no case split is needed: -5 gives "před
  // 5 dny".
  return fmt::format("před {} dny", -days);
}

namespace {

std::string czech_date(year_month_day d) {
  return fmt::format("{}. {}. {}", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                     static_cast<int>(d.year()));
}

}  // namespace

std::vector<DueNotice> due_notices(const std::vector<desktop_agent::Deadline>& deadlines,
                                   year_month_day today) {
  std::vector<DueNotice> out;
  for (const auto& d : deadlines) {
    if (d.done || !d.date) continue;
    // Subtracting day counts crosses months and years correctly: from 28 February 2025 to 3 March
    // 2025 is 3.
    const long days = (sys_days(*d.date) - sys_days(today)).count();
    // Both ends count: 0 is today's notice and 7 is the earliest advance one. Overdue deadlines
    // get none.
    if (days < 0 || days > REMIND_DAYS_AHEAD) continue;
    // The first four fields identify a notice. A deadline moved to another date therefore counts
    // as new and is announced again.
    DueNotice n{d.id, d.field, base::date_text(*d.date), days == 0 ? "today" : "soon", {}, {}};
    if (days == 0) {
      n.title = "Dnes je termín: " + d.label;
      n.message = fmt::format("{} ({}): {}", d.file, d.agent_name, d.message);
    } else {
      n.title = "Blíží se termín: " + d.label;
      n.message = fmt::format("{} ({}): {}, {}. {}", d.file, d.agent_name, czech_date(*d.date),
                              czech_days(days), d.message);
    }
    out.push_back(std::move(n));
  }
  return out;
}

fs::path reminders_path() { return desktop_agent::agent_home() / "reminders.json"; }

DeadlineReminders::DeadlineReminders(Parts parts) : parts_(std::move(parts)) {}

namespace {

using Key = std::tuple<std::string, std::string, std::string, std::string>;

std::string text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The notices sent so far; a missing or damaged file holds none.
std::vector<json::object> read_sent(const fs::path& file) {
  std::vector<json::object> out;
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  try {
    const auto parsed = base::json_io::parse(platform::read_file(file, 4 * 1024 * 1024));
    const auto* list = parsed.is_object() ? parsed.get_object().if_contains("sent") : nullptr;
    if (list && list->is_array())
      for (const auto& v : list->get_array())
        if (v.is_object()) out.push_back(v.get_object());
  } catch (const std::exception&) {
    // Damaged: the notices of the coming days may show once more.
  }
  return out;
}

// A missing or non-string field becomes empty text, so an incomplete record still yields a key.
Key key_of(const json::object& o) {
  return {text_of(o, "id"), text_of(o, "field"), text_of(o, "date"), text_of(o, "notice")};
}

}  // namespace

std::size_t DeadlineReminders::check(const std::function<bool()>& go_on) {
  std::lock_guard lock(checking_);
  std::vector<desktop_agent::Deadline> deadlines;
  try {
    deadlines = parts_.list_deadlines();
  } catch (const std::exception& e) {
    base::log(std::string("Termíny pro připomenutí nelze načíst: ") + e.what());
    // The record file has not been touched yet, so a failed listing loses nothing.
    return 0;
  }
  const year_month_day today = parts_.today();
  const std::string today_text = base::date_text(today);
  const auto before = read_sent(parts_.sent_file);
  // What lies in the past is never due again.
  std::vector<json::object> kept;
  std::set<Key> sent;
  for (const auto& o : before) {
    // Dates are YYYY-MM-DD, so text order is date order: "2025-09-30" sorts before "2025-10-01". A
    // record without a date reads as empty text, sorts first and is dropped.
    if (text_of(o, "date") < today_text) continue;
    sent.insert(key_of(o));
    kept.push_back(o);
  }
  // Written after each notice, so that a crash right after one never shows it again.
  auto save = [&] {
    json::array list;
    // The records are copied, not moved, since one check may save several times.
    for (const auto& o : kept) list.emplace_back(o);
    try {
      platform::replace_file(
          parts_.sent_file,
          base::json_io::write(json::object{{"sent", std::move(list)}}, base::json_io::FILE_2));
    } catch (const std::exception& e) {
      base::log(std::string("Odeslaná připomenutí nelze uložit: ") + e.what());
    }
  };
  std::size_t count = 0;
  for (const auto& n : due_notices(deadlines, today)) {
    if (sent.contains(Key{n.id, n.field, n.date, n.notice})) continue;
    if (go_on && !go_on()) break;
    // A notice that was not shown is left unrecorded, which lets the next check try it again.
    if (!parts_.notify(n.title, n.message)) continue;
    ++count;
    // Also keeps an identical entry later in the same list from being shown.
    sent.insert(Key{n.id, n.field, n.date, n.notice});
    kept.push_back(json::object{{"id", n.id},
                                {"field", n.field},
                                {"date", n.date},
                                {"notice", n.notice},
                                {"sent_on", today_text}});
    save();
  }
  // With nothing sent, the list can differ from the file only by dropped records, so a smaller
  // size means the file needs rewriting.
  if (count == 0 && kept.size() != before.size()) save();
  return count;
}

// What the pool's checks share with the service, which may be gone before they end.
struct ReminderService::Shared {
  std::shared_ptr<DeadlineReminders> reminders;
  // Zero means that no task is queued or running.
  std::atomic<int> requests{0};
  std::mutex mutex;
  bool stopped = false;
};

ReminderService::ReminderService(std::shared_ptr<DeadlineReminders> reminders,
                                 boost::asio::any_io_executor workers,
                                 std::function<std::uint64_t()> cycles,
                                 std::chrono::milliseconds interval)
    : shared_(std::make_shared<Shared>()),
      workers_(std::move(workers)),
      cycles_(std::move(cycles)),
      thread_("orlenza-remind", interval, [this] { return tick(); }) {
  shared_->reminders = std::move(reminders);
}

ReminderService::~ReminderService() { stop(); }

void ReminderService::stop() {
  // The thread ends first, so no tick can make a request after the flag is set. A check already on
  // the pool is not waited for; it sees the flag before its next notification.
  thread_.stop();
  std::lock_guard lock(shared_->mutex);
  shared_->stopped = true;
}

void ReminderService::request() {
  // Requests while a check runs make one more round after it.
  auto shared = shared_;
  // Only the request that raises the count from 0 posts a task; the others just leave their mark
  // for it.
  if (shared->requests.fetch_add(1) != 0) return;
  boost::asio::post(workers_, [shared] {
    for (int taken = shared->requests.load();;) {
      auto go_on = [&shared] {
        std::lock_guard lock(shared->mutex);
        return !shared->stopped;
      };
      // Leaves the count above zero, so requests after a stop post nothing.
      if (!go_on()) return;
      try {
        shared->reminders->check(go_on);
      } catch (const std::exception& e) {
        base::log(std::string("Připomenutí termínů selhalo: ") + e.what());
      }
      // Subtracts just the requests seen before the check. If 1 was taken and 2 more came
      // meanwhile, 3 - 1 leaves 2, and one further round serves both.
      const int left = shared->requests.fetch_sub(taken) - taken;
      if (left == 0) return;
      taken = left;
    }
  });
}

bool ReminderService::tick() {
  std::uint64_t now = seen_;
  try {
    now = cycles_();
  } catch (...) {
  }
  // Between a cycle's start and its end the engine has no wait (0).
  if (first_ || (now != 0 && now != seen_)) request();
  first_ = false;
  // Zero is not stored, otherwise the return to an unchanged number would look like a new cycle.
  if (now != 0) seen_ = now;
  return true;
}

}  // namespace orlenza
