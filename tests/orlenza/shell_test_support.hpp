// Helpers shared by the shell's tests: a local server like the program's own (memory credential
// store, a model server that refuses at once), and a probe whether a server still listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "desktop_agent/config.hpp"
#include "desktop_agent/runner.hpp"
#include "desktop_agent/studio_api/server.hpp"
#include "orlenza/launcher.hpp"
#include "orlenza/server.hpp"
#include "tests/support/memory_credential_store.hpp"

namespace test_support {

struct ShellServer {
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  desktop_agent::TokenStore tokens{store, "shell-test"};
  std::shared_ptr<std::atomic<int>> config_loads = std::make_shared<std::atomic<int>>(0);
  // The engine's worker pool, as the program's start gives it one.
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
  // Where the system endpoints keep the screen the page reports.
  std::shared_ptr<orlenza::WindowScreen> screen = std::make_shared<orlenza::WindowScreen>();

  // Port 9 on loopback refuses at once, so a cycle ends quickly without a model server. The
  // settings file as it stands; the secrets come from `tokens`.
  desktop_agent::AppConfig config() const {
    desktop_agent::AppConfig cfg = desktop_agent::read_config_file();
    cfg.ollama_url = "http://127.0.0.1:9";
    return cfg;
  }

  std::function<desktop_agent::studio_api::StudioHandle()> starter(bool run_engine,
                                                                   bool with_ui = false) {
    return [this, run_engine, with_ui] {
      desktop_agent::EngineRunner::Options options;
      options.workers = pool->get_executor();
      options.settings = std::make_shared<desktop_agent::SettingsSource>(
          desktop_agent::SettingsOptions{.tokens = tokens,
                                         .workers = options.workers,
                                         .read_file = [this, loads = config_loads] {
                                           ++*loads;
                                           return config();
                                         }});
      desktop_agent::studio_api::StartOptions start{
          .runner = std::make_shared<desktop_agent::EngineRunner>(std::move(options)),
          .run_engine = run_engine};
      if (with_ui) start.static_dir = orlenza::get_ui_dir();
      return orlenza::start_studio_with_system(std::move(start), screen);
    };
  }
};

// Whether something accepts connections at "http://127.0.0.1:{port}".
inline bool listening(const std::string& url) {
  auto colon = url.rfind(':');
  int port = std::stoi(url.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace test_support
