// The local API as the window and an attacker reach it: raw bytes over a real connection to the
// running server, through parsing, the guard, routing, validation, the endpoints and the static
// files. The engine's clients get a transport that refuses every connection, so no input can
// make the program reach another machine.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "desktop_agent/config.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/ollama_client.hpp"
#include "desktop_agent/runner.hpp"
#include "desktop_agent/studio_api/app.hpp"
#include "desktop_agent/web_client.hpp"
#include "fuzz/fuzz_support.hpp"
#include "net/http_server.hpp"

using namespace desktop_agent;

namespace {

// The token every corpus request carries.
constexpr const char* TOKEN = "fuzz-studio-token-0123456789abcdef";
// Content of a file beside the UI folder, linked from it: no answer may ever show it.
constexpr std::string_view OUTSIDE = "zk-outside-the-ui-folder-7f3a";

class Refusing : public net::Transport {
 public:
  boost::asio::awaitable<void> exchange(const net::Request&, const net::ResponseSink&) override {
    throw net::TransportError("ConnectError", "refused");
    co_return;
  }
};

struct Server {
  boost::asio::thread_pool pool{2};
  std::unique_ptr<net::HttpServer> server;
  std::uint16_t port = 0;
  std::thread thread;

  Server() {
    const auto& root = fuzz::sandbox();
    auto ui = root / "ui";
    fuzz::write_file(ui / "index.html", "<p>okno</p>");
    fuzz::write_file(ui / "app.js", "let a = 1;");
    fuzz::write_file(ui / "sub" / "index.html", "<p>sub</p>");
    fuzz::write_file(root / "secret.txt", OUTSIDE);
    std::error_code ec;
    std::filesystem::create_symlink(root / "secret.txt", ui / "link.txt", ec);

    auto transport = std::make_shared<Refusing>();
    EngineRunner::Options options;
    options.workers = pool.get_executor();
    options.settings =
        std::make_shared<SettingsSource>(SettingsOptions{fuzz::no_token_store(), options.workers});
    options.web_factory = [transport](const AppConfig& cfg) {
      return std::make_unique<WebClient>(cfg, transport);
    };
    options.ollama_factory = [transport](const AppConfig& cfg) {
      return std::make_unique<OllamaClient>(cfg, std::chrono::seconds(5), transport);
    };
    auto runner = std::make_shared<EngineRunner>(std::move(options));
    auto app = studio_api::create_studio_app(runner, TOKEN, false);
    app.http->serve_static(ui);
    server = std::make_unique<net::HttpServer>(app.http);
    auto socket = net::BoundSocket::loopback();
    port = socket.port();
    thread = std::thread([this, s = std::move(socket)]() mutable { server->run(std::move(s)); });
    server->wait_started(std::chrono::seconds(10));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* served = new Server();  // lives as long as the process
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(served->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    for (std::size_t sent = 0; sent < size;) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    // No more requests: the server answers what it has and closes.
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
    if (answer.find(OUTSIDE) != std::string::npos) std::abort();
  }
  ::close(fd);
  return 0;
}
