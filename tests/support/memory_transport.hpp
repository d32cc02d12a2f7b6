// An in-memory replacement of the network for the HTTP clients' tests: it records every request
// exactly as the client built it and plays scripted answers or transport failures in order.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/http_client.hpp"

namespace test_support {

// One scripted answer. The body reaches the client as `pieces` (or `body` as one piece when
// there are none), still content-encoded, as the network would deliver it.
struct Reply {
  int status = 200;
  std::string reason;
  net::Headers headers;
  std::string body;
  std::vector<std::string> pieces;
  // Kind of a TransportError thrown after the head and the pieces: a failure mid-body.
  std::optional<std::string> failure_after_body;

  static Reply json(std::string body, int status = 200);
};

class MemoryTransport : public net::Transport {
 public:
  // Answers requests that find the script empty; it may throw a TransportError itself.
  using Handler = std::function<Reply(const net::Request&)>;

  MemoryTransport() = default;
  explicit MemoryTransport(Handler handler) : handler_(std::move(handler)) {}

  // The next exchange gets this answer.
  void push(Reply reply);
  // The next exchange fails with a TransportError of this kind before any answer.
  void push_failure(std::string_view kind);

  // Every request so far, in order, as the client handed it over.
  std::vector<net::Request> requests() const;

  net::asio::awaitable<void> exchange(const net::Request& request,
                                      const net::ResponseSink& sink) override;

 private:
  struct Failure {
    std::string kind;
  };
  using Step = std::variant<Reply, Failure>;

  Step next_step(const net::Request& request);

  mutable std::mutex mutex_;
  std::deque<Step> script_;
  Handler handler_;
  std::vector<net::Request> requests_;
};

}  // namespace test_support
