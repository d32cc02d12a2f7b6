// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of the clients: a handler turns each
// recorded request into a canned answer that can be chunked, compressed, slow, cut short or
// never sent. The fake model server and the fake web service are built on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "tests/support/content_encoding.hpp"

namespace test_support {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;    // path and query as sent
  net::Headers headers;  // names as sent, in order
  std::string body;
  std::string server_name;  // the TLS server name the client indicated; empty without

  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
  // The first query parameter of that name, percent-decoded ("+" is a blank), or nothing.
  std::optional<std::string> query(std::string_view name) const;
};

// Holds answers back until the test opens it: a peer that stays busy exactly as long as the test
// needs, however slow the machine. Opened from any thread.
struct Gate {
  std::atomic<bool> opened{false};
  void open() { opened = true; }
};

// What the server sends back. The body goes out as `pieces` (or `body` as one piece when there
// are none): one write per piece, `piece_delay` between them, one chunk each when chunked.
struct Answer {
  enum class Framing {
    length,   // Content-Length (unless `headers` has one)
    chunked,  // Transfer-Encoding: chunked (unless `headers` has one)
    close,    // no length: the body ends when the server closes the connection
  };

  int status = 200;
  std::string reason;    // empty: the usual phrase for the status
  net::Headers headers;  // sent as given, in order, before the framing headers
  std::string body;
  std::vector<std::string> pieces;
  Encoding encoding = Encoding::identity;  // compresses the body, adds Content-Encoding
  Framing framing = Framing::length;
  std::chrono::milliseconds head_delay{0};   // before anything is sent
  std::chrono::milliseconds piece_delay{0};  // between two pieces of the body
  // Close the connection once this many bytes of the body's wire form (chunk framing
  // included) have gone out.
  std::optional<std::size_t> cut_after;
  bool cut_with_reset = false;  // end that cut with a connection reset instead of a close
  bool never = false;           // read the request, then keep the connection open, silent
  // Nothing more is sent before this gate is open: from the start (then `head_delay` runs as
  // usual), or once `held_at` pieces of the body have gone out.
  std::shared_ptr<const Gate> held_by;
  std::size_t held_at = 0;
  std::optional<std::string> raw;  // these bytes instead of an answer, then close

  static Answer json(std::string body, int status = 200);
  static Answer text(std::string body, int status = 200);
};

// A certificate and its private key in PEM, for a TLS server.
struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A self-signed certificate for the given host names and IP addresses (subject alternative
// names), made with a fresh key; valid from a day ago for a day. In a build without TLS this
// and a server with `tls` throw std::logic_error.
TlsIdentity make_self_signed_identity(const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses);

class LoopbackServer {
 public:
  // Runs on the server's thread, one request at a time per connection; connections are served
  // concurrently, so a handler with shared state guards it. It must not block (a slow server
  // is made with the answer's delays). An exception becomes a 500 answer.
  using Handler = std::function<Answer(const RecordedRequest&)>;

  // Listens on 127.0.0.1 at a free port; with `tls`, speaks HTTPS only.
  explicit LoopbackServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  // Stops serving: open connections are dropped, waiting answers are never sent.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (https with TLS), without a trailing "/".
  std::string url() const;
  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // How many connections the server has accepted so far.
  std::size_t connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace test_support
