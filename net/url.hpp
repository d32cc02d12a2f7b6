// Splitting of http and https addresses: the host rule of the address checks of the settings,
// and the parts the HTTP client needs to connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// Host of the authority part (after "//"): no user information, no port, no IPv6 brackets,
// lower-cased. An address without "//" has no authority, and so the empty host.
std::string url_host(std::string_view url);

struct Url {
  std::string scheme;  // lower-cased: "http" or "https"
  std::string host;    // as written (IPv6 without brackets), lower-cased
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"

  // Value of the Host header: the host (bracketed when IPv6) and the port unless it is the default.
  std::string host_header() const;
};

// Parts of an absolute http or https address; nothing when the address is unusable
// (other scheme, no host, bad port).
std::optional<Url> parse_url(std::string_view url);

}  // namespace net
