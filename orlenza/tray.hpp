// The tray icon of the desktop program: its picture drawn at run time, the engine state's colour
// and text, the menu of the five commands, and the status watcher that recolours it every 2 s.
// The launcher supplies the callbacks, starts the tray and the watcher, and stops both.
//
// Threads on Linux: GTK is single-threaded, so the icon's own message loop is the GTK main loop
// of the main thread (no "studio-tray" thread). The menu callbacks run there; the watcher
// ("tray-watcher") and any other thread reach the icon through platform::on_ui_thread, which
// the platform tray layer does for every call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlenza/tray_icon.hpp"
#include "platform/threads.hpp"
#include "platform/tray.hpp"

namespace orlenza {

inline constexpr std::string_view TRAY_NAME = "Orlenza";
inline constexpr std::string_view TRAY_TOOLTIP = "Orlenza — Tento počítač";

// Engine public state → (colour key, Czech text).
std::pair<std::string, std::string> map_state_to_tray(std::string_view public_state);

struct TrayCallbacks {
  std::function<void()> on_open_window;
  std::function<void()> on_run_now;
  std::function<void()> on_toggle_pause;
  std::function<void()> on_open_folder;
  std::function<void()> on_quit;
};

// The seven menu entries in order (separators have no label); the first is the default.
std::vector<platform::TrayMenuItem> tray_menu(const TrayCallbacks& callbacks);

using TrayIconFactory = std::function<std::unique_ptr<platform::TrayIcon>(const std::string&)>;

// The icon manager. created → started → stopped; no restart. Every method may be called from
// any thread; stop() and notify() before start() do nothing, stop() is harmless when repeated.
class StudioTray {
 public:
  explicit StudioTray(TrayCallbacks callbacks, TrayIconFactory make_icon = nullptr);
  ~StudioTray();
  StudioTray(const StudioTray&) = delete;
  StudioTray& operator=(const StudioTray&) = delete;

  void start();
  // A non-empty tooltip becomes "Orlenza — {tooltip}"; otherwise the tooltip stays.
  void set_state(const std::string& state, const std::optional<std::string>& tooltip = {});
  void notify(const std::string& title, const std::string& message);
  void stop();

  std::string current_state() const;

 private:
  TrayCallbacks callbacks_;
  TrayIconFactory make_icon_;
  mutable std::mutex mutex_;
  std::string current_state_ = "green";
  std::unique_ptr<platform::TrayIcon> icon_;
  bool stopped_ = false;
};

// The thread "tray-watcher": every `interval` it copies the engine's public state to the tray
// until `quitting` is set; errors of a pass are swallowed. stop() wakes and joins it. The
// colour is always the state's; `read_tooltip`, when given and it has words (a pass's
// progress, a problem), says them instead of the state's own text.
class StatusWatcher {
 public:
  StatusWatcher(std::function<std::string()> read_public_state, StudioTray& tray,
                const std::atomic<bool>& quitting,
                std::chrono::milliseconds interval = std::chrono::seconds(2),
                std::function<std::optional<std::string>()> read_tooltip = nullptr);
  ~StatusWatcher();
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  void start() { thread_.start(); }
  void stop() { thread_.stop(); }

 private:
  bool tick();

  std::function<std::string()> read_public_state_;
  std::function<std::optional<std::string>()> read_tooltip_;
  StudioTray& tray_;
  const std::atomic<bool>& quitting_;
  platform::RepeatingThread thread_;  // last: it stops before the rest goes
};

}  // namespace orlenza
