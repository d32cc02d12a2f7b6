// The network side of HttpClient: a connection per exchange or kept for the next one, a time
// limit on each phase, and every socket, TLS and parser failure turned into a TransportError in
// one place (fail).
#include "net/http_client.hpp"

#if ZK_NET_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "net/url.hpp"
#include "platform/native_socket.hpp"
#include "platform/trusted_roots.hpp"

namespace net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Large enough for a head with many cookies; the body has no limit here (HttpClient has one).
constexpr std::uint32_t HEADER_LIMIT = 256 * 1024;
constexpr std::size_t BODY_PIECE = 64 * 1024;

enum class Phase { connect, write, read };

#if ZK_NET_TLS
namespace ssl = asio::ssl;

bool is_tls_error(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ||
         ec.category() == ssl::error::get_stream_category();
}

// A TLS peer that closed without close_notify.
bool is_truncated(const error_code& ec) { return ec == ssl::error::stream_truncated; }

// The system's roots that OpenSSL's default paths do not hold; one that does not parse is
// left out (it could not have verified a peer either).
void add_trusted_roots(ssl::context& context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  for (const std::string& der : platform::trusted_root_certificates()) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (!cert) continue;
    X509_STORE_add_cert(store, cert);  // a duplicate is refused, which is fine
    X509_free(cert);
  }
  ERR_clear_error();  // what was left out must not show up in a later failure's reason
}
#else
bool is_tls_error(const error_code&) { return false; }
bool is_truncated(const error_code&) { return false; }
#endif

bool is_http_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::partial_message).category();
}

std::string_view kind_of(const error_code& ec, Phase phase) {
  namespace k = transport_kind;
  if (ec == beast::error::timeout)
    return phase == Phase::connect ? k::CONNECT_TIMEOUT
           : phase == Phase::write ? k::WRITE_TIMEOUT
                                   : k::READ_TIMEOUT;
  switch (phase) {
    case Phase::connect:
      return is_tls_error(ec) ? k::TLS_ERROR : k::CONNECT_ERROR;
    case Phase::write:
      return is_tls_error(ec) ? k::TLS_ERROR : k::WRITE_ERROR;
    case Phase::read:
      // An answer cut short or not HTTP at all is the peer's fault, not the connection's.
      if (is_http_error(ec) || ec == asio::error::eof || is_truncated(ec))
        return k::REMOTE_PROTOCOL_ERROR;
      return is_tls_error(ec) ? k::TLS_ERROR : k::READ_ERROR;
  }
  return k::READ_ERROR;
}

// The one place where failures of the exchange get their kind. The message names the server but
// not the path, headers or body of the request, which may carry secrets.
[[noreturn]] void fail(const error_code& ec, Phase phase, const Request& request, const Url& url) {
  // Cancellation by the request's owner (shutdown) is not a network failure.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  static constexpr std::string_view PHASE_NAMES[] = {"connecting to", "sending to", "reading from"};
  throw TransportError(kind_of(ec, phase),
                       request.method + " " + std::string(PHASE_NAMES[static_cast<int>(phase)]) +
                           " " + url.scheme + "://" + url.host_header() + ": " + ec.message());
}

std::optional<asio::ip::address> address_literal(const std::string& host) {
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

// A look-up that gives up at the deadline. The system resolver cannot be interrupted, so a late
// answer is simply dropped when it comes.
asio::awaitable<std::vector<tcp::endpoint>> resolve(const Request& request, const Url& url,
                                                    Clock::time_point deadline) {
  if (auto address = address_literal(url.host))
    co_return std::vector{tcp::endpoint(*address, url.port)};

  // Resolver, timer and handler all run on this coroutine's executor, so `done` needs no lock;
  // the state is shared because a late answer may outlive the coroutine.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    bool done = false;
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
  };
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  lookup->timer.expires_at(deadline);
  lookup->resolver.async_resolve(url.host, std::to_string(url.port), tcp::resolver::numeric_service,
                                 [lookup](error_code ec, tcp::resolver::results_type results) {
                                   if (lookup->done) return;
                                   lookup->done = true;
                                   lookup->ec = ec;
                                   for (const auto& entry : results)
                                     lookup->endpoints.push_back(entry.endpoint());
                                   lookup->timer.cancel();
                                 });
  auto [waited] = co_await lookup->timer.async_wait(use_tuple);
  if (!lookup->done) {
    lookup->done = true;
    lookup->resolver.cancel();
    // Either the deadline passed or the request's owner cancelled the wait.
    fail(waited == asio::error::operation_aborted ? waited : beast::error::timeout, Phase::connect,
         request, url);
  }
  if (lookup->ec) fail(lookup->ec, Phase::connect, request, url);
  co_return std::move(lookup->endpoints);
}

// One read of answer data under its own time limit, and how many bytes it took in;
// `need_buffer` only means the body piece is full.
template <class Stream, class Parser>
asio::awaitable<std::pair<error_code, std::size_t>> read_some(Stream& stream,
                                                              beast::flat_buffer& buffer,
                                                              Parser& parser,
                                                              std::chrono::milliseconds limit) {
  auto& socket_layer = beast::get_lowest_layer(stream);
  socket_layer.expires_after(limit);
  auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
  // A server that sends the rest of its answer only once this part is acknowledged (Nagle on
  // its side) would otherwise wait for our delayed acknowledgement.
  if (socket_layer.socket().is_open())
    platform::acknowledge_promptly(socket_layer.socket().native_handle());
  if (ec == http::error::need_buffer) ec = {};
  co_return std::pair{ec, n};
}

// How an exchange ended when it did not fail.
enum class Ended {
  kept,     // answer read to its end, and the connection may carry another exchange
  closing,  // answer read, but the connection cannot be used again
  // A connection kept from an earlier exchange failed before any byte of the answer came: the
  // server closed it while it was idle. The request may go again over a fresh connection.
  stale,
};

// A kept connection that breaks before answering is the server's idle close, not a failure of
// this request; a time-out or a cancellation is neither.
bool is_stale_failure(const error_code& ec) {
  return ec != beast::error::timeout && ec != asio::error::operation_aborted;
}

template <class Stream>
asio::awaitable<Ended> talk(Stream& stream, const Request& request, const Url& url,
                            const ResponseSink& sink, bool reused) {
  auto& socket_layer = beast::get_lowest_layer(stream);
  {
    // The headers are sent as HttpClient built them, Content-Length included; the body is
    // sent from the request itself, as uploads can be large.
    http::request<http::span_body<const char>> message;
    message.method_string(request.method);
    message.target(url.target);
    message.version(11);
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    message.body() = {request.body.data(), request.body.size()};
    socket_layer.expires_after(request.timeouts.write);
    auto [ec, n] = co_await http::async_write(stream, message, use_tuple);
    if (ec && reused && is_stale_failure(ec)) co_return Ended::stale;
    if (ec) fail(ec, Phase::write, request, url);
  }

  // Beast reads as much as the buffer holds, and never less than 512 bytes: without room made
  // here a large answer or a download would come 512 bytes per read.
  beast::flat_buffer buffer;
  buffer.reserve(BODY_PIECE);
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(HEADER_LIMIT);
  if (request.method == "HEAD") parser.skip(true);
  std::size_t received = 0;
  while (!parser.is_header_done()) {
    auto [ec, n] = co_await read_some(stream, buffer, parser, request.timeouts.read);
    received += n;
    if (ec && reused && received == 0 && buffer.size() == 0 && is_stale_failure(ec))
      co_return Ended::stale;
    if (ec) fail(ec, Phase::read, request, url);
  }
  {
    const auto& message = parser.get();
    Response head;
    head.status = static_cast<int>(message.result_int());
    head.reason = std::string(message.reason());
    for (const auto& field : message)
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (sink.on_head) sink.on_head(head);
  }

  std::vector<char> piece(BODY_PIECE);
  while (!parser.is_done()) {
    auto& body = parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    auto [ec, n] = co_await read_some(stream, buffer, parser, request.timeouts.read);
    std::size_t got = piece.size() - parser.get().body().size;
    // A TLS peer that ends a body framed by the connection's end without close_notify.
    bool truncated_end = is_truncated(ec) && parser.need_eof();
    if (ec && !truncated_end) fail(ec, Phase::read, request, url);
    if (got && sink.on_data) sink.on_data({piece.data(), got});
    if (truncated_end) {
      parser.put_eof(ec);
      if (ec) fail(ec, Phase::read, request, url);
    }
  }
  const auto connection = header_value(request.headers, "Connection");
  const bool asked_to_close =
      connection && base::text::ascii_iequals(base::text::trim_ascii(*connection), "close");
  // Bytes beyond the answer would be taken for the start of the next one.
  co_return parser.keep_alive() && !asked_to_close && buffer.size() == 0 ? Ended::kept
                                                                         : Ended::closing;
}

void close_socket(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> connect(beast::tcp_stream& stream, const Request& request, const Url& url,
                              Clock::time_point deadline) {
  auto endpoints = co_await resolve(request, url, deadline);
  stream.expires_at(deadline);
  auto [ec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
  if (ec) fail(ec, Phase::connect, request, url);
  // A request's last small piece would otherwise wait for the acknowledgement of the one before,
  // which a peer delays by up to 40 ms once a kept connection has left its start.
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
}

// Idle kept connections, one per server. A socket belongs to the event loop that made it, and
// a caller's loop may end before the next exchange (run_blocking makes one per call), so an
// idle socket is parked on a private loop that never runs and moved to the caller's loop when
// it is taken again.
class IdleConnections {
 public:
  explicit IdleConnections(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

  // The kept connection to `origin` on `executor`, if one is there, young enough and not
  // closed by the server in the meantime.
  std::optional<tcp::socket> take(const std::string& origin,
                                  const asio::any_io_executor& executor) {
    std::optional<Parked> parked;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(idle_.begin(), idle_.end(),
                             [&](const Parked& p) { return p.origin == origin; });
      if (it == idle_.end()) return std::nullopt;
      parked.emplace(std::move(*it));
      idle_.erase(it);
    }
    if (Clock::now() - parked->since > idle_limit_) return std::nullopt;
    auto socket = move_socket(parked->socket, executor);
    if (!socket) return std::nullopt;
    // An idle connection has nothing to read: anything there is the server's close (or bytes
    // that belong to no answer).
    error_code ec;
    socket->non_blocking(true, ec);
    char byte;
    if (!ec) socket->receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    if (ec != asio::error::would_block) return std::nullopt;
    socket->non_blocking(false, ec);
    return socket;
  }

  // Keeps the connection for the next exchange with `origin`, in place of an older one.
  void park(const std::string& origin, tcp::socket& socket) {
    auto parked = move_socket(socket, parking_.get_executor());
    if (!parked) return;
    std::lock_guard lock(mutex_);
    std::erase_if(idle_, [&](const Parked& p) { return p.origin == origin; });
    idle_.push_back(Parked{origin, std::move(*parked), Clock::now()});
  }

 private:
  struct Parked {
    std::string origin;
    tcp::socket socket;
    Clock::time_point since;
  };

  // The same connection as a socket of `executor`'s loop; nothing when the system refuses the
  // move (the connection is then closed).
  std::optional<tcp::socket> move_socket(tcp::socket& from, const asio::any_io_executor& executor) {
    error_code ec;
    const auto endpoint = from.local_endpoint(ec);
    if (ec) {
      close_socket(from);
      return std::nullopt;
    }
    auto handle = from.release(ec);
    if (ec) {
      close_socket(from);
      return std::nullopt;
    }
    tcp::socket to(executor);
    to.assign(endpoint.protocol(), handle, ec);
    if (!ec) return to;
    // Handed to a socket of the private loop only to be closed.
    tcp::socket closing(parking_);
    closing.assign(endpoint.protocol(), handle, ec);
    return std::nullopt;
  }

  const std::chrono::milliseconds idle_limit_;
  // Declared before the sockets parked on it, so that it outlives them.
  asio::io_context parking_{1};
  std::mutex mutex_;
  std::vector<Parked> idle_;
};

class BeastTransport final : public Transport {
 public:
  explicit BeastTransport(std::optional<KeepAlive> keep_alive) {
    if (keep_alive) idle_.emplace(keep_alive->idle_limit);
  }

  bool keeps_connections() const override { return idle_.has_value(); }

  asio::awaitable<void> exchange(const Request& request, const ResponseSink& sink) override {
    auto url = parse_url(request.url);
    if (!url)
      throw TransportError(transport_kind::INVALID_URL,
                           "not an absolute http or https address with a host");
    auto executor = co_await asio::this_coro::executor;
    if (url->scheme != "https") {
      const std::string origin = url->host_header();
      if (idle_) {
        if (auto kept = idle_->take(origin, executor)) {
          beast::tcp_stream stream(std::move(*kept));
          const Ended ended = co_await talk(stream, request, *url, sink, true);
          if (ended != Ended::stale) {
            finish(stream, origin, ended);
            co_return;
          }
          close_socket(stream.socket());
        }
      }
      // Look-up and TCP connect share the connect limit.
      auto deadline = Clock::now() + request.timeouts.connect;
      beast::tcp_stream stream(executor);
      co_await connect(stream, request, *url, deadline);
      finish(stream, origin, co_await talk(stream, request, *url, sink, false));
      co_return;
    }
#if ZK_NET_TLS
    // Look-up, TCP connect and TLS handshake share the connect limit.
    auto deadline = Clock::now() + request.timeouts.connect;
    beast::ssl_stream<beast::tcp_stream> stream(executor, tls_context(request, *url));
    co_await connect(stream.next_layer(), request, *url, deadline);
    // Name indication and the name check must be in place before the handshake; an address
    // literal is never sent as a server name.
    if (!address_literal(url->host) &&
        !SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str()))
      fail(error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
           Phase::connect, request, *url);
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(url->host));
    stream.next_layer().expires_at(deadline);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (ec) fail(ec, Phase::connect, request, *url);
    co_await talk(stream, request, *url, sink, false);
    close_socket(stream.next_layer().socket());
#else
    throw TransportError(transport_kind::TLS_UNAVAILABLE,
                         "HTTPS není v tomto sestavení k dispozici.");
#endif
  }

 private:
  void finish(beast::tcp_stream& stream, const std::string& origin, Ended ended) {
    if (ended == Ended::kept && idle_)
      idle_->park(origin, stream.socket());
    else
      close_socket(stream.socket());
  }

#if ZK_NET_TLS
  // Made on first use: loading the system's certificate store is only worth it for https.
  ssl::context& tls_context(const Request& request, const Url& url) {
    std::lock_guard lock(mutex_);
    if (!tls_) {
      ssl::context context(ssl::context::tls_client);
      error_code ec;
      context.set_default_verify_paths(ec);
      if (ec) fail(ec, Phase::connect, request, url);
      add_trusted_roots(context);
      context.set_verify_mode(ssl::verify_peer);
      tls_.emplace(std::move(context));
    }
    return *tls_;
  }

  std::mutex mutex_;
  std::optional<ssl::context> tls_;
#endif
  std::optional<IdleConnections> idle_;
};

}  // namespace

std::shared_ptr<Transport> make_beast_transport(std::optional<KeepAlive> keep_alive) {
  return std::make_shared<BeastTransport>(keep_alive);
}

}  // namespace net
