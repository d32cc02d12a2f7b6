// The model download itself: asks the model server to pull a model and follows its stream of
// progress lines into the tracker until the server confirms, fails, falls silent, or the stream
// ends. Run as a task on the local server's event loop by POST /api/system/pull and cancelled
// by POST /api/system/pull-cancel (orlenza/system_api).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "desktop_agent/config.hpp"
#include "net/http_client.hpp"
#include "orlenza/pull_tracker.hpp"

namespace orlenza {

inline constexpr std::chrono::seconds PULL_CONNECT_TIMEOUT{10};
// The longest silence of the model server while it downloads: it reports progress several
// times a second; its longest quiet step, checking the digest of a layer, takes about a minute
// for the weights of a vision model on a slow disk. A server silent for longer has stalled,
// and the download ends so that a new one can start.
inline constexpr std::chrono::seconds PULL_IDLE_TIMEOUT{300};
// A progress line longer than this ends the download as failed: the server is not speaking
// the pull protocol.
inline constexpr std::size_t MAX_PULL_LINE = 1 << 20;
// Characters of the model server's own error text that the user is shown.
inline constexpr std::size_t MAX_PULL_ERROR = 200;

struct PullOptions {
  // None: the network.
  std::shared_ptr<net::Transport> transport = nullptr;
  // Also the limit for sending the request.
  std::chrono::milliseconds idle_limit = PULL_IDLE_TIMEOUT;
  // Asked when the download is cancelled: whether the user cancelled it (rather than the
  // program's end). None: never the user.
  std::function<bool()> cancelled_by_user = nullptr;
};

// POST {base}/api/pull {"model", "stream": true} with the settings' key as a bearer token.
// Every outcome ends in `tracker.finish` (or `tracker.cancelled` when the user cancelled it);
// nothing escapes.
boost::asio::awaitable<void> _stream_ollama_pull(std::string model,
                                                 desktop_agent::AppConfig settings,
                                                 PullTracker& tracker, PullOptions options = {});

}  // namespace orlenza
