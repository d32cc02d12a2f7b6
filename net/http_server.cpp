// The connection side of the server: the listening socket, one coroutine per connection with
// time limits on the stream, and the exit that ends them all. Errors at the socket edge are
// values; above it (in the application) they are exceptions.
#include "net/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "base/async.hpp"
#include "base/log.hpp"
#include "platform/files.hpp"
#include "platform/native_socket.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Operations awaited with this token hand back a tuple that starts with the error code instead of
// throwing, so each caller tests `ec` at the place where it awaits.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A kept-alive connection without a new request is closed after this long.
constexpr auto IDLE_LIMIT = std::chrono::seconds(5);
// Reading the rest of a request once its first line has come, and sending an answer.
constexpr auto TRANSFER_LIMIT = std::chrono::seconds(30);
// Counted in bytes. A longer header fails the read with an error that is_quiet_end does not list,
// so the client gets a 400.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
// The local API takes small JSON bodies only.
constexpr std::uint64_t BODY_LIMIT = 1024 * 1024;

// The value 0 to 15 of a hex digit. The -1 for other characters doubles as percent_decode's test
// of whether an escape is well formed.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it is kept as it stands. With `plus_is_blank`, "%41+%zz"
// gives "A %zz". The result may hold any byte, a zero byte included, which is why static_file
// looks for one.
std::string percent_decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plus_is_blank && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The text is split before it is decoded, so an escaped "&" or "=" stays part of its name or
// value. "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y): empty pieces are skipped, and only
// the first "=" separates. Repeated names are all kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      out.emplace_back(
          percent_decode(pair.substr(0, eq), true),
          eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

ServerRequest to_request(const http::request<http::string_body>& message) {
  ServerRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  // A view into `request.target`, which must not change while the path and the query are cut from
  // it.
  std::string_view target = request.target;
  auto question = target.find('?');
  // Cutting at the "?" comes before decoding, so "%3F" in a path does not start a query.
  // "/a%20b?x=1+2" gives the path "/a b" and x = "1 2"; a "+" in the path stays a plus.
  request.path = percent_decode(target.substr(0, question), false);
  if (question != std::string_view::npos) request.query = parse_query(target.substr(question + 1));
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = message.body();
  return request;
}

http::response<http::string_body> to_message(ServerResponse response, bool head, unsigned version,
                                             bool keep_alive) {
  http::response<http::string_body> message;
  message.version(version);
  message.result(static_cast<unsigned>(response.status));
  // insert, unlike set, keeps several headers of the same name side by side.
  for (auto& [name, value] : response.headers) message.insert(name, value);
  message.keep_alive(keep_alive);
  // Must come before the body is moved out. For HEAD the length is still that of the body which
  // GET would send, though the body itself is left out.
  message.content_length(response.body.size());
  if (!head) message.body() = std::move(response.body);
  return message;
}

// Ends that deserve neither an answer nor an error: the client closed or reset the connection, a
// time limit passed, or the server is exiting. A message broken off in the middle is reported by
// Beast as a partial message, which is not among these.
bool is_quiet_end(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

struct HttpServer::State {
  // Declared first because the acceptor is built on it and has to be destroyed before it. The hint
  // 1 tells Asio that a single thread runs the loop.
  asio::io_context loop{1};
  tcp::acceptor acceptor{loop};
  // Connections in progress, each with the signal that ends it at exit. Touched only on the
  // event loop.
  std::list<asio::cancellation_signal> connections;
  // A plain bool is enough: request_exit sets it from a handler posted to the loop, and the accept
  // loop reads it there too.
  bool exiting = false;
  // The pause after running out of descriptors, while one is under way (cancelled at exit).
  asio::steady_timer* backoff = nullptr;

  // Guards `started`, which other threads read through started() and wait_started().
  mutable std::mutex started_mutex;
  mutable std::condition_variable started_signal;
  bool started = false;
};

namespace {

template <class Body>
asio::awaitable<bool> send(beast::tcp_stream& stream, http::response<Body>& message) {
  // Replaces whatever deadline the preceding read left, so the answer gets its full 30 seconds
  // however long the handler took.
  stream.expires_after(TRANSFER_LIMIT);
  auto [ec, n] = co_await http::async_write(stream, message, use_tuple);
  // False tells the caller that the connection can no longer be used. The error itself is dropped,
  // since there is nobody left to report it to.
  co_return !ec;
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, int status, std::string_view detail) {
  // The 11 stands for HTTP/1.1. Keep-alive is off because the callers end the connection
  // afterwards: after a failed read it is unknown where the next request would begin.
  auto message =
      to_message(ServerResponse::error(status, boost::json::value(detail)), false, 11, false);
  co_await send(stream, message);
}

// The answer to a request that could not be read: too large, malformed, or none when the
// client simply went away.
asio::awaitable<void> refuse_read(beast::tcp_stream& stream, const boost::system::error_code& ec) {
  if (ec == http::error::body_limit)
    co_await refuse(stream, 413, "Tělo požadavku je příliš velké.");
  else if (!is_quiet_end(ec))
    co_await refuse(stream, 400, "Neplatný požadavek.");
}

asio::awaitable<void> session(std::shared_ptr<const HttpApp> app, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read may take in the first bytes of the next request, which
  // the next round has to find here.
  beast::flat_buffer buffer;
  while (true) {
    // A parser holds a single message, so each request needs a new one with its limits set again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(BODY_LIMIT);
    // These 5 seconds cover both the wait for a request and the arrival of its whole header, as
    // the longer limit is set only after that.
    stream.expires_after(IDLE_LIMIT);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) {
      co_await refuse_read(stream, ec);
      co_return;
    }
    // Such a client holds its body back until it is told to go on; without this interim answer
    // both sides would wait. A missing header reads as empty and does not match.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      if (!co_await send(stream, go_on)) co_return;
    }
    stream.expires_after(TRANSFER_LIMIT);
    // Goes on from the parsed header with the same parser and buffer, and completes at once when
    // there is no body to read.
    std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) {
      co_await refuse_read(stream, ec);
      co_return;
    }
    const auto& message = parser.get();
    // Lets through only targets that are a path, not "*" or a full URL. This also ensures that the
    // decoded path begins with "/", which split_path drops unseen.
    if (message.target().empty() || message.target().front() != '/') {
      co_await refuse(stream, 400, "Neplatný požadavek.");
      co_return;
    }
    ServerRequest request = to_request(message);
    auto task = app->answer(request);
    // No stream operation is pending here, so the stream's time limit does not cut a slow handler
    // short. `request` is passed by reference and lives in this frame until the handler is done.
    ServerResponse response = co_await std::move(task);
    bool keep_alive = message.keep_alive();
    auto answer = to_message(std::move(response), message.method() == http::verb::head,
                             message.version(), keep_alive);
    if (!co_await send(stream, answer) || !keep_alive) break;
  }
  // Shutting down the sending side lets the client see the end after the last answer. An error
  // means only that the peer has gone already, and the socket is closed with `stream`.
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

BoundSocket BoundSocket::loopback() {
  std::uint16_t port = 0;
  auto socket = platform::bind_loopback_socket(port);
  return BoundSocket(socket, port);
}

// Emptying the source leaves exactly one object to close the socket.
BoundSocket::BoundSocket(BoundSocket&& other) noexcept
    : socket_(std::exchange(other.socket_, std::nullopt)), port_(other.port_) {}

BoundSocket& BoundSocket::operator=(BoundSocket&& other) noexcept {
  if (this != &other) {
    // Takes over the old socket and closes it at the end of this block. Without the
    // self-assignment test above, this would close the very socket that is to be kept.
    BoundSocket dropped(std::move(*this));
    socket_ = std::exchange(other.socket_, std::nullopt);
    port_ = other.port_;
  }
  return *this;
}

BoundSocket::~BoundSocket() {
  if (!socket_) return;
  // Adopting the socket is the portable way to close it.
  asio::io_context loop;
  error_code ignored;
  tcp::acceptor(loop).assign(tcp::v4(), *socket_, ignored);
}

// Ownership passes to the caller, and the destructor then closes nothing. A second call throws.
NativeSocket BoundSocket::release() {
  if (!socket_) throw std::logic_error("BoundSocket already handed over");
  return *std::exchange(socket_, std::nullopt);
}

HttpServer::HttpServer(std::shared_ptr<const HttpApp> app)
    : app_(std::move(app)), state_(std::make_unique<State>()) {}

// Defined here because State is an incomplete type in the header and unique_ptr needs the whole
// type to delete it.
HttpServer::~HttpServer() = default;

bool HttpServer::started() const {
  std::lock_guard lock(state_->started_mutex);
  return state_->started;
}

bool HttpServer::wait_started(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->started_mutex);
  // The predicate is checked before waiting and after each wake-up, so an earlier start is not
  // missed and a spurious wake-up does not count.
  return state_->started_signal.wait_for(lock, limit, [this] { return state_->started; });
}

void HttpServer::request_exit() {
  // Everything below runs on the loop's thread, which is why the state needs no lock. Posted
  // before run(), it waits until the loop turns; after run() has returned it stays queued. `state`
  // is a bare pointer, so the server must still exist when this runs.
  asio::post(state_->loop, [state = state_.get(), app = app_] {
    if (state->exiting) return;
    // Set before the acceptor is closed, so that the accept loop takes the failed accept for the
    // exit and not for an error to log.
    state->exiting = true;
    error_code ignored;
    state->acceptor.close(ignored);
    if (state->backoff) state->backoff->cancel();
    // The list does not change during this walk, because a finished connection is erased by a
    // handler posted for later.
    for (auto& signal : state->connections) signal.emit(asio::cancellation_type::terminal);
    app->run_shutdown();
  });
}

void raise_descriptor_limit() { platform::raise_open_file_limit(); }

void HttpServer::run(BoundSocket socket) {
  raise_descriptor_limit();
  auto& state = *state_;
  state.acceptor.assign(tcp::v4(), socket.release());
  state.acceptor.listen(asio::socket_base::max_listen_connections);
  // The socket is listening already, so clients that connect while the hooks run wait in the
  // system's queue. A hook that throws leaves run() before `started` is set.
  app_->run_startup(state.loop.get_executor());

  auto accept_loop = [](State& state, std::shared_ptr<const HttpApp> app) -> asio::awaitable<void> {
    constexpr auto FIRST_PAUSE = std::chrono::milliseconds(10);
    constexpr auto LONGEST_PAUSE = std::chrono::milliseconds(500);
    auto pause = FIRST_PAUSE;
    while (!state.exiting) {
      auto [ec, socket] = co_await state.acceptor.async_accept(use_tuple);
      if (ec) {
        if (state.exiting) break;
        // The client gave up while it was still queued; the next one may be fine.
        if (ec == asio::error::connection_aborted) continue;
        // Out of descriptors the waiting connection stays queued and the next accept would
        // fail at once: wait, longer each time, for connections to end and free some.
        if (ec == asio::error::no_descriptors ||
            ec == boost::system::errc::too_many_files_open_in_system) {
          asio::steady_timer timer(state.loop, pause);
          // Points into this coroutine's frame, so it must be cleared before `timer` goes.
          // Cancelling the timer ends the wait early, and the loop condition then sees `exiting`.
          state.backoff = &timer;
          auto waiting = timer.async_wait(use_tuple);
          co_await std::move(waiting);
          state.backoff = nullptr;
          // The pauses run 10, 20, 40, 80, 160, 320 and then 500 ms; a successful accept sets them
          // back to 10.
          pause = std::min(pause * 2, LONGEST_PAUSE);
          continue;
        }
        base::log("Místní server nepřijímá spojení: " + ec.message());
        // Ends only the accepting. Open connections are served on, and run() returns when the loop
        // has no work left.
        break;
      }
      pause = FIRST_PAUSE;
      socket.set_option(tcp::no_delay(true), ec);
      // The signal is built in place and keeps its address while others come and go, so the slot
      // and the iterator held by the completion handler stay valid.
      auto connection = state.connections.emplace(state.connections.end());
      auto task = session(app, std::move(socket));
      asio::co_spawn(state.loop, std::move(task),
                     asio::bind_cancellation_slot(
                         connection->slot(), [&state, connection](std::exception_ptr failure) {
                           if (failure && !base::is_cancellation(failure))
                             base::log("Spojení skončilo chybou: " + base::describe(failure));
                           // The signal may not go while its slot is being used.
                           asio::post(state.loop, [&state, connection] {
                             state.connections.erase(connection);
                           });
                         }));
    }
  };
  auto accepting = accept_loop(state, app_);
  asio::co_spawn(state.loop, std::move(accepting), [](std::exception_ptr failure) {
    if (failure) base::log("Místní server přestal naslouchat: " + base::describe(failure));
  });
  {
    // Set under the lock so that a waiter cannot miss the change between its test and its sleep.
    std::lock_guard lock(state.started_mutex);
    state.started = true;
  }
  state.started_signal.notify_all();
  // Returns once the accept loop, all sessions and whatever else was put on this loop have
  // finished.
  state.loop.run();
}

}  // namespace net
