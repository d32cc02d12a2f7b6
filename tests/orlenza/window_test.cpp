// The real window (GTK + WebKitGTK) and the real tray icon on the private X server: the page of
// the web user interface with its token, the closing handler, and second starts that show it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "orlenza/launcher.hpp"
#include "orlenza/window_screen.hpp"
#include "platform/linux/desktop/gtk_window.hpp"
#include "platform/ui_thread.hpp"
#include "tests/orlenza/fake_shell_parts.hpp"
#include "tests/orlenza/shell_test_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace orlenza {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

// Runs `fn` on the GTK thread and waits for its result.
template <typename F>
auto on_ui(F fn) -> decltype(fn()) {
  std::promise<decltype(fn())> result;
  auto future = result.get_future();
  platform::on_ui_thread([&] {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      result.set_value();
    } else {
      result.set_value(fn());
    }
  });
  return future.get();
}

// Statuses of the page's requests to /api/status, in the order their answers arrived.
struct StatusRecord {
  std::mutex mutex;
  std::vector<unsigned> statuses;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point started_wall = std::chrono::system_clock::now();
  std::optional<std::chrono::steady_clock::time_point> window_made, loaded;
};

// The page's first contentful paint as milliseconds since the epoch (NaN when unknown).
double first_paint_epoch_ms(WebKitWebView* view) {
  std::promise<double> result;
  webkit_web_view_evaluate_javascript(
      view,
      "performance.timeOrigin + (performance.getEntriesByName('first-contentful-paint')[0]"
      " || {startTime: NaN}).startTime",
      -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* promise = static_cast<std::promise<double>*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        promise->set_value(value ? jsc_value_to_double(value) : std::nan(""));
        if (value) g_object_unref(value);
      },
      &result);
  auto future = result.get_future();
  // Called on the GTK thread: its loop has to turn for the answer to arrive.
  while (future.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
  return future.get();
}

void on_resource_finished(WebKitWebResource* resource, gpointer data) {
  auto* record = static_cast<StatusRecord*>(data);
  std::string uri = webkit_web_resource_get_uri(resource);
  if (uri.find("/api/status") == std::string::npos) return;
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  std::lock_guard lock(record->mutex);
  record->statuses.push_back(response ? webkit_uri_response_get_status_code(response) : 0);
}

void on_resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                         gpointer data) {
  g_signal_connect(resource, "finished", G_CALLBACK(on_resource_finished), data);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<StatusRecord*>(data);
  std::lock_guard lock(record->mutex);
  if (event == WEBKIT_LOAD_FINISHED && !record->loaded)
    record->loaded = std::chrono::steady_clock::now();
}

struct WindowFixture : ::testing::Test {
  test_support::TempAgentHome home;
  test_support::ShellServer server;
  std::shared_ptr<test_support::CallLog> log = std::make_shared<test_support::CallLog>();
  StatusRecord record;
  platform::Window* window = nullptr;
  std::unique_ptr<Launcher> launcher;

  void SetUp() override { ASSERT_TRUE(platform::open_display()) << "no X display for the test"; }

  LauncherParts parts(bool real_tray) {
    LauncherParts p;
    p.start_server = server.starter(false, true);
    p.make_window = [this](const platform::WindowOptions& o) {
      auto made = platform::make_window(o);
      window = made.get();
      record.window_made = std::chrono::steady_clock::now();
      WebKitWebView* view = platform::gtk_web_view(*made);
      g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_started), &record);
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &record);
      return made;
    };
    if (!real_tray)
      p.make_tray_icon = [this](const std::string&) {
        return std::make_unique<test_support::FakeTrayIcon>(log);
      };
    return p;
  }

  // The scenario runs on a thread of its own while this thread runs the window loop.
  void run(bool real_tray, platform::InstanceLock* instance,
           const std::function<void()>& scenario) {
    launcher = std::make_unique<Launcher>(parts(real_tray));
    std::thread driver([&] {
      EXPECT_TRUE(eventually([&] { return launcher->running(); }));
      if (launcher->running()) scenario();
      launcher->quit();
    });
    launcher->run_windowed(instance);
    driver.join();
  }

  bool visible() {
    return on_ui([&] {
      GtkWidget* w = platform::gtk_toplevel(*window);
      return w != nullptr && gtk_widget_get_visible(w);
    });
  }
  void close_window() {
    on_ui([&] { gtk_window_close(GTK_WINDOW(platform::gtk_toplevel(*window))); });
  }
  bool first_status_answered() {
    std::lock_guard lock(record.mutex);
    return !record.statuses.empty();
  }
};

TEST_F(WindowFixture, ShowsThePageWhoseFirstStatusRequestIsAuthorised) {
  run(false, nullptr, [&] {
    ASSERT_TRUE(eventually([&] { return first_status_answered(); }));
    {
      std::lock_guard lock(record.mutex);
      EXPECT_EQ(record.statuses.front(), 200u);
    }
    auto [title, uri, width, height] = on_ui([&] {
      GtkWidget* w = platform::gtk_toplevel(*window);
      int wd = 0, ht = 0;
      gtk_window_get_size(GTK_WINDOW(w), &wd, &ht);
      return std::make_tuple(std::string(gtk_window_get_title(GTK_WINDOW(w))),
                             std::string(webkit_web_view_get_uri(platform::gtk_web_view(*window))),
                             wd, ht);
    });
    EXPECT_EQ(title, "Orlenza — Tento počítač");
    // The window loads the target URL; the page then drops the token from its address.
    EXPECT_EQ(launcher->target_url().substr(0, launcher->target_url().find('#')), uri);
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(1080, 740));

    // The picture of the window for a person to look at, beside the test's build files; taken
    // once the page's second status round has begun, so the first one has been shown.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(record.mutex);
      return record.statuses.size() >= 2;
    }));
    if (const char* dir = std::getenv("ZENTADOK_SCREENSHOT_DIR")) {
      const std::string png = std::string(dir) + "/orlenza-window-1080x740.png";
      bool saved = on_ui([&] {
        GdkWindow* gw = gtk_widget_get_window(platform::gtk_toplevel(*window));
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                     gdk_window_get_height(gw));
        if (!shot) return false;
        bool ok = gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
        return ok;
      });
      EXPECT_TRUE(saved) << png;
    }
    // Figures for the notes, not a check: start of the launcher to the page's load and to its
    // first contentful paint.
    const double paint =
        on_ui([&] { return first_paint_epoch_ms(platform::gtk_web_view(*window)); });
    std::lock_guard lock(record.mutex);
    const double start_ms =
        std::chrono::duration<double, std::milli>(record.started_wall.time_since_epoch()).count();
    auto ms = [&](auto t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - record.started).count();
    };
    if (record.loaded && record.window_made)
      std::cout << "[measure] test start to window made: " << ms(*record.window_made)
                << " ms, to page loaded: " << ms(*record.loaded)
                << " ms, to first contentful paint: " << static_cast<long>(paint - start_ms)
                << " ms\n";
  });
}

TEST_F(WindowFixture, PagesOpenedInANewWindowGoToTheBrowser) {
  // A stand-in for xdg-open on the PATH records what it was asked to open.
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  const fs::path record_file = home.root() / "opened.txt";
  test_support::write_text(bin / "xdg-open",
                           "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_file.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  test_support::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  run(false, nullptr, [&] {
    ASSERT_TRUE(eventually([&] { return first_status_answered(); }));
    on_ui([&] {
      webkit_web_view_evaluate_javascript(
          platform::gtk_web_view(*window),
          "window.open('https://zentadok.cz/napoveda?a=1&b=2', '_blank');"
          "window.open('file:///etc/passwd', '_blank');"
          "window.open('https://zentadok.cz/kontakt', '_blank');",
          -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    // The file address lies between two web addresses: once both of these have arrived, it
    // has been decided on as well. Each is handed over on a thread of its own, in any order.
    auto lines = [&] {
      std::vector<std::string> out;
      if (!fs::exists(record_file)) return out;
      std::istringstream text(test_support::read_text(record_file));
      for (std::string line; std::getline(text, line);) out.push_back(line);
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_TRUE(eventually([&] { return lines().size() >= 2; }));
    EXPECT_EQ(lines(), (std::vector<std::string>{"https://zentadok.cz/kontakt",
                                                 "https://zentadok.cz/napoveda?a=1&b=2"}));
    // No second window appeared in this process.
    EXPECT_EQ(on_ui([] {
                GList* all = gtk_window_list_toplevels();
                int n = 0;
                for (GList* l = all; l; l = l->next)
                  if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
                g_list_free(all);
                return n;
              }),
              1);
  });
}

TEST_F(WindowFixture, ClosingHidesTheWindowKeepsRunningAndNotifiesOnce) {
  run(false, nullptr, [&] {
    ASSERT_TRUE(eventually([&] { return visible(); }));
    for (int i = 0; i < 3; ++i) {
      close_window();
      EXPECT_TRUE(eventually([&] { return !visible(); })) << i;
      EXPECT_NE(platform::gtk_toplevel(*window), nullptr);
      launcher->show_window();
      EXPECT_TRUE(eventually([&] { return visible(); })) << i;
    }
    EXPECT_FALSE(launcher->is_quitting());
    EXPECT_EQ(log->count("notify:Orlenza běží dál|Aplikace zůstává aktivní v systémové liště."),
              1u);
  });
}

TEST_F(WindowFixture, SecondStartShowsTheHiddenWindowAndExitsZeroTwiceInARow) {
  fs::create_directories(home.home());
  auto claim = platform::claim_single_instance(home.home(), false);
  ASSERT_EQ(claim.claim, platform::InstanceClaim::first);
  run(true, claim.lock.get(), [&] {
    ASSERT_TRUE(eventually([&] { return visible(); }));
    for (int round = 0; round < 2; ++round) {
      close_window();
      ASSERT_TRUE(eventually([&] { return !visible(); })) << round;
      test_support::ChildProcess second(ORLENZA_EXE, {});
      EXPECT_EQ(second.wait(), 0) << second.output();
      EXPECT_EQ(second.output(), "[Orlenza] Orlenza už běží, zobrazuji její okno.\n");
      EXPECT_TRUE(eventually([&] { return visible(); })) << round;
    }
  });
}

// The page's answer to `script` as text ("" when it gave none). On the GTK thread.
std::string page_text(WebKitWebView* view, const char* script) {
  std::promise<std::string> result;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* promise = static_cast<std::promise<std::string>*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        std::string text;
        if (value && jsc_value_is_string(value)) {
          char* raw = jsc_value_to_string(value);
          text = raw;
          g_free(raw);
        }
        if (value) g_object_unref(value);
        promise->set_value(text);
      },
      &result);
  auto future = result.get_future();
  while (future.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
  return future.get();
}

// This process's children that are WebKit's helper processes (web, network).
int web_helper_processes() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // gone meanwhile, or no process
    // "pid (comm) state ppid ...": the name may hold spaces, so parse from its closing bracket.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && stat.find("WebKit") != std::string::npos) ++count;
  }
  return count;
}

TEST_F(WindowFixture, HidingReleasesTheWebViewAndShowingBringsBackTheScreen) {
  run(false, nullptr, [&] {
    auto text = [&](const char* script) {
      return on_ui([&]() -> std::string {
        WebKitWebView* view = platform::gtk_web_view(*window);
        return view ? page_text(view, script) : std::string();
      });
    };
    auto ready_on = [&](const std::string& title) {
      return text(
                 "document.documentElement.dataset.ready === '1' ?"
                 " document.getElementById('screen-title').textContent : ''") == title;
    };
    ASSERT_TRUE(test_support::eventually([&] { return ready_on("Přehled"); }));
    EXPECT_GT(web_helper_processes(), 0);
    text("location.hash = '#/doklady'; ''");
    ASSERT_TRUE(test_support::eventually([&] { return ready_on("Doklady"); }));
    // The page reports its screen, so a host that cannot read the page's address (Windows)
    // brings it back to the same place.
    EXPECT_TRUE(test_support::eventually([&] { return window_screen().get() == "/doklady"; }));
    EXPECT_EQ(launcher->return_url(""), launcher->return_url("/doklady"));

    for (int round = 0; round < 2; ++round) {
      close_window();
      EXPECT_TRUE(test_support::eventually([&] { return !visible(); })) << round;
      EXPECT_EQ(on_ui([&] { return platform::gtk_web_view(*window); }), nullptr) << round;
      EXPECT_TRUE(test_support::eventually([&] { return web_helper_processes() == 0; })) << round;

      launcher->show_window();
      EXPECT_TRUE(test_support::eventually([&] { return visible(); })) << round;
      // A new page with a working token, on the screen the user left, the token out of sight.
      EXPECT_TRUE(test_support::eventually([&] { return ready_on("Doklady"); })) << round;
      EXPECT_EQ(text("location.hash"), "#/doklady") << round;
    }
    EXPECT_FALSE(launcher->is_quitting());
  });
}

}  // namespace
}  // namespace orlenza
