// Requests written byte by byte, for what a well-behaved client never sends: no Host header,
// raw paths with "..", broken request lines, several requests on one connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Sends `bytes` to 127.0.0.1:`port` and returns everything the server sends back until it
// closes the connection (or `seconds` pass).
std::string raw_http(std::uint16_t port, std::string_view bytes, int seconds = 10);

// The answers in the bytes of raw_http, split at their Content-Length.
struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};
std::vector<RawAnswer> split_answers(std::string_view bytes);

}  // namespace test_support
