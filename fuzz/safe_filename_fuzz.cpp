// The file names made from upload names: short, plain ASCII, never a path.
#include <cstdlib>

#include "desktop_agent/sync_service.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name = desktop_agent::safe_filename(fuzz::as_text(data, size));
  if (name.empty() || name.size() > 80 || name == "." || name == "..") std::abort();
  for (unsigned char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) std::abort();
  }
  return 0;
}
