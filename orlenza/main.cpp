// The `orlenza` program: the window where a display exists (headless otherwise, or with
// --no-window), --check-formats for a diagnosis of the image formats.
#include <exception>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "orlenza/launcher.hpp"
#include "orlenza/log_redirect.hpp"

int main(int argc, char** argv) {
  // Before anything prints, so that even the first line lands in the log.
  auto log = orlenza::setup_noconsole_logging();
  int code = 0;
  try {
    code = orlenza::run_app(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    base::log(base::describe(e));
    code = 1;
  }
  log.reset();
  return code;
}
