// The screen the window's page last showed, as the page itself reports it: a window shown again
// after hiding comes back to it where the host cannot read its page's address (Edge's window on
// Windows). The system endpoint writes it, the launcher's return address reads it.
#pragma once

#include <mutex>
#include <string>

namespace orlenza {

class WindowScreen {
 public:
  // The page's address fragment (after "#"), as the page gave it.
  void set(std::string fragment);
  std::string get() const;

 private:
  mutable std::mutex mutex_;
  std::string fragment_;
};

// The process's one.
WindowScreen& window_screen();

}  // namespace orlenza
