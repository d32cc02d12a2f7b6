// The client of the web service's document inbox: signing in, listing the inbox, downloading
// one document's file and setting a document's status. The engine makes one for every sync,
// the login endpoint one for every login. Each operation is one request on its own connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/web_protocol.hpp"
#include "net/http_client.hpp"

namespace desktop_agent {

// Any failed web operation; what() is the Czech sentence for the user.
ZK_DEFINE_ERROR_OF_KIND(SyncError, base::Error, base::ErrorKind::peer_failed);
// The web service refused the name and password or the stored login token.
ZK_DEFINE_ERROR_OF_KIND(AuthExpired, SyncError, base::ErrorKind::unauthenticated);

// The command line that signs the agent in, named by the messages that ask the user to.
inline constexpr std::string_view LOGIN_COMMAND = "orlenza login";

// What a log-in learned; the caller decides where it goes (the settings, for one).
struct WebLogin {
  std::string session_token;
  std::optional<std::int64_t> user_id;
  std::string username;      // the service's name for the user, else the name signed in with
  boost::json::object user;  // the answer's user object ({} when it has none)
};

class WebClient {
 public:
  // Validates the settings first (base::ValidationError passes on, no client is made) and keeps
  // its own copy of them.
  explicit WebClient(const AppConfig& settings,
                     std::shared_ptr<net::Transport> transport = nullptr);

  // `server_url` without its trailing "/" characters.
  const std::string& base() const { return base_; }

  // Signs in and returns what the service said, once every check has passed. The client's
  // own later operations then go with the new token; nothing is saved here.
  boost::asio::awaitable<WebLogin> login(std::string username, std::string password);

  // Inbox documents in the service's order; with a user_id in the settings only that user's.
  boost::asio::awaitable<std::vector<boost::json::object>> inbox(
      std::string status_filter = std::string(INBOX_PENDING));

  // The file's bytes, decoded, at most `max_download_mb` MiB.
  boost::asio::awaitable<std::string> download(std::int64_t doc_id);

  boost::asio::awaitable<void> set_status(std::int64_t doc_id, std::string status);

 private:
  net::Request request(std::string_view method, std::string path) const;
  // The whole answer; a transport failure becomes the "not reachable" SyncError.
  boost::asio::awaitable<net::Response> send(net::Request req) const;

  AppConfig settings_;
  std::string base_;
  std::shared_ptr<net::Transport> transport_;
};

}  // namespace desktop_agent
