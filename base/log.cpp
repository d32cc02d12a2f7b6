#include "base/log.hpp"

#include <iostream>
#include <mutex>
#include <string>

namespace base {

namespace {

// One lock for both streams, so that lines of either keep the order in which they were written.
void write_line(std::ostream& stream, std::string line) {
  static std::mutex mutex;
  line += '\n';
  std::lock_guard lock(mutex);
  stream << line << std::flush;
}

}  // namespace

void log(std::string_view text) { write_line(std::cerr, "[Orlenza] " + std::string(text)); }

void warn(std::string_view text) { write_line(std::cerr, std::string(text)); }

void announce(std::string_view text) { write_line(std::cout, "[Orlenza] " + std::string(text)); }

}  // namespace base
