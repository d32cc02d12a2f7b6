/*
 * Records each request and plays the answer chosen for it. next_step stores the request and takes
 * the oldest scripted step, or asks the handler when the script is empty; exchange then throws the
 * failure or passes the head and the body pieces to the sink.
 */
#include "tests/support/memory_transport.hpp"

#include <stdexcept>

namespace test_support {

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

void MemoryTransport::push(Reply reply) {
  std::lock_guard lock(mutex_);
  script_.emplace_back(std::move(reply));
}

void MemoryTransport::push_failure(std::string_view kind) {
  std::lock_guard lock(mutex_);
  script_.emplace_back(Failure{std::string(kind)});
}

std::vector<net::Request> MemoryTransport::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

MemoryTransport::Step MemoryTransport::next_step(const net::Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before an answer is chosen, so requests() also shows a request that ends in a
    // failure or finds no answer.
    requests_.push_back(request);
    if (!script_.empty()) {
      Step step = std::move(script_.front());
      script_.pop_front();
      return step;
    }
    // Copied so that it runs after the lock is released: a handler may then call push or
    // requests() without deadlocking on the mutex.
    handler = handler_;
  }
  if (!handler) throw std::logic_error("memory transport: no answer scripted for " + request.url);
  return handler(request);
}

net::asio::awaitable<void> MemoryTransport::exchange(const net::Request& request,
                                                     const net::ResponseSink& sink) {
  Step step = next_step(request);
  if (auto* failure = std::get_if<Failure>(&step))
    throw net::TransportError(failure->kind, "scripted failure");
  const Reply& reply = std::get<Reply>(step);
  net::Response head;
  head.status = reply.status;
  head.reason = reply.reason;
  head.headers = reply.headers;
  if (sink.on_head) sink.on_head(head);
  auto deliver = [&](const std::string& piece) {
    // Empty pieces are dropped, so a reply without a body never calls on_data.
    if (!piece.empty() && sink.on_data) sink.on_data(piece);
  };
  if (reply.pieces.empty())
    deliver(reply.body);
  else
    for (const auto& piece : reply.pieces) deliver(piece);
  if (reply.failure_after_body)
    throw net::TransportError(*reply.failure_after_body, "scripted failure after the body");
  // This makes the function a coroutine, so the exceptions above reach the caller when it awaits
  // the result.
  co_return;
}

}  // namespace test_support
