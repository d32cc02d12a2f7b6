/*
 * Talks to a local server over a plain blocking socket and takes the received bytes apart.
 * raw_http writes the request bytes unchanged and gathers what comes back into one string;
 * split_answers cuts such a string into heads and bodies, in the order of arrival.
 */
#include "tests/support/raw_http.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Blocking reads that give up after `seconds`: Winsock takes the limit in milliseconds.
void set_receive_limit(tcp::socket& socket, int seconds) {
#ifdef _WIN32
  DWORD limit = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO,
               reinterpret_cast<const char*>(&limit), sizeof limit);
#else
  timeval limit{seconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
}

}  // namespace

std::string raw_http(std::uint16_t port, std::string_view bytes, int seconds) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  set_receive_limit(socket, seconds);
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()));
  std::string out;
  char buffer[4096];
  boost::system::error_code ec;
  while (true) {
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    // The server closing the connection also arrives as an error code, so this is the normal way
    // out. Other errors end the loop too, and the bytes gathered so far are returned.
    if (ec) break;
    out.append(buffer, n);
  }
  return out;
}

std::vector<RawAnswer> split_answers(std::string_view bytes) {
  std::vector<RawAnswer> answers;
  while (!bytes.empty()) {
    auto end = bytes.find("\r\n\r\n");
    // Bytes left over without a blank line after them throw; empty input gives an empty list.
    if (end == std::string_view::npos) throw std::runtime_error("incomplete answer head");
    RawAnswer answer;
    answer.head = std::string(bytes.substr(0, end));
    // In "HTTP/1.1 404 Not Found" the first space is at index 8, so the three characters from
    // index 9 give 404.
    answer.status = std::stoi(answer.head.substr(answer.head.find(' ') + 1, 3));
    bytes.remove_prefix(end + 4);
    // Header names ignore case, so the search runs on a lowered copy and `head` keeps the server's
    // spelling.
    std::string lower = answer.head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = 0;
    // The name and its colon are 15 characters; stoul skips the blank after them and stops at the
    // line end, so "Content-Length: 12" gives 12. Without the header the body counts as empty and
    // the bytes after the head are read as the next answer.
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 15));
    // An interim 100 answer has no body: the final answer's head follows it directly.
    if (answer.status == 100) length = 0;
    answer.body = std::string(bytes.substr(0, length));
    // substr shortens a length beyond the end by itself, but remove_prefix must not go past it,
    // hence the min. A body cut short is returned as far as it came.
    bytes.remove_prefix(std::min(length, bytes.size()));
    answers.push_back(std::move(answer));
  }
  return answers;
}

}  // namespace test_support
