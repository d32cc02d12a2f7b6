// The `orlenza` program. There is no native window yet, so every start (with --no-window or
// not) serves the local API until interrupted and prints the address to open in a browser.
#include <exception>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "orlenza/launcher.hpp"

int main() {
  try {
    return orlenza::run_without_window();
  } catch (const std::exception& e) {
    base::log(base::describe(e));
    return 1;
  }
}
