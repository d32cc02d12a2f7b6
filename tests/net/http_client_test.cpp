/*
 * Runs the HTTP client against real sockets on the loopback address and against an in-memory
 * transport that replays queued replies, and checks what comes back, what went out and how
 * failures are named. Most tests describe a server reply as an Answer, start a LoopbackServer with
 * it, and pass a request through send() or failure_of(), which build a new client per call. Tests
 * of kept connections hold on to one client instead, because the idle connection must survive from
 * one request to the next. Limits are short only where a wait is meant to run out; elsewhere they
 * are long, so that a busy machine does not cause false failures.
 */
#include "net/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/run_blocking.hpp"
#include "tests/support/content_encoding.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/memory_transport.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unserved_ports.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Answer;
using test_support::Encoding;
using test_support::LoopbackServer;
using test_support::MemoryTransport;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// Limits that only a peer that never answers reaches, however busy the machine.
const net::Timeouts GENEROUS = net::Timeouts::all(30s);

net::Request get(std::string url, net::Timeouts timeouts = GENEROUS) {
  net::Request request;
  request.url = std::move(url);
  request.timeouts = timeouts;
  return request;
}

// Runs one exchange to its end on a client that lives only for this call, so no connection is
// carried over to the next call. A null transport leads to real network traffic; a MemoryTransport
// passed in stays with the caller, who can inspect it afterwards.
net::Response send(net::Request request, std::size_t max_body = net::HttpClient::DEFAULT_MAX_BODY,
                   std::shared_ptr<net::Transport> transport = nullptr) {
  net::HttpClient client(std::move(transport));
  return net::run_blocking(client.send(std::move(request), max_body));
}

// The kind of the TransportError that `request` ends with, and its message.
std::pair<std::string, std::string> failure_of(
    net::Request request, std::size_t max_body = net::HttpClient::DEFAULT_MAX_BODY,
    std::shared_ptr<net::Transport> transport = nullptr) {
  // Only TransportError is turned into a result. Another exception type leaves this function and
  // fails the test, and a request that succeeds yields "no failure", which matches no expected
  // kind.
  try {
    send(std::move(request), max_body, std::move(transport));
  } catch (const net::TransportError& e) {
    return {e.kind(), e.what()};
  }
  return {"no failure", ""};
}

// A body that compresses well but not to nothing, so that encoded and decoded sizes differ.
std::string sample_body(std::size_t size) {
  std::string body;
  for (std::size_t i = 0; body.size() < size; ++i) body += "line " + std::to_string(i % 97) + "\n";
  body.resize(size);
  return body;
}

// The answer is captured by value, so the handler stays valid after the caller's variable is gone,
// and each request gets its own copy.
LoopbackServer::Handler always(Answer answer) {
  return [answer](const RecordedRequest&) { return answer; };
}

TEST(HttpClientFailures, EachFailureHasItsKindAndKeepsSecretsOutOfTheMessage) {
  struct Case {
    std::string_view name;
    Answer answer;
    net::Timeouts timeouts;
    std::string_view kind;
  };
  // Starts from a complete answer with a 4000-byte body and applies one change, so that a case
  // differs from a good answer only in what it names.
  auto with = [](auto change) {
    Answer a = Answer::text(sample_body(4000));
    change(a);
    return a;
  };
  // Only the cases that must time out get a short limit, and their peer waits far longer.
  auto short_reads = net::Timeouts{30s, 30s, 200ms};
  // The three limits are connect, write and read, in that order. The delayed cases wait 600 ms
  // against a read limit of 200 ms, three times as long, so the limit is what ends them.
  const Case cases[] = {
      {"never answers", with([](Answer& a) { a.never = true; }), short_reads, "ReadTimeout"},
      {"head too late", with([](Answer& a) { a.head_delay = 600ms; }), short_reads, "ReadTimeout"},
      {"stalls between chunks", with([](Answer& a) {
         // The head and "first" arrive in time; the 600 ms pause before "second" is what breaks
         // the limit. This shows that the read limit still applies once the body has begun.
         a.pieces = {"first", "second"};
         a.framing = Answer::Framing::chunked;
         a.piece_delay = 600ms;
       }),
       short_reads, "ReadTimeout"},
      {"closes mid-body", with([](Answer& a) { a.cut_after = 1000; }), GENEROUS,
       "RemoteProtocolError"},
      {"closes mid-chunk", with([](Answer& a) {
         a.framing = Answer::Framing::chunked;
         a.cut_after = 1000;
       }),
       GENEROUS, "RemoteProtocolError"},
      {"resets mid-body", with([](Answer& a) {
         a.cut_after = 1000;
         // A reset makes the read itself fail, while an ordinary close looks like an early end of
         // the stream. Hence ReadError here and RemoteProtocolError in the two cases above.
         a.cut_with_reset = true;
       }),
       GENEROUS, "ReadError"},
      {"closes without answer", with([](Answer& a) { a.raw = ""; }), GENEROUS,
       "RemoteProtocolError"},
      {"answers something else", with([](Answer& a) { a.raw = "SSH-2.0-OpenSSH_9.2\r\n\r\n"; }),
       GENEROUS, "RemoteProtocolError"},
      {"bad gzip", with([](Answer& a) { a.headers.emplace_back("Content-Encoding", "gzip"); }),
       GENEROUS, "DecodingError"},
      {"gzip cut short with complete framing", with([](Answer& a) {
         // Content-Length says 20 and exactly 20 bytes follow, so the HTTP framing is complete.
         // Only the decoder can notice that the gzip stream has no end.
         a.raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" +
                 test_support::encode(sample_body(4000), Encoding::gzip).substr(0, 20);
       }),
       GENEROUS, "DecodingError"},
  };
  for (const auto& c : cases) {
    LoopbackServer server(always(c.answer));
    // The query, a header and the body each contain the word "secret", so the single substring
    // check below covers all three places from which a message could quote the request.
    auto request = get(server.url() + "/api/x?token=query-secret", c.timeouts);
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer header-secret"}};
    request.body = R"({"password":"body-secret"})";
    auto [kind, message] = failure_of(request);
    EXPECT_EQ(kind, c.kind) << c.name << ": " << message;
    EXPECT_THAT(message, Not(HasSubstr("secret"))) << c.name;
  }
}

TEST(HttpClientFailures, ConnectionFailures) {
  test_support::RefusingPort refusing;
  EXPECT_EQ(failure_of(get(refusing.url())).first, "ConnectError");

  test_support::SilentPort unreachable(/*full_backlog=*/true);
  // A full backlog leaves the connection attempt pending instead of refusing it, so the 200 ms
  // connect limit ends the wait. With a refusal, as above, the kind would be ConnectError.
  EXPECT_EQ(failure_of(get(unreachable.url(), {200ms, 30s, 30s})).first, "ConnectTimeout");

  // The connect limit covers the TLS handshake: the silent port takes the connection but never
  // answers the greeting.
  test_support::SilentPort silent;
  auto tls_url = "https://127.0.0.1:" + std::to_string(silent.port());
  EXPECT_EQ(failure_of(get(tls_url, {200ms, 30s, 30s})).first, "ConnectTimeout");

  // Nor does it read, so a large body cannot be sent.
  auto upload = get(silent.url(), {30s, 200ms, 30s});
  upload.method = "PUT";
  // 32 MiB is meant to be far more than the socket buffers take in. A small body would fit into
  // them, the write would succeed, and the request would then wait on the read limit instead.
  upload.body.assign(32 * 1024 * 1024, 'x');
  EXPECT_EQ(failure_of(upload).first, "WriteTimeout");

  // One URL for each way to be unusable: a scheme other than HTTP, no scheme, no host, and a port
  // above 65535.
  for (auto url : {"ftp://example.com/x", "example.com", "http://", "http://host:99999/"})
    EXPECT_EQ(failure_of(get(url)).first, "InvalidUrl") << url;
}

TEST(HttpClientFailures, CancellationIsNotATransportFailure) {
  // Shutdown cancels the waiting request: it must end at once, and not as a network failure
  // that would be reported to the user.
  namespace asio = boost::asio;
  // The two peers hold the request at different stages: this one while it is still connecting, the
  // silent server after it has connected and waits for an answer.
  test_support::SilentPort hanging_connect(/*full_backlog=*/true);
  Answer never;
  never.never = true;
  LoopbackServer silent_server(always(never));
  for (auto url : {hanging_connect.url(), silent_server.url()}) {
    asio::io_context context;
    asio::cancellation_signal cancel;
    std::exception_ptr outcome;
    // The request is passed as a parameter, not captured, because parameters are moved into the
    // coroutine frame. A capture would live in the temporary lambda object, which is destroyed
    // before the coroutine runs. The client is a local of the coroutine, so it outlives the send.
    asio::co_spawn(
        context,
        [](net::Request request) -> asio::awaitable<void> {
          net::HttpClient client;
          co_await client.send(std::move(request));
        }(get(url)),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { outcome = e; }));
    // 50 ms give the request time to reach its wait. The timer runs on the same context, and a
    // single thread runs that context, so the signal is not emitted while the coroutine is
    // executing.
    asio::steady_timer soon(context, 50ms);
    soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    // Returns once both the timer and the request are done. If the cancellation were ignored, the
    // request would go on until its 30 s limit and end in a TransportError, which the first
    // handler below reports.
    context.run();
    try {
      // Rethrowing a null exception_ptr is undefined, so the test stops here if the request ended
      // without an exception.
      ASSERT_TRUE(outcome) << url;
      std::rethrow_exception(outcome);
    } catch (const net::TransportError& e) {
      ADD_FAILURE() << url << ": " << e.what();
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted) << url;
    }
  }
}

TEST(HttpClientTimeouts, EachWaitHasItsOwnLimit) {
  // Five pieces 200 ms apart take longer than the read limit in all, but no single wait comes
  // near it, even when a busy machine wakes the server late.
  Answer slow = Answer::text("");
  slow.head_delay = 200ms;
  slow.pieces = {"a", "b", "c", "d", "e"};
  slow.piece_delay = 200ms;
  slow.framing = Answer::Framing::chunked;
  LoopbackServer server(always(slow));
  // Each wait is about 200 ms, which leaves some 800 ms to spare before the read limit.
  auto response = send(get(server.url(), {30s, 30s, 1000ms}));
  EXPECT_EQ(response.body, "abcde");
}

TEST(HttpClientBodies, DecodesAndLimitsTheDecodedSize) {
  const std::string body = sample_body(200000);
  // Every encoding is combined with every framing, 12 pairs in all, since decoding and finding the
  // end of the body must work together.
  for (auto encoding :
       {Encoding::identity, Encoding::gzip, Encoding::deflate, Encoding::raw_deflate}) {
    for (auto framing :
         {Answer::Framing::length, Answer::Framing::chunked, Answer::Framing::close}) {
      Answer answer = Answer::text("");
      answer.pieces = {body.substr(0, 70000), body.substr(70000)};
      answer.encoding = encoding;
      answer.framing = framing;
      LoopbackServer server(always(answer));
      auto label = std::string(test_support::content_encoding_name(encoding)) + "/" +
                   std::to_string(static_cast<int>(framing));

      // The limit is inclusive and counts decoded bytes: exactly 200000 passes here, and 199999
      // fails below even where the compressed body is far smaller.
      auto response = send(get(server.url()), body.size());
      EXPECT_EQ(response.status, 200) << label;
      // Comparing inside EXPECT_TRUE keeps 200000 bytes of text out of the failure output; the
      // size is printed instead.
      EXPECT_TRUE(response.body == body) << label << ": " << response.body.size() << " bytes";

      auto [kind, message] = failure_of(get(server.url()), body.size() - 1);
      EXPECT_EQ(kind, "RemoteProtocolError") << label;
    }
  }
}

TEST(HttpClientBodies, DecodingDoesNotDependOnHowTheBodyIsSplit) {
  const std::string body = sample_body(3000);
  for (auto encoding : {Encoding::gzip, Encoding::deflate, Encoding::raw_deflate}) {
    auto encoded = test_support::encode(body, encoding);
    Reply reply;
    reply.headers = {
        {"Content-Encoding", std::string(test_support::content_encoding_name(encoding))}};
    // One piece per byte puts a break at every possible position, including inside the gzip header
    // and its closing checksum, so the decoder has to carry its state from piece to piece.
    for (char byte : encoded) reply.pieces.emplace_back(1, byte);
    auto transport = std::make_shared<MemoryTransport>();
    transport->push(reply);
    EXPECT_TRUE(send(get("http://h/"), body.size(), transport).body == body)
        << test_support::content_encoding_name(encoding);
  }
  // Two gzip members one after the other are one body.
  auto transport = std::make_shared<MemoryTransport>();
  Reply twice;
  twice.headers = {{"Content-Encoding", "gzip"}};
  twice.body = test_support::encode("first,", Encoding::gzip) +
               test_support::encode("second", Encoding::gzip);
  transport->push(twice);
  // A decoder that stopped at the end of the first member would return only "first,".
  EXPECT_EQ(send(get("http://h/"), 100, transport).body, "first,second");
}

TEST(HttpClientBodies, AnswersWithoutBodyEndWithTheHead) {
  // The server keeps the connection open, so waiting for a body would run into the limit.
  struct Case {
    std::string_view method;
    int status;
  };
  for (auto [method, status] :
       std::initializer_list<Case>{{"HEAD", 200}, {"GET", 204}, {"GET", 304}}) {
    Answer answer;
    answer.status = status;
    // Announces 1000 bytes that never come. HEAD, 204 and 304 have no body whatever the length
    // says; a client that believed the header would wait and fail with ReadTimeout after 500 ms.
    answer.headers = {{"Content-Length", "1000"}};
    LoopbackServer server(always(answer));
    auto request = get(server.url(), {2s, 2s, 500ms});
    request.method = method;
    // Without this the client asks for "close", and a connection closed after the head could hide
    // a client that waits for a body.
    request.headers = {{"Connection", "keep-alive"}};
    auto response = send(request);
    EXPECT_EQ(response.status, status) << method;
    EXPECT_EQ(response.body, "") << method;
  }
}

TEST(HttpClientAnswers, RedirectsAreReturnedNotFollowed) {
  Answer redirect = Answer::text("moved", 302);
  redirect.headers.emplace_back("Location", "/elsewhere");
  LoopbackServer server(always(redirect));
  auto response = send(get(server.url() + "/start"));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.reason, "Found");
  // The server sent "Location", so this also checks that the look-up ignores case.
  EXPECT_EQ(response.header("location"), "/elsewhere");
  EXPECT_EQ(response.body, "moved");
  // Exactly one request shows that nothing was sent to /elsewhere. It has to be an ASSERT, as the
  // next line indexes the list.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/start");
}

TEST(HttpClientAnswers, RepeatedHeadersKeepTheirOrder) {
  Answer answer = Answer::json("{}");
  // The same name comes in two spellings with another header in between, so the look-up must
  // ignore case, skip the stranger and keep the order of arrival. The values must also stay
  // separate, not be joined into one.
  answer.headers.insert(answer.headers.end(), {{"Set-Cookie", "hb_session=abc; HttpOnly"},
                                               {"X-Other", "1"},
                                               {"set-cookie", "theme=dark"},
                                               {"Set-Cookie", "lang=cs; Path=/"}});
  LoopbackServer server(always(answer));
  auto response = send(get(server.url()));
  EXPECT_THAT(response.headers_named("Set-Cookie"),
              ElementsAre("hb_session=abc; HttpOnly", "theme=dark", "lang=cs; Path=/"));
  EXPECT_EQ(response.media_type(), "application/json");
}

TEST(HttpClientAnswers, MediaTypeAndCharset) {
  struct Case {
    std::string_view content_type, media_type, charset;
  };
  // The rows cover upper case, stray spaces, a parameter before the charset, a quoted value, a
  // missing charset and an empty header. Both results are expected in lower case and without
  // quotes.
  for (auto [content_type, media_type, charset] : std::initializer_list<Case>{
           {"Image/JPEG; charset=UTF-8", "image/jpeg", "utf-8"},
           {" text/html ;q=1; Charset=\"ISO-8859-2\"", "text/html", "iso-8859-2"},
           {"application/pdf", "application/pdf", ""},
           {"", "", ""},
       }) {
    net::Response response;
    response.headers = {{"content-type", std::string(content_type)}};
    EXPECT_EQ(response.media_type(), media_type) << content_type;
    EXPECT_EQ(response.charset(), charset) << content_type;
  }
  // With no Content-Type header at all the result is the same empty string as for an empty one.
  EXPECT_EQ(net::Response{}.media_type(), "");
}

TEST(HttpClientRequests, WireCarriesDefaultsCallerHeadersAndLength) {
  LoopbackServer server(always(Answer::json("{}")));
  // Through a host name, so the look-up path is used too.
  auto url = "http://localhost:" + std::to_string(server.port()) + "/api/chat?x=1";
  auto request = get(url);
  request.method = "POST";
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = R"({"model":"m"})";
  send(request);

  auto get_request = get(server.url() + "/api/tags");
  send(get_request);

  auto empty_post = get(server.url() + "/x");
  empty_post.method = "POST";
  send(empty_post);

  // Each send() returns only after its answer, so the records are in the order of the calls above.
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, "/api/chat?x=1");
  EXPECT_THAT(
      recorded[0].headers,
      ElementsAre(Pair("Host", "localhost:" + std::to_string(server.port())),
                  Pair("Accept-Encoding", "gzip, deflate"), Pair("Connection", "close"),
                  Pair("User-Agent", "Zentadok-Orlenza"), Pair("Accept", "application/json"),
                  Pair("Content-Type", "application/json"), Pair("Content-Length", "13")));
  EXPECT_EQ(recorded[0].body, R"({"model":"m"})");
  EXPECT_EQ(recorded[1].header("Accept"), "*/*");
  // A GET without a body sends no length, while an empty POST sends 0, which tells the server that
  // no body follows.
  EXPECT_EQ(recorded[1].header("Content-Length"), std::nullopt);
  EXPECT_EQ(recorded[2].header("Content-Length"), "0");
}

// A kept connection carries the next request when its answer was read to the end and neither
// side asked to close it; otherwise the next request gets a fresh one.
TEST(HttpClientKeepAlive, ConnectionsAreKeptOnlyWhileBothSidesCan) {
  struct Case {
    std::string_view name;
    std::function<void(Answer&)> first;  // the first answer; the second is a plain one
    std::function<void(net::Request&)> request;
    std::size_t max_body;
    // Connections the server saw for the two requests: 1 means the second request reused the first
    // connection, 2 means it got a new one.
    std::size_t connections;
  };
  auto none = [](auto&) {};
  const Case cases[] = {
      {"kept", none, none, 100, 1},
      {"server says close", [](Answer& a) { a.headers.emplace_back("Connection", "close"); }, none,
       100, 2},
      {"body ends with the connection", [](Answer& a) { a.framing = Answer::Framing::close; }, none,
       100, 2},
      {"caller says close", none,
       [](net::Request& r) { r.headers.emplace_back("Connection", "close"); }, 100, 2},
      {"answer not read to its end", [](Answer& a) { a.body = sample_body(500); }, none, 100, 2},
  };
  for (const auto& c : cases) {
    // The handler runs on the server's side while the test thread waits in run_blocking, so the
    // counter is shared between threads.
    std::atomic<int> index{0};
    LoopbackServer server([&](const RecordedRequest&) {
      Answer a = Answer::text("ok");
      if (index++ == 0) c.first(a);
      return a;
    });
    // Both requests must go through this one client, because the idle connection belongs to its
    // transport.
    net::HttpClient client(net::make_beast_transport(net::KeepAlive{}));
    for (int i = 0; i < 2; ++i) {
      auto request = get(server.url() + "/x");
      if (i == 0) c.request(request);
      try {
        net::run_blocking(client.send(std::move(request), c.max_body));
      } catch (const net::TransportError&) {
        // Only that case may throw: its first answer has 500 bytes against a limit of 100. The
        // unread rest would be taken for the start of the next answer, so the connection cannot be
        // kept.
        EXPECT_EQ(c.name, "answer not read to its end");
      }
    }
    EXPECT_EQ(server.connections(), c.connections) << c.name;
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 2u) << c.name;
    // Here the transport keeps connections, so the client leaves out its usual "Connection:
    // close". In the "caller says close" case this also shows that the header stays with the
    // request it was set on.
    EXPECT_EQ(recorded[1].header("Connection"), std::nullopt) << c.name;
  }
}

// A kept connection that breaks before the first byte of its answer was closed by the server
// while idle: the request goes again, once, over a fresh connection. A fresh connection that
// breaks, a time-out and a break after the answer began are failures as before.
TEST(HttpClientKeepAlive, StaleConnectionIsReplacedOnceAndOnlyBeforeTheAnswer) {
  auto gone = [] {
    Answer a;
    a.raw = "";
    return a;
  };
  auto cut = [] {
    Answer a = Answer::text(sample_body(4000));
    a.cut_after = 100;
    return a;
  };
  auto silent = [] {
    Answer a;
    a.never = true;
    return a;
  };
  struct Case {
    std::string_view name;
    // Answers of the requests after the first (which is plain), in arrival order.
    std::vector<Answer> later;
    std::string_view outcome;  // the second request's: "ok" or its failure's kind
    std::size_t requests;      // as the server saw them
    std::size_t connections;
  };
  // In the first case the server sees /first, then /second on the kept connection, then /second
  // again on a fresh one: 3 requests, 2 connections. The second case has the same counts but ends
  // in a failure, which shows that the repeat happens once. The last two are not repeated.
  const Case cases[] = {
      {"closed while idle", {gone(), Answer::text("ok")}, "ok", 3, 2},
      {"closed again on the fresh connection", {gone(), gone()}, "RemoteProtocolError", 3, 2},
      {"broken after the answer began", {cut()}, "RemoteProtocolError", 2, 1},
      {"silent", {silent()}, "ReadTimeout", 2, 1},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::size_t index = 0;
    LoopbackServer server([&](const RecordedRequest&) {
      std::lock_guard lock(mutex);
      std::size_t i = index++;
      // Request 0 gets the plain answer and request i gets later[i - 1]. Beyond the list the
      // answer is plain again, so an unwanted repeat shows up as "ok" and a higher count instead
      // of reading past the end.
      if (i == 0 || i > c.later.size()) return Answer::text("ok");
      return c.later[i - 1];
    });
    net::HttpClient client(net::make_beast_transport(net::KeepAlive{}));
    // Its answer is read to the end, which leaves an idle connection for the second request to
    // pick up.
    net::run_blocking(client.send(get(server.url() + "/first")));
    std::string outcome;
    // A short read limit only where the server stays silent.
    const auto limits = c.outcome == "ReadTimeout" ? net::Timeouts{30s, 30s, 300ms} : GENEROUS;
    try {
      // The body "ok" doubles as the expected outcome of a success, so one comparison serves both
      // success and failure.
      outcome = net::run_blocking(client.send(get(server.url() + "/second", limits))).body;
    } catch (const net::TransportError& e) {
      outcome = e.kind();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    EXPECT_EQ(server.connections(), c.connections) << c.name;
  }
}

TEST(HttpClientKeepAlive, ConnectionIdleBeyondTheLimitIsNotReused) {
  LoopbackServer server(always(Answer::text("ok")));
  // Long enough that two exchanges in a row stay within it on a busy machine; the sleep below
  // outlasts it whatever the load (a sleep is never shorter than asked).
  constexpr auto IDLE_LIMIT = 1s;
  net::HttpClient client(net::make_beast_transport(net::KeepAlive{IDLE_LIMIT}));
  net::run_blocking(client.send(get(server.url() + "/a")));
  net::run_blocking(client.send(get(server.url() + "/b")));
  // Reuse has to be shown first. Without this check, a client that never kept a connection could
  // not be told from one that dropped it for its age.
  EXPECT_EQ(server.connections(), 1u);
  std::this_thread::sleep_for(IDLE_LIMIT + 100ms);
  net::run_blocking(client.send(get(server.url() + "/c")));
  EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClientRequests, TransportGetsTheRequestAsBuilt) {
  auto transport = std::make_shared<MemoryTransport>();
  transport->push(Reply::json("{}"));
  auto request = get("HTTPS://Example.COM:443/soubory/účet 1.pdf?q=a b#frag");
  request.method = "PUT";
  request.headers = {{"user-agent", "Custom/1"}, {"Authorization", "Bearer t"}};
  request.body = "abc";
  send(request, 100, transport);

  auto sent = transport->requests();
  ASSERT_EQ(sent.size(), 1u);
  // Only characters not allowed in a URL are rewritten, as UTF-8 bytes: "ú" becomes %C3%BA, "č"
  // %C4%8D and a space %20. The scheme, host, port and fragment stay as the caller wrote them.
  EXPECT_EQ(sent[0].url, "HTTPS://Example.COM:443/soubory/%C3%BA%C4%8Det%201.pdf?q=a%20b#frag");
  // Unlike the URL, the Host header is in lower case and drops 443, the default port of https. The
  // caller's "user-agent" replaces the client's own despite its spelling, and appears among the
  // caller's headers.
  EXPECT_THAT(sent[0].headers,
              ElementsAre(Pair("Host", "example.com"), Pair("Accept", "*/*"),
                          Pair("Accept-Encoding", "gzip, deflate"), Pair("Connection", "close"),
                          Pair("user-agent", "Custom/1"), Pair("Authorization", "Bearer t"),
                          Pair("Content-Length", "3")));
  EXPECT_EQ(sent[0].timeouts.read, GENEROUS.read);
}

TEST(HttpClientRequests, HeadersThatWouldBreakTheRequestAreRefused) {
  auto transport = std::make_shared<MemoryTransport>();
  // A line break in the value would start a second header, here X-Evil. The other two have a name
  // with a space and an empty name, neither of which is a valid header name.
  for (net::Headers headers : {net::Headers{{"Authorization", "Bearer tok\r\nX-Evil: 1"}},
                               net::Headers{{"Bad Name", "v"}}, net::Headers{{"", "v"}}}) {
    auto request = get("http://h/");
    request.headers = headers;
    auto [kind, message] = failure_of(request, 100, transport);
    EXPECT_EQ(kind, "LocalProtocolError") << headers[0].first;
    EXPECT_THAT(message, Not(HasSubstr("tok")));
  }
  // The refusal comes before the transport is called, so nothing has been sent, and no reply had
  // to be queued.
  EXPECT_TRUE(transport->requests().empty());
}

TEST(HttpClientRequests, TransportFailuresPassThroughUnchanged) {
  auto transport = std::make_shared<MemoryTransport>();
  // Replies are used up in the order they are pushed: this failure goes to /a, the cut JSON to /b.
  // Both calls share the transport, though each builds its own client.
  transport->push_failure("ReadTimeout");
  Reply cut = Reply::json("{\"par");
  cut.failure_after_body = "RemoteProtocolError";
  transport->push(cut);
  EXPECT_EQ(failure_of(get("http://h/a"), 100, transport).first, "ReadTimeout");
  EXPECT_EQ(failure_of(get("http://h/b"), 100, transport).first, "RemoteProtocolError");
}

TEST(HttpClientStream, DeliversDecodedPiecesAsTheyArrive) {
  Answer answer;
  answer.pieces = {R"({"status":"pulling"})"
                   "\n",
                   R"({"completed":10})"
                   "\n",
                   R"({"status":"success"})"
                   "\n"};
  answer.encoding = Encoding::gzip;
  answer.framing = Answer::Framing::chunked;
  answer.piece_delay = 200ms;
  LoopbackServer server(always(answer));

  // Head and data go into one list, so the final comparison also checks that on_head ran before
  // the first on_data.
  std::vector<std::string> events;
  net::ResponseSink sink;
  sink.on_head = [&](const net::Response& head) {
    events.push_back("head " + std::to_string(head.status));
  };
  // Makes a string of the view, so the stored event does not depend on the client's buffer after
  // the call.
  sink.on_data = [&](std::string_view data) { events.emplace_back(data); };
  net::HttpClient client;
  auto head = net::run_blocking(client.stream(get(server.url()), sink));
  EXPECT_EQ(head.status, 200);
  // The data went to the sink alone, so the returned response has an empty body. Its headers stay
  // as received: Content-Encoding is still there although the pieces were delivered decoded.
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Encoding"), "gzip");
  // Each piece was flushed by the server before the pause, so it arrives on its own.
  EXPECT_THAT(events,
              ElementsAre("head 200", answer.pieces[0], answer.pieces[1], answer.pieces[2]));
}

TEST(HttpClientStream, ExceptionsOfTheSinkReachTheCallerUnchanged) {
  // Has no base class, so a handler for std::exception or TransportError would not catch it. It
  // reaches the test only if the client passes it on as it is.
  struct Stop {
    int code;
  };
  Answer endless;
  // 50 pieces at 100 ms apart last about 5 s, so the answer is still under way when the sink
  // throws.
  endless.pieces = std::vector<std::string>(50, "data\n");
  endless.framing = Answer::Framing::chunked;
  endless.piece_delay = 100ms;
  LoopbackServer server(always(endless));
  // The first round throws from on_head with code 1; the second lets the head pass and throws from
  // on_data with code 2.
  for (bool in_head : {true, false}) {
    net::ResponseSink sink;
    sink.on_head = [&](const net::Response&) {
      if (in_head) throw Stop{1};
    };
    sink.on_data = [](std::string_view) { throw Stop{2}; };
    net::HttpClient client;
    try {
      net::run_blocking(client.stream(get(server.url()), sink));
      ADD_FAILURE() << "no exception";
    } catch (const Stop& stop) {
      EXPECT_EQ(stop.code, in_head ? 1 : 2);
    }
  }
}

TEST(HttpClientTls, CertificatesAreVerifiedAgainstTheTrustStoreAndTheHostName) {
  auto identity = test_support::make_self_signed_identity({"localhost"}, {"127.0.0.1"});
  LoopbackServer server(always(Answer::text("secure")), identity);
  auto localhost = "https://localhost:" + std::to_string(server.port()) + "/";

  // The system's store does not know a certificate made a moment ago.
  auto [kind, message] = failure_of(get(localhost));
  EXPECT_EQ(kind, "TlsError") << message;

  test_support::TempDir dir;
  test_support::write_text(dir.path() / "trusted.pem", identity.certificate_pem);
  // OpenSSL takes its default certificate file from this variable. It stays set to the end of the
  // test, and send() builds a new client each time, so later calls see the file as it is then.
  test_support::ScopedEnv trust("SSL_CERT_FILE", (dir.path() / "trusted.pem").string());
  auto response = send(get(localhost));
  EXPECT_EQ(response.body, "secure");
  EXPECT_EQ(send(get(server.url())).body, "secure");
  auto recorded = server.requests();
  // The refused attempt at the start is not among them: it failed in the handshake, before a
  // request was sent.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].server_name, "localhost");
  EXPECT_EQ(recorded[1].server_name, "") << "an address is never sent as server name";

  // A body framed by the end of the connection, which the server ends without a TLS goodbye.
  Answer until_close = Answer::text(sample_body(100000));
  until_close.framing = Answer::Framing::close;
  until_close.encoding = Encoding::gzip;
  LoopbackServer closing(always(until_close), identity);
  // The client must return all 100000 decoded bytes and not treat the abrupt end as a failure.
  // until_close.body is the plain text; the compression happens on the way out.
  EXPECT_TRUE(send(get(closing.url())).body == until_close.body);

  // A trusted certificate for another name is refused.
  auto other = test_support::make_self_signed_identity({"other.example"}, {});
  LoopbackServer impostor(always(Answer::text("x")), other);
  // Overwrites the file that SSL_CERT_FILE points to, so this certificate is now in the store and
  // the wrong host name is the only reason left to refuse it.
  test_support::write_text(dir.path() / "trusted.pem", other.certificate_pem);
  EXPECT_EQ(failure_of(get("https://localhost:" + std::to_string(impostor.port()))).first,
            "TlsError");
}

}  // namespace
