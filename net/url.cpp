/*
 * Cuts an address into parts with string views and copies them into owned strings only at the end,
 * the scheme and host in lower case. Both url_host and parse_url go through authority_of, which
 * finds the text after "//", and split_authority, which takes user information, brackets and port
 * off it. Neither helper judges the host or the port; parse_url does that and returns nothing at
 * the first part it cannot use.
 */
#include "net/url.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace net {
namespace {

// Both views point into the caller's address text, so they last no longer than it does.
struct Authority {
  std::string_view host;  // brackets removed
  std::string_view port;  // digits after ":" (may be empty)
  bool has_port = false;
};

// The authority part of `url`, or nothing when there is no "//".
std::optional<std::string_view> authority_of(std::string_view url, std::string_view* rest) {
  auto slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  // Only a scheme may stand before "//" (or nothing, for a scheme-relative address).
  auto head = url.substr(0, slashes);
  if (!head.empty() && head.back() != ':') return std::nullopt;
  auto after = url.substr(slashes + 2);
  auto end = after.find_first_of("/?#");
  if (rest) *rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  return after.substr(0, end);
}

Authority split_authority(std::string_view authority) {
  // The last '@' counts, so "a@b@host" gives "host" and not "b@host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  Authority a;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      a.host = authority.substr(1);
      return a;
    }
    a.host = authority.substr(1, close - 1);
    auto tail = authority.substr(close + 1);
    if (!tail.empty() && tail.front() == ':') {
      a.has_port = true;
      a.port = tail.substr(1);
    }
    return a;
  }
  // The first colon splits, so "host:80:90" leaves "80:90" as the port, which parse_url turns down
  // because from_chars stops at the second colon.
  auto colon = authority.find(':');
  a.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    a.has_port = true;
    a.port = authority.substr(colon + 1);
  }
  return a;
}

}  // namespace

std::string url_host(std::string_view url) {
  auto authority = authority_of(url, nullptr);
  if (!authority) return "";
  return base::text::ascii_lower(split_authority(*authority).host);
}

std::string Url::host_header() const {
  // For http, host "::1" and port 8080 the value is "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  if (!default_port) {
    h += ':';
    h += std::to_string(port);
  }
  return h;
}

std::optional<Url> parse_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Url u;
  u.scheme = base::text::ascii_lower(url.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view rest;
  auto authority = authority_of(url, &rest);
  if (!authority) return std::nullopt;
  auto parts = split_authority(*authority);
  if (parts.host.empty()) return std::nullopt;
  u.host = base::text::ascii_lower(parts.host);
  u.port = u.scheme == "https" ? 443 : 80;
  if (parts.has_port && !parts.port.empty()) {
    unsigned value = 0;
    auto [end, ec] =
        std::from_chars(parts.port.data(), parts.port.data() + parts.port.size(), value);
    // from_chars accepts a leading run of digits, so "80a" is caught only by the end check; 70000
    // parses completely and needs the range check.
    if (ec != std::errc{} || end != parts.port.data() + parts.port.size() || value == 0 ||
        value > 65535)
      return std::nullopt;
    u.port = static_cast<std::uint16_t>(value);
  }
  // The fragment never goes on the wire.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  u.target = std::string(rest);
  // "?q=1" becomes "/?q=1", and an empty rest becomes "/".
  if (u.target.empty() || u.target.front() != '/') u.target.insert(u.target.begin(), '/');
  return u;
}

}  // namespace net
