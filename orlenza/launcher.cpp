#include "orlenza/launcher.hpp"

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/deadlines.hpp"
#include "desktop_agent/engine_health.hpp"
#include "desktop_agent/imaging.hpp"
#include "orlenza/deadline_reminders.hpp"
#include "orlenza/heartbeat.hpp"
#include "orlenza/leftovers.hpp"
#include "orlenza/server.hpp"
#include "orlenza/window_screen.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "platform/ui_thread.hpp"

namespace orlenza {
namespace fs = std::filesystem;
using desktop_agent::studio_api::StudioHandle;

std::filesystem::path get_ui_dir() { return desktop_agent::ui_dir(); }

fs::path start_url_path(const fs::path& agent_home) { return agent_home / "orlenza.url"; }

fs::path check_formats_sample_dir() {
  return desktop_agent::user_home() / "Dokumenty" / "Paragony";
}

int check_formats(std::ostream& out, const fs::path& sample_dir) {
  auto flag = [](bool b) { return b ? "True" : "False"; };
  // Each line is flushed, so that an error report that follows lands after it.
  out << "[CHECK] can_read(.heic) = " << flag(desktop_agent::can_read(".heic")) << std::endl;
  out << "[CHECK] can_read(.pdf) = " << flag(desktop_agent::can_read(".pdf")) << std::endl;
  std::error_code ec;
  if (auto heic = sample_dir / "test_doklad.heic"; fs::exists(heic, ec)) {
    auto p = desktop_agent::prepare_for_model(heic);
    out << "[CHECK] HEIC success: " << p.data.size() << " bytes, converted=" << flag(p.converted)
        << std::endl;
  }
  if (auto pdf = sample_dir / "test_faktura.pdf"; fs::exists(pdf, ec)) {
    auto p = desktop_agent::prepare_for_model(pdf);
    out << "[CHECK] PDF success: " << p.data.size()
        << " bytes, pages=" << (p.pages ? std::to_string(*p.pages) : std::string("None"))
        << ", converted=" << flag(p.converted) << std::endl;
  }
  return 0;
}

namespace {

// The status heartbeat as one of the launcher's background services.
class Heartbeat final : public BackgroundService {
 public:
  explicit Heartbeat(std::shared_ptr<desktop_agent::EngineRunner> runner)
      : service_(std::move(runner)) {}
  void start() override { service_.start(); }
  void stop() override { service_.stop(); }

 private:
  HeartbeatService service_;
};

// The deadline reminders as one of the launcher's background services: the deadlines of the
// runner's agents under the settings file's documents root (no secrets needed), checked on the
// runner's pool after every cycle.
class Reminders final : public BackgroundService {
 public:
  Reminders(const std::shared_ptr<desktop_agent::EngineRunner>& runner,
            LauncherParts::Notifier notify)
      : service_(reminders(runner, std::move(notify)), runner->workers(), [runner] {
          auto wait = runner->current_wait();
          return wait ? wait->number : std::uint64_t{0};
        }) {}
  void start() override { service_.start(); }
  void stop() override { service_.stop(); }

 private:
  static std::shared_ptr<DeadlineReminders> reminders(
      const std::shared_ptr<desktop_agent::EngineRunner>& runner, LauncherParts::Notifier notify) {
    // The sidecars as the engine's other readers last read them.
    auto deadlines = std::make_shared<const desktop_agent::Deadlines>(
        desktop_agent::Deadlines::Collaborators{runner->agents_loader(), runner->sidecars()});
    return std::make_shared<DeadlineReminders>(DeadlineReminders::Parts{
        [deadlines, settings = runner->settings()] {
          return deadlines->list(settings->read_file());
        },
        std::move(notify), [] { return platform::local_today(); }, reminders_path()});
  }

  ReminderService service_;
};

LauncherParts with_defaults(LauncherParts parts) {
  if (!parts.start_server)
    parts.start_server = [] {
      return start_studio_with_system({.static_dir = get_ui_dir(), .run_engine = true});
    };
  if (!parts.make_window) parts.make_window = platform::make_window;
  if (!parts.make_tray_icon) parts.make_tray_icon = platform::make_tray_icon;
  if (!parts.open_folder)
    parts.open_folder = [](const fs::path& folder) {
      // xdg-open may take seconds; the menu must not wait for it.
      std::thread([folder] {
        (void)platform::open_with_default_app(base::to_utf8(folder));
      }).detach();
    };
  return parts;
}

}  // namespace

// The tray's "open folder". The documents root comes from the settings file, read on the
// worker pool: on the user-interface thread a slow disk would freeze the tray and the window.
// Only the file is read, the credential store is not needed for a folder. Clicks that come
// while one opening is under way make one more round after it, so a hung read ties up one pool
// thread at most. Shared with the pool's work, which may outlive the launcher.
struct Launcher::FolderOpening {
  std::function<void(const fs::path&)> open;
  std::atomic<int> requests{0};

  void open_once() const {
    try {
      auto root = desktop_agent::read_config_file().base_path();
      std::error_code ec;
      if (fs::is_directory(root, ec)) open(root);
    } catch (const std::exception&) {
      // An unreadable settings file names no folder to open.
    }
  }

  static void request(const std::shared_ptr<FolderOpening>& self,
                      const boost::asio::any_io_executor& workers) {
    if (self->requests.fetch_add(1) != 0) return;
    auto rounds = [self] {
      for (int taken = self->requests.load();;) {
        self->open_once();
        const int left = self->requests.fetch_sub(taken) - taken;
        if (left == 0) return;
        taken = left;
      }
    };
    if (workers)
      boost::asio::post(workers, std::move(rounds));
    else
      std::thread(std::move(rounds)).detach();
  }
};

Launcher::Launcher(LauncherParts parts)
    : parts_(with_defaults(std::move(parts))), folder_opening_(std::make_shared<FolderOpening>()) {
  folder_opening_->open = parts_.open_folder;
}

Launcher::~Launcher() {
  if (watcher_) watcher_->stop();
}

std::string Launcher::target_url() const {
  return handle_ ? handle_->url + "/#token=" + handle_->token : std::string();
}

std::string Launcher::return_url(std::string_view fragment) const {
  // A host that cannot read its page's address has the screen the page last reported.
  const std::string reported = fragment.empty() ? window_screen().get() : std::string();
  if (fragment.empty()) fragment = reported;
  std::string url = target_url();
  if (url.empty() || fragment.empty()) return url;
  url += "&screen=";
  // Percent-encoded: whatever the page put in its fragment stays one parameter.
  constexpr char HEX[] = "0123456789ABCDEF";
  for (const unsigned char c : fragment) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += HEX[c >> 4];
      url += HEX[c & 15];
    }
  }
  return url;
}

void Launcher::start_common(platform::InstanceLock* instance) {
  // Before the engine's first write: what is older was left by an earlier instance.
  const auto started = fs::file_time_type::clock::now();
  // Steps 3-7: server, target URL, heartbeat, the address line, fresh flags.
  handle_ = std::make_unique<StudioHandle>(parts_.start_server());
  if (instance && instance->held()) {
    // No other instance can be writing now: the temporary files of a killed one go, on the
    // pool (a scan per folder), while the start goes on.
    if (const auto& workers = handle_->runner->workers())
      boost::asio::post(workers, [older_than = started - LEFTOVER_MIN_AGE] {
        const std::size_t removed =
            remove_temporary_leftovers(temporary_file_folders(), older_than);
        if (removed > 0)
          base::announce("Odstraněny dočasné soubory přerušených zápisů: " +
                         std::to_string(removed));
      });
    // Only the lock holder may write it: a second start must not replace the first one's URL.
    // A fresh file each time, never written through an existing one or a link; owner only.
    auto path = start_url_path(desktop_agent::agent_home());
    try {
      platform::replace_file(path, target_url() + "\n",
                             fs::perms::owner_read | fs::perms::owner_write);
      start_url_file_ = path;
    } catch (const std::exception& e) {
      // The message names the file, never its content.
      base::log(std::string("Adresu pro příkaz url nelze uložit: ") + e.what());
    }
  }
  if (parts_.make_heartbeat) {
    heartbeat_ = parts_.make_heartbeat(handle_->runner);
    if (heartbeat_) heartbeat_->start();
  }
  base::announce("Místní server spuštěn: " + handle_->url);
  first_hide_notified_ = false;
}

void Launcher::start_reminders() {
  if (!parts_.make_reminders || !handle_->runner->workers()) return;
  reminders_ = parts_.make_reminders(handle_->runner,
                                     [this](const std::string& title, const std::string& message) {
                                       return notify_desktop(title, message);
                                     });
  if (reminders_) reminders_->start();
}

bool Launcher::notify_desktop(const std::string& title, const std::string& message) {
#ifdef _WIN32
  // The tray icon's balloon, which tells nothing of its delivery.
  if (!tray_) return false;
  tray_->notify(title, message);
  return true;
#else
  return platform::send_notification(std::string(TRAY_NAME), title, message);
#endif
}

void Launcher::run_windowed(platform::InstanceLock* instance) {
  {
    std::lock_guard lock(stop_mutex_);
    if (is_quitting_) return;
    start_common(instance);
    base::announce("Otevírám nativní okno...");
    const char* dev = std::getenv("ORLENZA_DEV");
    auto window = parts_.make_window({
        .title = std::string(WINDOW_TITLE),
        .url = target_url(),
        .width = 1080,
        .height = 740,
        .min_width = 900,
        .min_height = 600,
        .background = std::string(WINDOW_BACKGROUND),
        .text_select = false,
        .dev_tools = dev != nullptr && std::string_view(dev) == "1",
        .return_url = [this](const std::string& fragment) { return return_url(fragment); },
    });
    window->set_closing_handler([this] { return on_closing(); });
    {
      std::lock_guard wl(window_mutex_);
      window_ = std::move(window);
    }
    // The web view's processes start while the tray comes up: the page is what the user waits
    // for, the icon only has to be there by the time the window could be closed.
    tray_ = std::make_unique<StudioTray>(tray_callbacks(), parts_.make_tray_icon);
    tray_->start();
    auto runner = handle_->runner;
    watcher_ = std::make_unique<StatusWatcher>(
        [runner] { return runner->public_state(); }, *tray_, is_quitting_, parts_.watcher_interval,
        [runner] { return desktop_agent::engine_tooltip(*runner); });
    watcher_->start();
    start_reminders();
    // A quit request from outside (an uninstaller, say) ends the program as the tray's quit
    // item does.
    if (instance)
      instance->listen([this] { show_window(); }, [this] { wake_engine(); }, [this] { quit(); });
    running_ = true;
  }
  try {
    window_->run();
  } catch (...) {
    shutdown();
    throw;
  }
  shutdown();
}

void Launcher::run_headless(platform::InstanceLock* instance) {
  {
    std::lock_guard lock(stop_mutex_);
    if (is_quitting_) return;
    start_common(instance);
    start_reminders();
    // Without a window the user opens the page. The start URL carries the studio token, so it
    // is shown on a terminal only, never written to a redirected output or a log.
    if (platform::stdout_is_terminal())
      std::cout << "Otevřete v prohlížeči: " << target_url() << std::endl;
    if (instance) instance->listen([] {}, [this] { wake_engine(); }, [this] { quit(); });
    running_ = true;
  }
  {
    std::unique_lock lock(quit_mutex_);
    quit_signal_.wait(lock, [this] { return is_quitting_.load(); });
  }
  shutdown();
}

void Launcher::stop_services() {
  if (heartbeat_) heartbeat_->stop();
  if (reminders_) reminders_->stop();
  if (tray_) tray_->stop();
  if (watcher_) watcher_->stop();
}

void Launcher::quit() {
  std::lock_guard lock(stop_mutex_);
  {
    std::lock_guard q(quit_mutex_);
    is_quitting_ = true;
  }
  quit_signal_.notify_all();
  stop_services();
  {
    std::lock_guard wl(window_mutex_);
    if (window_) window_->destroy();
  }
  if (handle_) handle_->stop();
}

void Launcher::shutdown() {
  std::lock_guard lock(stop_mutex_);
  is_quitting_ = true;
  stop_services();
  if (handle_) handle_->stop();
  if (start_url_file_) {
    std::error_code ec;
    fs::remove(*start_url_file_, ec);
    start_url_file_.reset();
  }
  if (!ended_) {
    ended_ = true;
    base::announce("Ukončeno.");
  }
}

void Launcher::wake_engine() {
  // A command changed the settings (`orlenza login`): the next cycle starts now.
  std::lock_guard lock(stop_mutex_);
  if (handle_ && !is_quitting_) handle_->runner->trigger();
}

void Launcher::show_window() {
  std::lock_guard wl(window_mutex_);
  if (!window_) return;
  window_->restore();
  window_->show();
}

bool Launcher::on_closing() {
  if (is_quitting_) return true;
  {
    std::lock_guard wl(window_mutex_);
    if (window_) window_->hide();
  }
  if (!first_hide_notified_.exchange(true) && tray_)
    tray_->notify("Orlenza běží dál", "Aplikace zůstává aktivní v systémové liště.");
  return false;
}

TrayCallbacks Launcher::tray_callbacks() {
  return {
      .on_open_window = [this] { show_window(); },
      .on_run_now =
          [this] {
            if (handle_) handle_->runner->trigger();
          },
      .on_toggle_pause =
          [this] {
            if (!handle_) return;
            auto& runner = *handle_->runner;
            if (runner.paused())
              runner.resume();
            else
              runner.pause();
          },
      .on_open_folder =
          [this] {
            FolderOpening::request(folder_opening_, handle_ ? handle_->runner->workers()
                                                            : boost::asio::any_io_executor());
          },
      .on_quit = [this] { quit(); },
  };
}

int run_app(const RunOptions& cmd) {
  if (cmd.check_formats) return check_formats(std::cout, check_formats_sample_dir());

  auto claim = platform::claim_single_instance(desktop_agent::agent_home(), !cmd.no_window);
  if (claim.claim == platform::InstanceClaim::other_running) {
    base::announce(cmd.no_window ? "Orlenza už pro tuto složku agenta běží."
                                 : "Orlenza už běží, zobrazuji její okno.");
    return 0;
  }

  bool windowed = !cmd.no_window;
  if (windowed && !platform::open_display()) {
    base::announce("Grafické prostředí není k dispozici, běžím bez okna.");
    windowed = false;
  }
  LauncherParts parts;
  parts.make_heartbeat = [](std::shared_ptr<desktop_agent::EngineRunner> runner) {
    return std::make_unique<Heartbeat>(std::move(runner));
  };
  parts.make_reminders = [](std::shared_ptr<desktop_agent::EngineRunner> runner,
                            LauncherParts::Notifier notify) {
    return std::make_unique<Reminders>(runner, std::move(notify));
  };
  Launcher launcher(std::move(parts));
  platform::QuitSignals signals([&launcher] { launcher.quit(); });
  if (windowed)
    launcher.run_windowed(claim.lock.get());
  else
    launcher.run_headless(claim.lock.get());
  return 0;
}

}  // namespace orlenza
