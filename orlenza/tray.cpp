/*
 * Shows the engine's state as a coloured tray icon with a command menu. On each tick the watcher
 * reads the public state, maps it to a colour key and text, and passes both to the tray, which
 * redraws the icon. One mutex guards the icon and the last colour key, since the watcher and other
 * threads share them.
 */
#include "orlenza/tray.hpp"

#include "desktop_agent/engine_look.hpp"
#include "platform/threads.hpp"

namespace orlenza {

std::pair<std::string, std::string> map_state_to_tray(std::string_view public_state) {
  const auto look = desktop_agent::engine_look(public_state);
  return {std::string(look.colour), std::string(look.text)};
}

std::vector<platform::TrayMenuItem> tray_menu(const TrayCallbacks& c) {
  return {
      {"Otevřít Orlenza", c.on_open_window, true},
      {},
      {"Spustit teď", c.on_run_now},
      {"Pozastavit / Pokračovat", c.on_toggle_pause},
      {"Otevřít složku s doklady", c.on_open_folder},
      {},
      {"Ukončit", c.on_quit},
  };
}

StudioTray::StudioTray(TrayCallbacks callbacks, TrayIconFactory make_icon)
    : callbacks_(std::move(callbacks)),
      make_icon_(make_icon ? std::move(make_icon) : TrayIconFactory(platform::make_tray_icon)) {}

StudioTray::~StudioTray() { stop(); }

void StudioTray::start() {
  std::lock_guard lock(mutex_);
  // An earlier stop() blocks a start only if it removed an icon; after a factory that returned
  // null, start() may be tried again.
  if (icon_ || stopped_) return;
  icon_ = make_icon_(std::string(TRAY_NAME));
  if (!icon_) return;
  icon_->show(create_tray_icon_image(current_state_), std::string(TRAY_TOOLTIP),
              tray_menu(callbacks_));
}

void StudioTray::set_state(const std::string& state, const std::optional<std::string>& tooltip) {
  // Drawn before locking, because sampling every pixel is slow and needs no shared state.
  auto image = create_tray_icon_image(state);
  std::lock_guard lock(mutex_);
  // Kept even without an icon, so start() draws the latest colour; a tooltip given that early is
  // dropped.
  current_state_ = state;
  if (!icon_) return;
  icon_->set_image(image);
  if (tooltip && !tooltip->empty()) icon_->set_tooltip("Orlenza — " + *tooltip);
}

void StudioTray::notify(const std::string& title, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (icon_) icon_->notify(title, message);
}

void StudioTray::stop() {
  std::unique_ptr<platform::TrayIcon> icon;
  {
    std::lock_guard lock(mutex_);
    if (icon_) stopped_ = true;
    icon = std::move(icon_);
  }
  // Removed outside the lock, so other callers don't wait for it and simply find no icon.
  if (icon) icon->remove();
}

std::string StudioTray::current_state() const {
  std::lock_guard lock(mutex_);
  return current_state_;
}

StatusWatcher::StatusWatcher(std::function<std::string()> read_public_state, StudioTray& tray,
                             const std::atomic<bool>& quitting, std::chrono::milliseconds interval,
                             std::function<std::optional<std::string>()> read_tooltip)
    : read_public_state_(std::move(read_public_state)),
      read_tooltip_(std::move(read_tooltip)),
      tray_(tray),
      quitting_(quitting),
      thread_("tray-watcher", interval, [this] { return tick(); }) {}

StatusWatcher::~StatusWatcher() { stop(); }

bool StatusWatcher::tick() {
  if (quitting_) return false;
  try {
    auto [key, text] = map_state_to_tray(read_public_state_());
    // Null or empty words leave the state's own text in place.
    if (read_tooltip_)
      if (auto words = read_tooltip_(); words && !words->empty()) text = std::move(*words);
    tray_.set_state(key, text);
  } catch (...) {
    // The icon keeps its last picture until a later pass succeeds.
  }
  // Checked again, as quitting may have been set during the reads.
  return !quitting_;
}

}  // namespace orlenza
