#include "platform/threads.hpp"

#include <pthread.h>

namespace platform {

void set_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  // Never half a UTF-8 character: drop continuation bytes and the lead byte they belong to.
  if (name.size() > 15) {
    std::size_t end = cut.size();
    while (end > 0 && (static_cast<unsigned char>(cut[end - 1]) & 0xC0) == 0x80) --end;
    if (end > 0 && (static_cast<unsigned char>(cut[end - 1]) & 0x80) != 0) {
      const unsigned char lead = static_cast<unsigned char>(cut[end - 1]);
      const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (cut.size() - (end - 1) < len) cut.resize(end - 1);
    }
  }
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace platform
