// The `orlenza` program: without a command the window where a display exists (headless
// otherwise, or with --no-window), --check-formats for a diagnosis of the image formats; with
// a command (orlenza/cli.hpp) that command on the agent home.
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "orlenza/cli.hpp"
#include "orlenza/launcher.hpp"
#include "orlenza/log_redirect.hpp"
#include "platform/output_capture.hpp"
#include "platform/terminal.hpp"

namespace {

int run(const std::vector<std::string>& arguments) {
  // Typed in a console, output goes there (no log then); started from the desktop, it has none.
  platform::attach_parent_console();
  // A closed output stream would hand its number to the first file opened (the log, a
  // settings file), which would then receive everything printed.
  platform::make_standard_streams_valid();
  const auto invocation = orlenza::parse_command_line(arguments);
  // A command answers on the terminal that ran it; only the program itself logs to the file.
  if (invocation.kind != orlenza::Invocation::Kind::run) return orlenza::run_invocation(invocation);
  // Before anything prints, so that even the first line lands in the log.
  auto log = orlenza::setup_noconsole_logging();
  int code = 0;
  try {
    code = orlenza::run_app(invocation.run);
  } catch (const std::exception& e) {
    base::log(base::describe(e));
    code = 1;
  }
  log.reset();
  return code;
}

}  // namespace

#ifdef _WIN32
// The system hands the arguments over as UTF-16; the program works in UTF-8.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(base::to_utf8(std::filesystem::path(argv[i])));
  return run(arguments);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
