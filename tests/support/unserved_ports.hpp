// Ports on 127.0.0.1 where nobody serves HTTP, for the clients' connection failure and time-out
// tests: one that refuses connections, one that accepts and stays silent, one that never
// completes a connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace test_support {

// The sockets behind a port, kept out of this header.
struct UnservedSockets;

// A port that is taken but not listening, so every connection attempt is refused at once.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  std::unique_ptr<UnservedSockets> sockets_;
  std::uint16_t port_ = 0;
};

// A listening port whose connections are never accepted: the system completes the first ones
// and buffers what they send until its buffers are full, and nothing is ever answered. With
// `full_backlog`, the queue of waiting connections is filled first, so that a new connection
// attempt is left hanging in its handshake.
class SilentPort {
 public:
  explicit SilentPort(bool full_backlog = false);
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  std::unique_ptr<UnservedSockets> sockets_;
  std::uint16_t port_ = 0;
};

}  // namespace test_support
