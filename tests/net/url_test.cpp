/*
 * Checks how addresses are split. url_host() takes just the host from a text, and parse_url()
 * gives the parts needed to connect, or no result; both lower-case the host and drop the brackets
 * of an IPv6 address.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UrlHost, TakesTheAuthorityWithoutUserPortAndBrackets) {
  struct Case {
    std::string_view url;
    std::string_view host;
  };
  for (auto [url, host] : std::initializer_list<Case>{
           {"http://LOCALHOST:11434", "localhost"},
           {"http://user:pw@Example.COM:80/x", "example.com"},
           {"http://[::1]:11434/api", "::1"},
           {"https://[FD00::5]", "fd00::5"},
           {"192.168.1.10:11434", ""},
           {"", ""},
           {"http://nas?x=1", "nas"},
           {"//host.lan/x", "host.lan"},
       })
    EXPECT_EQ(net::url_host(url), host) << url;
}

TEST(ParseUrl, GivesConnectParts) {
  auto u = net::parse_url("HTTPS://Server.example:8443/api/x?y=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "server.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/api/x?y=1");
  EXPECT_EQ(u->host_header(), "server.example:8443");

  // The default port 80 is filled in but stays out of the host header, which gets the brackets
  // back.
  auto v = net::parse_url("http://[::1]");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->port, 80);
  EXPECT_EQ(v->target, "/");
  EXPECT_EQ(v->host_header(), "[::1]");

  // 70000 exceeds the largest port, 65535.
  for (auto bad : {"ftp://x", "http://", "http://x:0", "http://x:70000", "x:80", "http://x:8a"})
    EXPECT_FALSE(net::parse_url(bad)) << bad;
}

}  // namespace
