/*
 * One mutex guards one process-wide string: set replaces it whole, get returns a copy, so callers
 * never share its storage.
 */
#include "orlenza/window_screen.hpp"

#include <utility>

namespace orlenza {

void WindowScreen::set(std::string fragment) {
  std::lock_guard lock(mutex_);
  fragment_ = std::move(fragment);
}

std::string WindowScreen::get() const {
  std::lock_guard lock(mutex_);
  return fragment_;
}

WindowScreen& window_screen() {
  static WindowScreen screen;
  return screen;
}

}  // namespace orlenza
