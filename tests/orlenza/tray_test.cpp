#include "orlenza/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/orlenza/fake_shell_parts.hpp"
#include "tests/support/eventually.hpp"

namespace orlenza {
namespace {

using test_support::CallLog;
using test_support::FakeTrayIcon;

std::array<int, 4> pixel(const platform::TrayImage& img, int x, int y) {
  const auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIconImage, IsSixtyFourSquareWithTransparentCornersAndAStar) {
  auto img = create_tray_icon_image();
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  ASSERT_EQ(img.rgba.size(), 64u * 64 * 4);
  for (auto [x, y] : std::initializer_list<std::pair<int, int>>{
           {0, 0}, {63, 0}, {0, 63}, {63, 63}, {6, 6}, {5, 30}, {60, 30}})
    EXPECT_EQ(pixel(img, x, y)[3], 0) << x << "," << y;
  EXPECT_EQ(pixel(img, 30, 30), (std::array<int, 4>{56, 189, 248, 255}));
  // The frame's outline on the left edge, the dark fill just inside it.
  EXPECT_EQ(pixel(img, 7, 32), (std::array<int, 4>{6, 182, 212, 255}));
  EXPECT_EQ(pixel(img, 12, 32), (std::array<int, 4>{15, 23, 42, 255}));
}

TEST(TrayIconImage, DotColourFollowsTheKeyAndUnknownKeysDrawGreen) {
  struct Case {
    std::string_view key;
    std::array<int, 4> fill;
  };
  for (auto [key, fill] : std::initializer_list<Case>{{"green", {16, 185, 129, 255}},
                                                      {"amber", {245, 158, 11, 255}},
                                                      {"red", {244, 63, 94, 255}},
                                                      {"gray", {148, 163, 184, 255}},
                                                      {"purple", {16, 185, 129, 255}},
                                                      {"", {16, 185, 129, 255}}})
    EXPECT_EQ(pixel(create_tray_icon_image(key), 47, 47), fill) << key;
  EXPECT_EQ(create_tray_icon_image("red").rgba, create_tray_icon_image("red").rgba);
}

TEST(TrayIconImage, AmberDiffersFromGreenOnlyInsideTheDot) {
  auto green = create_tray_icon_image("green");
  auto amber = create_tray_icon_image("amber");
  int differing = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      if (pixel(green, x, y) == pixel(amber, x, y)) continue;
      ++differing;
      EXPECT_TRUE(x >= 38 && x <= 56 && y >= 38 && y <= 56) << x << "," << y;
    }
  EXPECT_GT(differing, 100);
}

TEST(MapStateToTray, TableWithFallbackToGreen) {
  struct Case {
    std::string_view state, key, text;
  };
  for (auto [state, key, text] :
       std::initializer_list<Case>{{"paused", "gray", "Zpracování pozastaveno"},
                                   {"analyzing", "amber", "Právě zpracovává doklady..."},
                                   {"error", "red", "Nastala chyba při běhu"},
                                   {"idle", "green", "Aktivní — vše v pořádku"},
                                   {"working", "green", "Aktivní — vše v pořádku"},
                                   {"", "green", "Aktivní — vše v pořádku"}}) {
    auto [k, t] = map_state_to_tray(state);
    EXPECT_EQ(k, key) << state;
    EXPECT_EQ(t, text) << state;
  }
}

TEST(TrayMenu, SevenEntriesInOrderWithTheOpenItemAsDefault) {
  std::vector<std::string> ran;
  TrayCallbacks c{.on_open_window = [&] { ran.push_back("open"); },
                  .on_run_now = [&] { ran.push_back("run"); },
                  .on_toggle_pause = [&] { ran.push_back("pause"); },
                  .on_open_folder = [&] { ran.push_back("folder"); },
                  .on_quit = [&] { ran.push_back("quit"); }};
  auto menu = tray_menu(c);
  std::vector<std::string> labels;
  for (auto& item : menu) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Otevřít Orlenza", "", "Spustit teď",
                                              "Pozastavit / Pokračovat", "Otevřít složku s doklady",
                                              "", "Ukončit"}));
  EXPECT_TRUE(menu[0].is_default);
  for (std::size_t i = 1; i < menu.size(); ++i) EXPECT_FALSE(menu[i].is_default) << i;
  for (auto& item : menu)
    if (item.action) item.action();
  EXPECT_EQ(ran, (std::vector<std::string>{"open", "run", "pause", "folder", "quit"}));
}

struct TrayFixture : ::testing::Test {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  FakeTrayIcon* icon = nullptr;
  StudioTray tray{TrayCallbacks{}, [this](const std::string& name) {
                    EXPECT_EQ(name, "Orlenza");
                    auto made = std::make_unique<FakeTrayIcon>(log);
                    icon = made.get();
                    return made;
                  }};
};

TEST_F(TrayFixture, BeforeStartOnlyTheStateChangesAndStartDrawsIt) {
  tray.notify("a", "b");
  tray.stop();
  tray.set_state("red", "Nastala chyba při běhu");
  EXPECT_EQ(icon, nullptr);
  EXPECT_EQ(tray.current_state(), "red");
  tray.start();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->tooltip, "Orlenza — Tento počítač");
  EXPECT_EQ(icon->last_image.rgba, create_tray_icon_image("red").rgba);
  EXPECT_EQ(icon->menu.size(), 7u);
}

TEST_F(TrayFixture, EmptyOrMissingTooltipKeepsTheTextAndStopIsRepeatable) {
  tray.start();
  tray.set_state("amber", "Právě zpracovává doklady...");
  EXPECT_EQ(icon->tooltip, "Orlenza — Právě zpracovává doklady...");
  tray.set_state("gray", "");
  tray.set_state("green");
  EXPECT_EQ(icon->tooltip, "Orlenza — Právě zpracovává doklady...");
  EXPECT_EQ(icon->last_image.rgba, create_tray_icon_image("green").rgba);
  tray.notify("Orlenza běží dál", "x");
  EXPECT_EQ(log->count("notify:Orlenza běží dál|x"), 1u);
  tray.stop();
  tray.stop();
  EXPECT_EQ(log->count("tray.remove"), 1u);
  tray.notify("after", "stop");
  EXPECT_EQ(log->count("notify:after|stop"), 0u);
}

TEST_F(TrayFixture, WatcherCopiesThePublicStateUntilQuitting) {
  tray.start();
  std::atomic<bool> quitting{false};
  std::atomic<int> reads{0};
  StatusWatcher watcher(
      [&]() -> std::string {
        // The first read fails: the watcher carries on with the next pass.
        if (reads++ == 0) throw std::runtime_error("unreadable");
        return "paused";
      },
      tray, quitting, std::chrono::milliseconds(20));
  watcher.start();
  EXPECT_TRUE(test_support::eventually([&] { return reads >= 3; }));
  quitting = true;
  // stop() joins the watcher's thread: no read can follow.
  watcher.stop();
  EXPECT_GE(reads, 3);
  EXPECT_EQ(tray.current_state(), "gray");
  EXPECT_EQ(icon->tooltip, "Orlenza — Zpracování pozastaveno");
}

// The colour stays the state's; the engine's own words (progress, a problem) replace the
// state's text, and none leaves it.
TEST_F(TrayFixture, WatcherShowsTheEnginesWordsBesideTheStatesColour) {
  tray.start();
  struct Case {
    const char* state;
    std::optional<std::string> words;
    const char* key;
    const char* tooltip;
  };
  const Case cases[] = {
      {"idle", std::nullopt, "green", "Orlenza — Aktivní — vše v pořádku"},
      {"idle", "Ollama neodpovídá, doklady se teď nečtou.", "green",
       "Orlenza — Ollama neodpovídá, doklady se teď nečtou."},
      {"analyzing", "Zpracovávám 3 z 12 …", "amber", "Orlenza — Zpracovávám 3 z 12 …"},
      {"error", "", "red", "Orlenza — Nastala chyba při běhu"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> quitting{false};
    std::atomic<int> reads{0};
    StatusWatcher watcher([&] { return std::string(c.state); }, tray, quitting,
                          std::chrono::milliseconds(20),
                          [&] {
                            ++reads;
                            return c.words;
                          });
    watcher.start();
    // Two reads: the first pass has set the tray.
    ASSERT_TRUE(test_support::eventually([&] { return reads >= 2; })) << c.tooltip;
    watcher.stop();
    EXPECT_EQ(tray.current_state(), c.key) << c.tooltip;
    EXPECT_EQ(icon->tooltip, c.tooltip);
  }
}

}  // namespace
}  // namespace orlenza
