#include "base/log.hpp"

#include <iostream>
#include <mutex>
#include <string>

namespace base {

void log(std::string_view text) {
  static std::mutex mutex;
  std::string line = "[Orlenza] ";
  line.append(text);
  line += '\n';
  std::lock_guard lock(mutex);
  std::cerr << line << std::flush;
}

}  // namespace base
