#include "tests/support/unserved_ports.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <list>
#include <optional>
#include <stdexcept>

namespace test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct UnservedSockets {
  // Declared first, so that it outlives the sockets and the connection attempts left waiting.
  asio::io_context context;
  std::optional<tcp::socket> bound;
  std::optional<tcp::acceptor> listener;
  std::list<tcp::socket> fillers;  // client ends of the connections that fill the queue
};

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

RefusingPort::RefusingPort() : sockets_(std::make_unique<UnservedSockets>()) {
  auto& socket = sockets_->bound.emplace(sockets_->context);
  socket.open(tcp::v4());
  socket.bind(loopback(0));
  port_ = socket.local_endpoint().port();
}

RefusingPort::~RefusingPort() = default;

std::string RefusingPort::url() const { return url_of(port_); }

SilentPort::SilentPort(bool full_backlog) : sockets_(std::make_unique<UnservedSockets>()) {
  auto& listener = sockets_->listener.emplace(sockets_->context);
  listener.open(tcp::v4());
  listener.bind(loopback(0));
  // With a backlog of 0 the system still queues one connection; a SYN beyond the queue is
  // dropped, so the connecting side keeps waiting.
  listener.listen(full_backlog ? 0 : 16);
  port_ = listener.local_endpoint().port();
  if (!full_backlog) return;
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto& filler = sockets_->fillers.emplace_back(sockets_->context);
    bool done = false;
    boost::system::error_code failure;
    filler.async_connect(loopback(port_), [&done, &failure](boost::system::error_code ec) {
      done = true;
      failure = ec;
    });
    sockets_->context.restart();
    sockets_->context.run_for(std::chrono::milliseconds(100));
    // A connection that does not complete promptly means the queue is full; its attempt stays
    // pending in the context, which never runs again.
    if (!done) return;
    if (failure) throw std::runtime_error("connect: " + failure.message());
  }
  throw std::runtime_error("the connection queue of the silent port never filled");
}

SilentPort::~SilentPort() = default;

std::string SilentPort::url() const { return url_of(port_); }

}  // namespace test_support
