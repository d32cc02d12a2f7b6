#include "platform/threads.hpp"

#include <pthread.h>

#include "base/text.hpp"

namespace platform {

void set_thread_name(std::string_view name) {
  // The system keeps 15 bytes and the terminating zero.
  const std::string cut = base::text::cut_bytes(name, 15);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace platform
