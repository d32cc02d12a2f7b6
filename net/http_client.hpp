// The program's one HTTP client: HTTP/1.1 requests with explicit time-outs per phase, no
// redirects, verified TLS, each over its own connection unless the transport keeps them. Used
// by the model server client, the web service client, model downloads, pairing and the
// heartbeat. Tests replace the Transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace net {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

// First header of that name (case-insensitive), or nothing: for requests and answers alike.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// Each limit applies to one phase on its own: connecting (name look-up, TCP and TLS handshake),
// sending the request, and every single wait for answer data.
struct Timeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds write{std::chrono::seconds(30)};
  std::chrono::milliseconds read{std::chrono::seconds(30)};

  static Timeouts all(std::chrono::milliseconds limit) { return {limit, limit, limit}; }
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// address
  // Caller's headers. HttpClient puts Host, Accept, Accept-Encoding, Connection (close, unless
  // the transport keeps connections) and User-Agent before them and Content-Length after them,
  // each unless the caller gave one of that name.
  Headers headers;
  std::string body;
  Timeouts timeouts;
};

struct Response {
  int status = 0;
  std::string reason;
  Headers headers;   // in arrival order
  std::string body;  // content-decoded (gzip, deflate) by HttpClient

  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // Every header of that name in arrival order (Set-Cookie comes in several).
  std::vector<std::string> headers_named(std::string_view name) const;
  // Media type of Content-Type, lower-cased and without parameters; "" when there is none.
  std::string media_type() const;
  // The charset parameter of Content-Type, lower-cased; "" when none is named.
  std::string charset() const;
};

// 1 where the build has TLS (OpenSSL). A build without an OpenSSL for its system (the Windows
// cross build) sets 0: https addresses then fail with TlsUnavailable, never sent as plain HTTP.
#ifndef ZK_NET_TLS
#define ZK_NET_TLS 1
#endif

// Short names of transport failures, used as {kind} in the callers' messages.
namespace transport_kind {
// Refused, unreachable, or a name that does not resolve.
inline constexpr std::string_view CONNECT_ERROR = "ConnectError";
// The look-up, TCP connect and TLS handshake together took longer than the connect limit.
inline constexpr std::string_view CONNECT_TIMEOUT = "ConnectTimeout";
inline constexpr std::string_view WRITE_TIMEOUT = "WriteTimeout";
inline constexpr std::string_view READ_TIMEOUT = "ReadTimeout";
inline constexpr std::string_view WRITE_ERROR = "WriteError";  // connection reset while sending
inline constexpr std::string_view READ_ERROR = "ReadError";    // connection reset while receiving
// The peer closed early, answered something that is not HTTP, or sent more than was allowed.
inline constexpr std::string_view REMOTE_PROTOCOL_ERROR = "RemoteProtocolError";
// The request itself cannot be sent: a header name or value that would break the framing.
inline constexpr std::string_view LOCAL_PROTOCOL_ERROR = "LocalProtocolError";
inline constexpr std::string_view TLS_ERROR = "TlsError";  // handshake or verification
// An https address in a build without TLS (the Windows cross build).
inline constexpr std::string_view TLS_UNAVAILABLE = "TlsUnavailable";
inline constexpr std::string_view DECODING_ERROR = "DecodingError";  // bad gzip or deflate data
inline constexpr std::string_view INVALID_URL = "InvalidUrl";
}  // namespace transport_kind

// Failure of the exchange itself (as opposed to an answer with an error status). `kind` is one
// of transport_kind (nothing ever waits for a free connection, so no PoolTimeout). what() is
// meant for logs:
// it names the kind, method and server, never the request's path, headers or body.
class TransportError : public base::Error {
 public:
  TransportError(std::string_view kind, const std::string& detail);
  std::string_view type_name() const noexcept override { return "TransportError"; }
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// Receives an answer as it arrives. Either function may throw to end the exchange early; the
// exception then reaches the caller of the client unchanged and the connection is closed.
struct ResponseSink {
  std::function<void(const Response& head)> on_head;   // status and headers; body empty
  std::function<void(std::string_view data)> on_data;  // body bytes in order
};

// Moves one request over the wire, as HttpClient built it (default headers in place). Calls
// `sink.on_head` once, then `sink.on_data` with the body bytes as they were sent (not decoded),
// and lets the sink's exceptions through. Failures are TransportErrors; a cancelled exchange
// ends with boost::system::system_error (operation_aborted) instead.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<void> exchange(const Request& request, const ResponseSink& sink) = 0;
  // Whether a connection may outlive its exchange; HttpClient then leaves out "Connection:
  // close".
  virtual bool keeps_connections() const { return false; }
};

// Connections kept open between exchanges of one transport: a pass sends hundreds of documents
// to the same model server, and a new connection for each costs more than a small answer.
struct KeepAlive {
  // A connection idle for longer is closed instead of reused.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(30)};
};

// The real transport: Boost.Beast over TCP; TLS verified against the system's certificate store
// (which honours SSL_CERT_FILE). Without `keep_alive`, one connection per exchange, closed at
// its end. With it, a plain-HTTP connection whose answer was read to its end (and that neither
// side asked to close) is kept, one idle connection per server, until its next exchange, the
// idle limit or the transport's end; a kept connection that fails before the first byte of the
// answer (the server closed it meanwhile) is replaced by a fresh one once, with the request
// sent again. Time-outs are never retried. TLS connections are not kept.
std::shared_ptr<Transport> make_beast_transport(std::optional<KeepAlive> keep_alive = std::nullopt);

class HttpClient {
 public:
  static constexpr std::size_t DEFAULT_MAX_BODY = 64u * 1024 * 1024;

  explicit HttpClient(std::shared_ptr<Transport> transport = nullptr);

  // Reads the whole answer. A decoded body above `max_body` bytes ends the exchange with a
  // TransportError of kind "RemoteProtocolError".
  asio::awaitable<Response> send(Request request, std::size_t max_body = DEFAULT_MAX_BODY);

  // Streams the answer: `sink.on_head` once, then `sink.on_data` with decoded body bytes.
  // Returns the head (empty body).
  asio::awaitable<Response> stream(Request request, ResponseSink sink);

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace net
