// The model download itself: asks the model server to pull a model and follows its stream of
// progress lines into the tracker until the server confirms, fails, or the stream ends. Run as
// a task on the local server's event loop by POST /api/system/pull (orlenza/system_api).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "desktop_agent/config.hpp"
#include "net/http_client.hpp"
#include "orlenza/pull_tracker.hpp"

namespace orlenza {

inline constexpr std::chrono::seconds PULL_CONNECT_TIMEOUT{10};
inline constexpr std::chrono::seconds PULL_PHASE_TIMEOUT{1800};
// A progress line longer than this ends the download as failed: the server is not speaking
// the pull protocol.
inline constexpr std::size_t MAX_PULL_LINE = 1 << 20;

// POST {base}/api/pull {"model", "stream": true} with the settings' key as a bearer token.
// Every outcome, cancellation included (the tracker then says the download was interrupted),
// ends in `tracker.finish`; nothing escapes. `transport` replaces the network in tests.
boost::asio::awaitable<void> _stream_ollama_pull(
    std::string model, desktop_agent::AppConfig settings, PullTracker& tracker,
    std::shared_ptr<net::Transport> transport = nullptr);

}  // namespace orlenza
