/*
 * Checks when reminders of deadlines are sent, how a file remembers them and how a service repeats
 * the check after each cycle. DeadlineReminders gets its listing, its sender, the current day and
 * the record's path from outside, so the tests can move the date or refuse a message without a
 * desktop. RemindersTest builds a new object for each check(), which leaves reminders.json as the
 * only memory between them. The last test sends through the platform's own function and catches
 * the message with NotificationServer on the session bus.
 */
#include "orlenza/deadline_reminders.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <thread>

#include "base/json_io.hpp"
#include "base/time.hpp"
#include "platform/notifications.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace orlenza {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using desktop_agent::Deadline;

// Czech counts 2 to 4 as "dny" and 5 or more as "dní", 21 included. After "před" the form is "dny"
// for 5 as well, so past and future need separate rules.
TEST(CzechDays, PluralFormsAndTheNamedDays) {
  struct Case {
    long days;
    std::string_view words;
  };
  for (const auto& [days, words] : std::initializer_list<Case>{{0, "dnes"},
                                                               {1, "zítra"},
                                                               {2, "za 2 dny"},
                                                               {4, "za 4 dny"},
                                                               {5, "za 5 dní"},
                                                               {21, "za 21 dní"},
                                                               {-1, "včera"},
                                                               {-2, "před 2 dny"},
                                                               {-5, "před 5 dny"}})
    EXPECT_EQ(czech_days(days), words) << days;
}

// Apart from id, date and done all entries are alike. The message text names 2025-03-10 whatever
// `date` is, so it says nothing about the day a notice was worked out for.
Deadline deadline(std::string id, std::optional<year_month_day> date, bool done = false) {
  Deadline d;
  d.id = std::move(id);
  d.file = "stk.pdf";
  d.agent = "auto";
  d.agent_name = "Auto a servis";
  d.field = "stk_date";
  d.label = "termín STK";
  d.level = "high";
  d.message = "Blíží se termín STK: 2025-03-10.";
  d.date = date;
  d.done = done;
  return d;
}

constexpr year_month_day DUE{2025y / March / 10};

// The parts read these members through `this`, so a test changes the day, the listing or the
// sender's answer simply by assigning to them between two checks.
struct RemindersTest : ::testing::Test {
  test_support::TempDir dir;
  // Must stay below `dir`, because members are initialized in the order of their declaration and
  // this path is built from it.
  fs::path sent_file = dir.path() / "reminders.json";
  // Only "stk" and "pozde" can lead to a notice: "hotovo" is done and "bez-data" has no date.
  std::vector<Deadline> deadlines{deadline("stk", DUE), deadline("hotovo", DUE, true),
                                  deadline("bez-data", std::nullopt),
                                  deadline("pozde", year_month_day{2025y / March / 20})};
  // Nine days before DUE, so outside the seven days in which the first notice is sent.
  year_month_day today = 2025y / March / 1;
  std::vector<std::string> shown;  // "title|message"
  bool refuse = false;

  // A fresh reminders object each time, as after a restart of the program.
  std::size_t check() {
    DeadlineReminders reminders({[this] { return deadlines; },
                                 [this](const std::string& title, const std::string& message) {
                                   // Returning false means that the message was not shown. Nothing
                                   // is added to `shown` then, and the notice must remain due.
                                   if (refuse) return false;
                                   shown.push_back(title + "|" + message);
                                   return true;
                                 },
                                 [this] { return today; }, sent_file});
    return reminders.check();
  }
};

// For 10 March the first notice falls on 3 March, exactly seven days ahead, and the second on the
// day itself. The days between and after bring none. "pozde" is due on 20 March, so it stays
// silent up to 11 March, still nine days off.
TEST_F(RemindersTest, OnceWithinSevenDaysAgainOnTheDayNeverTwice) {
  struct Day {
    year_month_day today;
    std::size_t sent;
  };
  // Day by day up to the date and past it; each day checked twice, as after a restart.
  for (const auto& [day, sent] : std::vector<Day>{{2025y / March / 1, 0},
                                                  {2025y / March / 3, 1},
                                                  {2025y / March / 4, 0},
                                                  {2025y / March / 9, 0},
                                                  {2025y / March / 10, 1},
                                                  {2025y / March / 11, 0}}) {
    today = day;
    EXPECT_EQ(check(), sent) << base::date_text(day);
    // The second check uses a new object, so a 0 here proves that the first one wrote its notice
    // to the file.
    EXPECT_EQ(check(), 0u) << base::date_text(day);
  }
  // The early notice gives the date and the days left; the one on the day needs neither.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Blíží se termín: termín STK|stk.pdf (Auto a servis): 10. 3. 2025, za 7 "
                       "dní. Blíží se termín STK: 2025-03-10.",
                       "Dnes je termín: termín STK|stk.pdf (Auto a servis): Blíží se termín STK: "
                       "2025-03-10."}));
  // What lies in the past is forgotten; the later deadline's first notice stays remembered.
  today = 2025y / March / 14;
  // Six days before 20 March: the first notice is sent although no check ran on the seventh day
  // before.
  EXPECT_EQ(check(), 1u);
  const auto record = base::json_io::parse(test_support::read_text(sent_file));
  // Both notices for 10 March are gone, so the record does not grow without end. The comparison is
  // exact, names and order included, because later starts read this file.
  EXPECT_EQ(base::json_io::write(record),
            R"({"sent":[{"id":"pozde","field":"stk_date","date":"2025-03-20","notice":"soon",)"
            R"("sent_on":"2025-03-14"}]})");
}

TEST_F(RemindersTest, ANotificationNotShownIsTriedAgainAndANewDateIsANewDeadline) {
  today = 2025y / March / 5;
  refuse = true;
  // A refused message counts as not sent and must not be recorded, or the next check would pass
  // over it.
  EXPECT_EQ(check(), 0u);
  refuse = false;
  EXPECT_EQ(check(), 1u);
  // A corrected date: the same field of the same document is due again.
  deadlines[0].date = year_month_day{2025y / March / 8};
  // 8 March is three days away. Document and field are unchanged, so the date must be part of what
  // identifies a notice.
  EXPECT_EQ(check(), 1u);
  EXPECT_EQ(check(), 0u);
  // A first start on the day itself gives only the day's notice.
  deadlines = {deadline("dnes", 2025y / March / 5)};
  // The day itself also lies within the seven days, but one notice is expected, not two.
  EXPECT_EQ(check(), 1u);
  EXPECT_TRUE(shown.back().starts_with("Dnes je termín: ")) << shown.back();
  // A damaged record: the notices may come once more, and the record is mended.
  test_support::write_text(sent_file, "{\"sent\": [");
  // The file breaks off in the middle and is taken as empty, so the notice is sent again. The 0
  // after it shows that a readable record was written in its place.
  EXPECT_EQ(check(), 1u);
  EXPECT_EQ(check(), 0u);
  // A listing that fails sends nothing and keeps the record.
  const std::string before = test_support::read_text(sent_file);
  DeadlineReminders failing({[]() -> std::vector<Deadline> { throw std::runtime_error("disk"); },
                             [](const std::string&, const std::string&) { return true; },
                             [this] { return today; }, sent_file});
  // The exception must not leave check(): the result is 0 as on a day without notices.
  EXPECT_EQ(failing.check(), 0u);
  EXPECT_EQ(test_support::read_text(sent_file), before);
}

TEST_F(RemindersTest, ServiceChecksAtStartAndAfterEveryCycle) {
  boost::asio::thread_pool pool(2);
  // Atomic, since other threads change or read these two while the test does the same.
  std::atomic<int> checks{0};
  std::atomic<std::uint64_t> cycle{0};
  auto reminders = std::make_shared<DeadlineReminders>(
      DeadlineReminders::Parts{[&checks] {
                                 ++checks;
                                 return std::vector<Deadline>{};
                               },
                               [](const std::string&, const std::string&) { return true; },
                               [this] { return today; }, sent_file});
  ReminderService service(
      reminders, pool.get_executor(), [&cycle] { return cycle.load(); }, milliseconds(5));
  // The first check comes without any change of the cycle number, which is still 0.
  service.start();
  ASSERT_TRUE(test_support::eventually([&] { return checks == 1; }));
  // The number rises only after the check for the previous one was seen, so no two cycles can
  // merge into one. That makes 1 + 3 = 4 checks at the end.
  for (int n = 1; n <= 3; ++n) {
    cycle = static_cast<std::uint64_t>(n);
    ASSERT_TRUE(test_support::eventually([&] { return checks == 1 + n; })) << n;
  }
  // Stopping twice is allowed. It has to come before the local variables go, since the parts refer
  // to them.
  service.stop();
  service.stop();
  // Its thread is gone: a later cycle starts no check.
  cycle = 9;
  EXPECT_EQ(checks, 4);
}

// ---------------------------------------------------------------------------------------------
// A real notification server: org.freedesktop.Notifications on the test's private session bus
// (the shell tests run inside dbus-run-session), answering as a desktop's daemon does.

constexpr const char* NOTIFICATIONS_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Runs on a thread of its own with its own GLib main context, so it can answer while the test
// thread waits inside a synchronous call. received_ is shared between the two and guarded by the
// mutex; state_ tells the constructor how the start went.
class NotificationServer {
 public:
  NotificationServer() {
    // Started in the body and not in the initializer list, because the thread uses members that
    // are declared after thread_.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Returns when the object is registered and the name was asked for, or when that failed. If
    // the thread was quicker, the condition already holds and there is no wait. context_ and loop_
    // are set by then, as the destructor needs.
    ready_.wait(lock, [this] { return state_ != 0; });
  }
  ~NotificationServer() {
    // The request to quit is queued in the server's context and carried out by its loop. Called
    // directly, it could come before the loop runs and be lost, and join() would wait forever.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  bool owned() const { return state_ == 1; }
  // "app|summary|body" of each notification received.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    // A C callback has no `this`; the pointer handed over at registration comes back as the last
    // argument.
    auto* self = static_cast<NotificationServer*>(self_ptr);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // "&s" lends the texts from `parameters`, so they need no freeing but must be copied before
      // the call is answered. The three null pointers skip the actions, the hints and the timeout.
      g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                    nullptr, nullptr, nullptr);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mutex_);
        // Stored before the reply goes out, so a sender that has its answer can rely on received()
        // holding the message. The id is the new count: 1 for the first, and never the 0 that the
        // protocol rules out.
        self->received_.push_back(std::string(app) + "|" + summary + "|" + body);
        id = static_cast<guint32>(self->received_.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(^as)", const_cast<gchar**>(caps)));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "test", "zk", "1", "1.2"));
    } else {
      // Reached by CloseNotification, whose reply carries no values.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void run() {
    context_ = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default at registration, so
    // this has to come before it.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // Assumes failure; only owning the name changes it to 1. Every earlier step that goes wrong
    // thus ends in 2 and still wakes the constructor.
    int state = 2;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A connection of its own rather than the one shared within the process, so closing it at the
    // end disturbs nobody else.
    GDBusConnection* connection =
        address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error)
            : nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(NOTIFICATIONS_XML, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever finds the name also finds
    // something that answers.
    if (connection && g_dbus_connection_register_object(
                          connection, "/org/freedesktop/Notifications", info->interfaces[0],
                          &vtable, this, nullptr, nullptr) != 0) {
      // Flag 4 tells the bus not to queue the request: if the name is taken, the answer comes at
      // once and is not 1.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      // Stays 0 if the call fails, which counts as not owning the name.
      guint32 result = 0;
      if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
      }
      if (result == 1) state = 1;  // the primary owner
    }
    if (error) g_error_free(error);
    g_free(address);
    {
      // Although state_ is atomic, it is set under the lock. Otherwise the change and the
      // notification could fall between the constructor's test and its sleep, and it would not
      // wake.
      std::lock_guard lock(mutex_);
      state_ = state;
    }
    ready_.notify_all();
    // Runs after a failed start too, so that the destructor finds a loop to end.
    g_main_loop_run(loop_);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::atomic<int> state_{0};  // 1: owns the name, 2: could not
  std::vector<std::string> received_;
};

TEST_F(RemindersTest, RemindersReachARealNotificationServer) {
  NotificationServer server;
  ASSERT_TRUE(server.owned()) << "no private session bus (run under dbus-run-session)";
  // The day of "stk" itself; "pozde" is still ten days off, so exactly one notice is due.
  today = 2025y / March / 10;
  DeadlineReminders reminders({[this] { return deadlines; },
                               [](const std::string& title, const std::string& message) {
                                 return platform::send_notification("Orlenza", title, message);
                               },
                               [this] { return today; }, sent_file});
  EXPECT_EQ(reminders.check(), 1u);
  EXPECT_EQ(reminders.check(), 0u);
  // The second check added nothing here either, and the program name, title and text arrived in
  // their own fields.
  EXPECT_EQ(server.received(),
            std::vector<std::string>{"Orlenza|Dnes je termín: termín STK|stk.pdf (Auto a servis): "
                                     "Blíží se termín STK: 2025-03-10."});
}

}  // namespace
}  // namespace orlenza
