// The Windows build has no TLS: an https address fails with the reason and is never sent as
// plain HTTP.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "net/http_client.hpp"
#include "net/run_blocking.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The https address points at a real loopback listener, so the test can check both the error and
// that no connection arrived.
TEST(NoTls, HttpsAddressesFailWithTheReasonAndNothingReachesTheServer) {
  static_assert(!ZK_NET_TLS);
  asio::io_context context;
  // Port 0 lets the system pick a free port, which the request's URL then reads back from the
  // listener.
  tcp::acceptor listener(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Without this, the accept at the end would wait forever in the passing case, where no
  // connection is queued.
  listener.non_blocking(true);
  net::Request request;
  request.url =
      "https://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/api/auth/login";
  try {
    net::run_blocking(net::HttpClient().send(request));
    FAIL() << "an https request was answered";
  } catch (const net::TransportError& e) {
    EXPECT_EQ(e.kind(), net::transport_kind::TLS_UNAVAILABLE);
    EXPECT_NE(std::string(e.what()).find("HTTPS není v tomto sestavení k dispozici."),
              std::string::npos)
        << e.what();
  }
  tcp::socket peer(context);
  boost::system::error_code accepted;
  // A connection made during the send would still be queued here and accepted without an error.
  listener.accept(peer, accepted);
  EXPECT_EQ(accepted, asio::error::would_block) << "a connection was made";
}

}  // namespace
