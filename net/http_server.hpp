// The local API's HTTP/1.1 server: an application (routes with path parameters, a guard run
// before routing, declared request fields checked before a handler runs, static files, start-up
// and shutdown hooks) served by one coroutine per connection on an already bound socket.
// Used by the local API of the desktop agent and of the desktop program.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "net/http_client.hpp"
#include "platform/native_socket.hpp"

namespace net {

// One request as the application sees it.
struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded, without the query
  Headers headers;     // in arrival order
  std::string body;
  // Query parameters, percent-decoded ("+" is a blank), in order.
  std::vector<std::pair<std::string, std::string>> query;

  // Filled by routing: the path parameters of the matched route.
  std::map<std::string, std::string, std::less<>> params;
  // Filled by validation: the declared members of the body and query parameters that are
  // present (or have a default), with their checked values; integers are int64.
  boost::json::object body_fields;
  boost::json::object query_fields;

  // First header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The last query parameter of that name, or nothing.
  std::optional<std::string> query_value(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  Headers headers;  // Content-Length is added when the answer is sent
  std::string body;

  ServerResponse() = default;
  // Compact JSON with Content-Type application/json.
  ServerResponse(const boost::json::value& json, int status = 200);
  ServerResponse(const boost::json::object& json, int status = 200);
  ServerResponse(const boost::json::array& json, int status = 200);

  // {"detail": detail}.
  static ServerResponse error(int status, boost::json::value detail);
  static ServerResponse error(int status, const std::string& detail);
  static ServerResponse error(int status, const char* detail);
};

// Thrown by a handler (or anything it calls) to answer with this status and {"detail": detail}.
class HttpError : public base::Error {
 public:
  HttpError(int status, const std::string& detail);
  HttpError(int status, const char* detail) : HttpError(status, std::string(detail)) {}
  HttpError(int status, boost::json::value detail);
  std::string_view type_name() const noexcept override { return "HttpError"; }
  int status() const noexcept { return status_; }
  const boost::json::value& detail() const noexcept { return detail_; }

 private:
  int status_;
  boost::json::value detail_;
};

// A route that cannot be registered, or a static folder that is not there.
ZK_DEFINE_ERROR(ServerSetupError, base::Error);

// One declared member of a JSON body or one query parameter. A request that breaks the
// declaration is refused with 422 before the handler runs; `detail` then lists one entry per
// failing field: {"loc": ["body" or "query", name], "msg": Czech sentence, "type": short name}.
// An optional member may be null, which counts as absent. Lengths count characters.
struct Field {
  enum class Type { text, integer, boolean };

  std::string name;
  Type type = Type::text;
  bool required = false;
  std::optional<std::size_t> min_length;
  std::optional<std::size_t> max_length;
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  boost::json::value fallback;  // the value of an absent field; null: none

  static Field text(std::string name) { return of(std::move(name), Type::text); }
  static Field integer(std::string name) { return of(std::move(name), Type::integer); }
  static Field boolean(std::string name) { return of(std::move(name), Type::boolean); }

  Field& require() {
    required = true;
    return *this;
  }
  Field& length(std::size_t min, std::size_t max) {
    min_length = min;
    max_length = max;
    return *this;
  }
  Field& at_most(std::size_t max) {
    max_length = max;
    return *this;
  }
  Field& range(std::int64_t min, std::int64_t max) {
    minimum = min;
    maximum = max;
    return *this;
  }
  Field& or_default(boost::json::value value) {
    fallback = std::move(value);
    return *this;
  }

 private:
  static Field of(std::string name, Type type) {
    Field field;
    field.name = std::move(name);
    field.type = type;
    return field;
  }
};

// What a route takes besides its path: a JSON object body with these members (members not
// declared are ignored; no body declared: whatever is sent is ignored) and query parameters.
struct Input {
  std::optional<std::vector<Field>> body = std::nullopt;
  std::vector<Field> query = {};
};

// The application: what answers a request. Built before serving and not changed afterwards.
class HttpApp {
 public:
  using Handler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest&)>;
  // Answers a request itself (a refusal) or lets it pass with nothing.
  using Guard = std::function<std::optional<ServerResponse>(const ServerRequest&)>;
  using StartupHook = std::function<void(const boost::asio::any_io_executor& loop)>;
  using ShutdownHook = std::function<void()>;
  // Answers an error that no handler answered itself; nothing: 500 as for any other.
  using ErrorAnswer = std::function<std::optional<ServerResponse>(const std::exception&)>;

  // `pattern` is an absolute path whose segments are literals or "{name}" parameters, each
  // parameter matching one non-empty segment. Where several routes match a path, the one
  // with a literal at the first segment where they differ wins, then the earlier one. A GET
  // route also answers HEAD.
  void route(std::string method, std::string_view pattern, Handler handler, Input input = {});

  // Runs before routing for every request: routes, static files and unknown paths alike.
  void set_guard(Guard guard);

  void set_error_answer(ErrorAnswer answer);

  // Where the application's own blocking work runs (reading static files): the process's
  // worker pool. Without it, on the event loop (for tools and tests only).
  void set_workers(boost::asio::any_io_executor workers);

  // Serves the folder's files at "/" for GET and HEAD when no route matches; a folder is
  // answered with its index.html; nothing outside the folder is served. Every file goes with
  // "Cache-Control: no-cache" and an ETag, and a request whose If-None-Match names the current
  // one gets 304 without a body: the page never runs stale code after an update, and is not
  // sent again while unchanged. Fails with ServerSetupError when `folder` is not an existing
  // folder.
  void serve_static(const std::filesystem::path& folder);

  // Start-up hooks run on the server's event loop before the first connection is accepted;
  // shutdown hooks run there once no more requests are taken.
  void on_startup(StartupHook hook);
  void on_shutdown(ShutdownHook hook);

  // The answer to one request: guard, routing, validation, the handler, and every error turned
  // into {"detail": …} (HttpError: its status; anything else: 500). Unknown paths get 404, a
  // known path with another method 405. Cancellation passes through.
  boost::asio::awaitable<ServerResponse> answer(ServerRequest& request) const;

  void run_startup(const boost::asio::any_io_executor& loop) const;
  void run_shutdown() const;

 private:
  struct Route;
  // Blocking: runs on the workers.
  std::optional<ServerResponse> static_file(const ServerRequest& request) const;

  std::vector<std::shared_ptr<const Route>> routes_;
  Guard guard_;
  ErrorAnswer error_answer_;
  boost::asio::any_io_executor workers_;
  std::optional<std::filesystem::path> static_root_;
  std::vector<StartupHook> startup_;
  std::vector<ShutdownHook> shutdown_;
};

using NativeSocket = platform::NativeSocket;

// An IPv4 TCP socket bound to 127.0.0.1 at a port the system picked, not yet listening; it is
// closed with the object unless handed to a server.
class BoundSocket {
 public:
  static BoundSocket loopback();

  BoundSocket(BoundSocket&& other) noexcept;
  BoundSocket& operator=(BoundSocket&& other) noexcept;
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  ~BoundSocket();

  std::uint16_t port() const { return port_; }
  NativeSocket release();

 private:
  BoundSocket(NativeSocket socket, std::uint16_t port) : socket_(socket), port_(port) {}
  std::optional<NativeSocket> socket_;
  std::uint16_t port_ = 0;
};

// Raises the soft limit of open descriptors to the hard one: every connection holds one, and
// desktops often start programs with a soft limit of 1024. HttpServer::run calls it.
void raise_descriptor_limit();

// Serves an application on its own event loop.
class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const HttpApp> app);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on `socket` and serves on the calling thread until request_exit(): runs the
  // start-up hooks, accepts connections, and on exit stops accepting, ends open connections
  // (cancelling their handlers), runs the shutdown hooks and returns once the event loop has
  // no more work. Call once.
  void run(BoundSocket socket);

  // Safe from any thread, also before run() and after it returned.
  void request_exit();
  // True once the start-up hooks have run and connections are accepted.
  bool started() const;
  // Waits until started() or the limit has passed; returns started().
  bool wait_started(std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<const HttpApp> app_;
  std::unique_ptr<State> state_;
};

}  // namespace net
