// URL parsing and the address checks that decide where documents may be sent.
#include <cstdlib>

#include "desktop_agent/config.hpp"
#include "fuzz/fuzz_support.hpp"
#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  (void)net::url_host(text);
  if (auto url = net::parse_url(text)) (void)url->host_header();
  const bool local = desktop_agent::is_local_url(text);
  const bool lan = desktop_agent::is_lan_url(text);
  // This computer lies in the home network too.
  if (local && !lan) std::abort();
  return 0;
}
