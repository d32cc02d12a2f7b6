// The desktop program's run: the diagnostic mode, one instance per agent
// home, and the run itself — the local server with the engine, the heartbeat, the tray with
// its watcher, the deadline reminders and the main window — with its start-up and shutdown
// order. main() calls run_app for
// `orlenza` without a command.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "desktop_agent/studio_api/server.hpp"
#include "orlenza/tray.hpp"
#include "platform/single_instance.hpp"
#include "platform/window.hpp"

namespace orlenza {

inline constexpr std::string_view WINDOW_TITLE = "Orlenza — Tento počítač";
inline constexpr std::string_view WINDOW_BACKGROUND = "#0b1120";

// The folder of the web user interface: an installed program's own copy, else "ui" beside the
// program's sources.
std::filesystem::path get_ui_dir();

// How the program itself runs (`orlenza` without a command; orlenza/cli.hpp reads it).
struct RunOptions {
  bool check_formats = false;
  bool no_window = false;
};

// The start URL with the studio token, for `orlenza url`: "orlenza.url" in the agent home,
// mode 0600, written by the running instance at start and removed at exit. Only meaningful
// while platform::instance_running() says so (a killed instance leaves it behind).
std::filesystem::path start_url_path(const std::filesystem::path& agent_home);

// The folder of the two diagnostic samples "test_doklad.heic" and "test_faktura.pdf":
// "Dokumenty/Paragony" in the user's home folder.
std::filesystem::path check_formats_sample_dir();
// The diagnostic mode: what the two formats can do, on `out`. An imaging error of a sample
// escapes to the caller. Returns the exit code (0).
int check_formats(std::ostream& out, const std::filesystem::path& sample_dir);

// A service that runs beside the engine from start-up to shutdown (the status heartbeat).
// stop() must be harmless when repeated or before start().
class BackgroundService {
 public:
  virtual ~BackgroundService() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// What the launcher is made of; defaults are the real parts.
struct LauncherParts {
  // Steps 3-4: the local server with the engine and the user interface.
  std::function<desktop_agent::studio_api::StudioHandle()> start_server;
  // Step 5: made for the server's runner; null: the run has no heartbeat.
  std::function<std::unique_ptr<BackgroundService>(std::shared_ptr<desktop_agent::EngineRunner>)>
      make_heartbeat;
  // Made for the server's runner with the program's notifier (true: shown), once the tray is up
  // (at start without a window); null: the run sends no deadline reminders.
  using Notifier = std::function<bool(const std::string& title, const std::string& message)>;
  std::function<std::unique_ptr<BackgroundService>(std::shared_ptr<desktop_agent::EngineRunner>,
                                                   Notifier)>
      make_reminders;
  std::function<std::unique_ptr<platform::Window>(const platform::WindowOptions&)> make_window;
  TrayIconFactory make_tray_icon;
  // Hands an existing documents root to the file manager; called on the worker pool, and must
  // not hold it long.
  std::function<void(const std::filesystem::path&)> open_folder;
  std::chrono::milliseconds watcher_interval = std::chrono::seconds(2);
};

// One run of the program. run_windowed() and run_headless() own the calling thread until the
// program quits; quit(), show_window() and the tray callbacks may be called from any thread.
class Launcher {
 public:
  explicit Launcher(LauncherParts parts = {});
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Start-up, the window loop and shutdown, on the user-interface thread (after
  // platform::open_display()). `instance`, when given, hears the show signal of later starts
  // once the window exists.
  void run_windowed(platform::InstanceLock* instance = nullptr);
  // The same without window and tray, until quit().
  void run_headless(platform::InstanceLock* instance = nullptr);

  // The tray's quit sequence: quitting set, heartbeat, tray, window, server stopped. Repeatable.
  void quit();
  // Leaves the minimised state and shows the window, when there is one.
  void show_window();
  // Starts an engine cycle now (a command changed the settings); nothing once quitting.
  void wake_engine();
  // The window's closing handler: hides instead of closing until the program quits; the first
  // hide of the run shows a notification.
  bool on_closing();

  TrayCallbacks tray_callbacks();
  bool is_quitting() const { return is_quitting_; }
  // Set once start-up reached the window loop (or the wait of the headless run).
  bool running() const { return running_; }
  const desktop_agent::studio_api::StudioHandle* handle() const { return handle_.get(); }
  std::string target_url() const;
  // The target URL that also brings the page back to `fragment`, its own address fragment when
  // the window was hidden (the screen the user was on), passed as the parameter "screen"; when
  // empty, the screen the page last reported (orlenza/window_screen.hpp).
  std::string return_url(std::string_view fragment) const;

 private:
  void start_common(platform::InstanceLock* instance);
  void start_reminders();
  bool notify_desktop(const std::string& title, const std::string& message);
  void shutdown();
  void stop_services();

  LauncherParts parts_;
  struct FolderOpening;
  std::shared_ptr<FolderOpening> folder_opening_;
  std::unique_ptr<desktop_agent::studio_api::StudioHandle> handle_;
  std::unique_ptr<BackgroundService> heartbeat_;
  std::unique_ptr<BackgroundService> reminders_;
  std::unique_ptr<StudioTray> tray_;
  std::unique_ptr<StatusWatcher> watcher_;
  std::mutex window_mutex_;
  std::unique_ptr<platform::Window> window_;
  std::atomic<bool> is_quitting_{false};
  std::atomic<bool> first_hide_notified_{false};
  std::atomic<bool> running_{false};
  bool ended_ = false;
  std::optional<std::filesystem::path> start_url_file_;
  // Serialises start-up and the two stop sequences (the tray's or a signal's, and the final
  // block), so that a quit during start-up waits for the parts it has to stop.
  std::mutex stop_mutex_;
  std::mutex quit_mutex_;
  std::condition_variable quit_signal_;
};

// The whole program: log redirection is main's; this is everything after it. Returns the exit
// code; errors of start-up or of the window loop escape to main.
int run_app(const RunOptions& options);

}  // namespace orlenza
