// The client of the web service's document inbox: signing in, listing the inbox, downloading
// one document's file and setting a document's status. The engine makes one for every sync,
// the login endpoint one for every login. Each operation is one request on its own connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/web_protocol.hpp"
#include "net/http_client.hpp"

namespace desktop_agent {

// Any failed web operation; what() is the Czech sentence for the user.
ZK_DEFINE_ERROR(SyncError, base::Error);
// The web service refused the name and password or the stored login token.
ZK_DEFINE_ERROR(AuthExpired, SyncError);

// The command line that signs the agent in, named by the messages that ask the user to.
inline constexpr std::string_view LOGIN_COMMAND = "orlenza login";

class WebClient {
 public:
  // Validates the settings first (base::ValidationError passes on, no client is made). The
  // record must outlive the client: operations read it when they start and `login` writes it.
  explicit WebClient(AppConfig& settings, std::shared_ptr<net::Transport> transport = nullptr);

  // `server_url` without its trailing "/" characters.
  const std::string& base() const { return base_; }

  // Signs in and returns the answer's user object ({} when it has none). Only after every check
  // has passed, the record gets session_token, user_id and username; it is not saved here.
  boost::asio::awaitable<boost::json::object> login(std::string username, std::string password);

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

  AppConfig& settings_;
  std::string base_;
  std::shared_ptr<net::Transport> transport_;
};

}  // namespace desktop_agent
