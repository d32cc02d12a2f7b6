// Stand-ins for the platform parts of the desktop shell, recording what the launcher and the
// tray ask of them: a tray icon, a window whose loop ends when it is destroyed, a heartbeat.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orlenza/launcher.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

namespace test_support {

// One shared record of calls, in the order they happened.
struct CallLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::size_t count(const std::string& call) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

struct FakeTrayIcon : platform::TrayIcon {
  explicit FakeTrayIcon(std::shared_ptr<CallLog> log) : log(std::move(log)) {}
  void show(const platform::TrayImage& image, const std::string& tip,
            std::vector<platform::TrayMenuItem> items) override {
    std::lock_guard lock(mutex);
    last_image = image;
    tooltip = tip;
    menu = std::move(items);
    log->add("tray.show");
  }
  void set_image(const platform::TrayImage& image) override {
    std::lock_guard lock(mutex);
    last_image = image;
    ++images_set;
  }
  void set_tooltip(const std::string& tip) override {
    std::lock_guard lock(mutex);
    tooltip = tip;
  }
  void notify(const std::string& title, const std::string& message) override {
    log->add("notify:" + title + "|" + message);
  }
  void remove() override { log->add("tray.remove"); }

  std::shared_ptr<CallLog> log;
  std::mutex mutex;
  platform::TrayImage last_image;
  std::string tooltip;
  std::vector<platform::TrayMenuItem> menu;
  int images_set = 0;
};

struct FakeWindow : platform::Window {
  explicit FakeWindow(std::shared_ptr<CallLog> log, std::function<void()> on_destroy = {})
      : log(std::move(log)), on_destroy(std::move(on_destroy)) {}
  void set_closing_handler(std::function<bool()> h) override { closing = std::move(h); }
  void restore() override { log->add("window.restore"); }
  void show() override { log->add("window.show"); }
  void hide() override { log->add("window.hide"); }
  void destroy() override {
    if (on_destroy) on_destroy();
    log->add("window.destroy");
    std::lock_guard lock(mutex);
    destroyed = true;
    cv.notify_all();
  }
  void run() override {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return destroyed; });
  }

  std::shared_ptr<CallLog> log;
  std::function<void()> on_destroy;
  std::function<bool()> closing;
  std::mutex mutex;
  std::condition_variable cv;
  bool destroyed = false;
};

struct FakeHeartbeat : orlenza::BackgroundService {
  explicit FakeHeartbeat(std::shared_ptr<CallLog> log) : log(std::move(log)) {}
  void start() override { log->add("heartbeat.start"); }
  void stop() override { log->add("heartbeat.stop"); }
  std::shared_ptr<CallLog> log;
};

// Any other background service, logged under its name.
struct FakeService : orlenza::BackgroundService {
  FakeService(std::shared_ptr<CallLog> log, std::string name)
      : log(std::move(log)), name(std::move(name)) {}
  void start() override { log->add(name + ".start"); }
  void stop() override { log->add(name + ".stop"); }
  std::shared_ptr<CallLog> log;
  std::string name;
};

}  // namespace test_support
