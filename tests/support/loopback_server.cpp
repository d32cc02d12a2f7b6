/*
 * Serves scripted HTTP over loopback from one background thread that runs an io_context. An accept
 * loop starts a coroutine per connection, which parses a request, records it, asks the handler for
 * an Answer and writes that out as a head and body pieces, with the scripted delays, gate or cut
 * applied between writes. Test threads share the recorded requests with that thread under a mutex
 * and the connection count through an atomic. Destruction stops the context and joins the thread
 * before the state is freed. With TLS compiled in, the same serving code runs over an encrypted
 * stream, and a self-signed identity can be generated for it.
 */
#include "tests/support/loopback_server.hpp"

#if ZK_NET_TLS
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Makes each awaited operation return its error code in a tuple instead of throwing, so that a
// client hanging up is an ordinary branch in the coroutines.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Lets an answer's own header take the place of the computed one in head_of, even when its value
// does not match the body.
bool has_header(const net::Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// Decodes "a%20b+c" to "a b c". A "%" without two hex digits after it is kept as it stands, so
// "100%" and "%zz" come through unchanged and std::stoi never sees a bad digit.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The body's pieces as they go on the wire: encoded, and framed when chunked.
std::vector<std::string> wire_pieces(const Answer& answer) {
  std::vector<std::string> pieces = answer.pieces;
  // An empty body gives no pieces at all, so neither the encoder's output nor its ending is sent
  // for it, whatever the encoding.
  if (pieces.empty() && !answer.body.empty()) pieces.push_back(answer.body);
  BodyEncoder encoder(answer.encoding);
  std::vector<std::string> wire;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string data = encoder.piece(pieces[i]);
    // The encoder's ending joins the last piece rather than forming one of its own, so the number
    // of pieces, which `held_at` and the delays count by, stays what the test gave.
    if (i + 1 == pieces.size()) data += encoder.finish();
    wire.push_back(std::move(data));
  }
  if (answer.framing == Answer::Framing::chunked) {
    for (auto& data : wire) {
      if (data.empty()) continue;  // an empty chunk would end the body
      char size[32];
      // The chunk size is in hexadecimal: 26 bytes of data go out as "1a", a line break, the data
      // and another line break.
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      data = size + data + "\r\n";
    }
    // With no pieces there is still a terminating chunk to send, so it gets an entry of its own;
    // otherwise it rides on the last piece.
    if (wire.empty()) wire.emplace_back();
    wire.back() += "0\r\n\r\n";
  }
  return wire;
}

std::string head_of(const Answer& answer, const std::vector<std::string>& wire) {
  std::string reason = answer.reason;
  if (reason.empty())
    reason = std::string(http::obsolete_reason(http::int_to_status(answer.status)));
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  auto encoding = content_encoding_name(answer.encoding);
  if (!encoding.empty() && !has_header(answer.headers, "Content-Encoding"))
    head += "Content-Encoding: " + std::string(encoding) + "\r\n";
  switch (answer.framing) {
    case Answer::Framing::length:
      if (!has_header(answer.headers, "Content-Length")) {
        std::size_t total = 0;
        // Adds up the encoded pieces, since Content-Length counts the bytes on the wire and not
        // those before compression.
        for (const auto& piece : wire) total += piece.size();
        head += "Content-Length: " + std::to_string(total) + "\r\n";
      }
      break;
    case Answer::Framing::chunked:
      if (!has_header(answer.headers, "Transfer-Encoding"))
        head += "Transfer-Encoding: chunked\r\n";
      break;
    case Answer::Framing::close:
      head += "Connection: close\r\n";
      break;
  }
  return head + "\r\n";
}

// How often a held answer looks at its gate.
constexpr std::chrono::milliseconds GATE_POLL{5};

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  // Returns at once without touching a timer, so answers with no delay pay nothing for the call.
  if (delay.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(use_tuple);
}

// Waits while the answer's gate holds it before this piece of its body (0: before the head).
asio::awaitable<void> wait_at_gate(const Answer& answer, std::size_t piece) {
  // Returns at once unless this is the very piece the gate holds. The gate is a bare atomic flag
  // that a test thread sets without waking anyone, hence the polling; each wait is a timer, so
  // other connections are served meanwhile.
  if (!answer.held_by || answer.held_at != piece) co_return;
  while (!answer.held_by->opened) co_await pause(GATE_POLL);
}

// Gives false when the write fails, typically because the client has gone; serve() then ends the
// session or was about to end it anyway.
template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), use_tuple);
  co_return !ec;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Without a "?" find() gives npos, and substr then returns the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// Splits at "&" and "=" before decoding, so an encoded "%26" or "%3D" stays inside its value. For
// "/a?x=1&y", "x" gives "1", "y" gives an empty string and "z" gives nothing.
std::optional<std::string> RecordedRequest::query(std::string_view name) const {
  auto question = target.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(question + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
  }
  return std::nullopt;
}

Answer Answer::json(std::string body, int status) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

Answer Answer::text(std::string body, int status) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  a.body = std::move(body);
  return a;
}

// Everything the server thread works on. Members are destroyed in reverse order, so the context,
// and with it the frames of suspended sessions, goes before the handler and the recorded requests
// that those sessions refer to.
struct LoopbackServer::State {
  explicit State(Handler h) : handler(std::move(h)) {}

  void record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(request));
  }

  // Turns a std::exception from the handler into an answer, so the client sees a 500 with the
  // message and the connection carries on as after any other answer.
  Answer answer_for(const RecordedRequest& request) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      std::cerr << "[loopback] handler failed for " << request.target << ": " << e.what() << "\n";
      return Answer::text(std::string("handler failed: ") + e.what(), 500);
    }
  }

  // One connection: requests are answered in turn while the client keeps it open.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::string server_name) {
    // Lives outside the loop because one read may take in the start of the next request; those
    // bytes must still be there for the next parser.
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      // Lifts the parser's default limit on body size, so that large uploads reach the handler.
      parser.body_limit(boost::none);
      parser.header_limit(1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      // Also the normal way out when the client closes a kept connection between requests.
      if (ec) co_return;
      const auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = message.body();
      request.server_name = server_name;
      // Recorded before the handler runs, so a test can see the request even while its answer is
      // held back or never comes.
      record(request);

      Answer answer = answer_for(request);
      if (answer.never) {
        // A timer set to the end of time never fires; the session stays suspended, holding its
        // socket open, until the context is destroyed.
        asio::steady_timer forever(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max());
        co_await forever.async_wait(use_tuple);
        co_return;
      }
      // The gate comes first, so `head_delay` starts counting when the gate opens, not when the
      // request arrived.
      co_await wait_at_gate(answer, 0);
      co_await pause(answer.head_delay);
      if (answer.raw) {
        co_await write_all(stream, *answer.raw);
        co_return;
      }
      auto wire = wire_pieces(answer);
      if (!co_await write_all(stream, head_of(answer, wire))) co_return;
      // A HEAD request gets the head that the full answer would have, including its
      // Content-Length, but no body.
      if (request.method != "HEAD") {
        std::size_t sent = 0;
        for (std::size_t i = 0; i < wire.size(); ++i) {
          // Piece 0 is skipped in both waits: its gate was passed before the head, and the delay
          // belongs between pieces.
          if (i > 0) co_await pause(answer.piece_delay);
          if (i > 0) co_await wait_at_gate(answer, i);
          std::string_view data = wire[i];
          // Cuts inside the piece that reaches the limit. With `cut_after` 10 and two pieces of 6
          // bytes, the first goes out whole (6 < 10) and the second is trimmed to 10 - 6 = 4
          // bytes. A limit beyond the whole body never triggers.
          if (answer.cut_after && sent + data.size() >= *answer.cut_after) {
            co_await write_all(stream, data.substr(0, *answer.cut_after - sent));
            if (answer.cut_with_reset) {
              // Closing with a zero linger time sends a reset instead of the orderly end.
              boost::system::error_code ignored;
              auto& socket = boost::beast::get_lowest_layer(stream);
              socket.set_option(tcp::socket::linger(true, 0), ignored);
              socket.close(ignored);
            }
            co_return;
          }
          if (!co_await write_all(stream, data)) co_return;
          sent += data.size();
        }
      }
      // With close framing the end of the connection is what marks the end of the body, so it must
      // close here even if the client asked to keep it.
      if (answer.framing == Answer::Framing::close || !message.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
#if ZK_NET_TLS
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
      if (ec) co_return;  // the client refused the certificate, for example
      // Null when the client sent no server name in its handshake, which is recorded as an empty
      // string.
      const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      co_await serve(stream, name ? name : "");
      boost::system::error_code ignored;
      stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
#endif
    co_await serve(socket, "");
    // After a cut with a reset the socket is already closed and this shutdown fails, which is why
    // its error is dropped.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  bool speaks_tls() const {
#if ZK_NET_TLS
    return tls.has_value();
#else
    return false;
#endif
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      // A failed accept ends the loop for good; sessions already running are not affected.
      if (ec) co_return;
      ++accepted;
      // As real servers do (Go's among them): a head and a body written apart would otherwise
      // wait on the client's delayed acknowledgement over a kept connection.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // The session runs detached and owns its socket, so the loop goes straight back to accepting
      // and connections are served side by side on the one thread.
      asio::co_spawn(context, session(std::move(socket)), asio::detached);
    }
  }

  Handler handler;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> recorded;
  std::atomic<std::size_t> accepted{0};
  // Declared before the context: streams in unfinished sessions use it until the context goes.
#if ZK_NET_TLS
  std::optional<asio::ssl::context> tls;
#endif
  // The hint of 1 matches the single thread that runs it. Sessions therefore switch only where
  // they await, and a handler that blocks holds up every connection.
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  std::thread thread;
};

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsIdentity> tls)
    : state_(std::make_unique<State>(std::move(handler))) {
  // The identity is loaded before the socket is opened, so bad PEM data throws from the
  // constructor with no thread started.
  if (tls) {
#if ZK_NET_TLS
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(tls->certificate_pem));
    state_->tls->use_private_key(asio::buffer(tls->private_key_pem), asio::ssl::context::pem);
#else
    throw std::logic_error("this build has no TLS");
#endif
  }
  // Port 0 lets the system choose a free one; the real number is read back after the bind, so
  // servers in parallel tests do not collide.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  // Listening starts before the constructor returns, so a client can connect at once, even if the
  // thread has not yet reached its first accept.
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Queued before the thread starts: run() returns immediately when it has no work, and the
  // pending accept then keeps it going.
  asio::co_spawn(state_->context, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

LoopbackServer::~LoopbackServer() {
  // stop() may be called from another thread and makes run() return without waiting for unfinished
  // sessions. The join must follow before `state_` is freed, since the thread holds a bare pointer
  // to it.
  state_->context.stop();
  state_->thread.join();
}

std::uint16_t LoopbackServer::port() const { return state_->port; }

std::string LoopbackServer::url() const {
  return std::string(state_->speaks_tls() ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port());
}

std::size_t LoopbackServer::connections() const { return state_->accepted; }

std::vector<RecordedRequest> LoopbackServer::requests() const {
  // Hands out a copy made under the lock, so the caller can read it while further requests arrive.
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

TlsIdentity make_self_signed_identity(const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses) {
#if !ZK_NET_TLS
  (void)dns_names;
  (void)ip_addresses;
  throw std::logic_error("this build has no TLS");
#else
  auto check = [](bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  // Gives each certificate made in this process its own serial number, since several may carry the
  // same issuer name; atomic so that threads can generate them at once.
  static std::atomic<long> serial{1};
  // Versions count from zero, so 2 means X.509 v3, the version that allows the extension added
  // below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Offsets in seconds from now: 86400 is one day. Starting in the past tolerates clocks that
  // differ a little.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  std::string common_name = !dns_names.empty() ? dns_names.front()
                            : !ip_addresses.empty() ? ip_addresses.front()
                                                    : "loopback";
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Issuer and subject are the same name, as a self-signed certificate needs. `name` points into
  // the certificate and is not freed here.
  X509_set_issuer_name(cert.get(), name);
  std::string alt_names;
  for (const auto& dns : dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  if (!alt_names.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_names.c_str());
    check(ext != nullptr, "subject alternative names");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so this one still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // later change would invalidate it.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  auto to_pem = [&](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, which is freed on return, so they are copied into a string of
    // the given size.
    return std::string(data, static_cast<std::size_t>(size));
  };
  TlsIdentity identity;
  identity.certificate_pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  identity.private_key_pem = to_pem([&](BIO* bio) {
    // No cipher and no passphrase: the key is written unencrypted, so the server can load it
    // without a password callback.
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return identity;
#endif
}

}  // namespace test_support
