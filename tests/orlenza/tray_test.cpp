/*
 * Checks the tray picture, the icon file built from it, the menu, and the tray object together
 * with the watcher that feeds it. The drawing functions are probed at fixed pixels, and the icon
 * bytes are parsed back and compared with the images they came from. The tray tests give
 * StudioTray a factory that makes a fake icon, so tooltip, image and calls can be read without a
 * desktop. In the watcher tests a second thread sets the tray, so they wait on an atomic read
 * counter and stop the watcher before looking at the result.
 */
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

// Rows lie one after another from the top, four bytes to a pixel: (30, 30) in a 64-wide image
// starts at byte (30 * 64 + 30) * 4 = 7800. Nothing checks the range, so x and y must lie inside
// the image. The channels are widened to int so that they compare with plain number lists.
std::array<int, 4> pixel(const platform::TrayImage& img, int x, int y) {
  const auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIconImage, IsSixtyFourSquareWithTransparentCornersAndAStar) {
  auto img = create_tray_icon_image();
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  ASSERT_EQ(img.rgba.size(), 64u * 64 * 4);
  // Besides the four corners, (6, 6) shows that the frame's corner is cut away, and (5, 30) and
  // (60, 30) that a margin stays clear at both sides.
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
  // (47, 47) is the middle of the dot, away from its edge, so the fill is compared exactly.
  // "purple" stands for a key the drawing does not know.
  for (auto [key, fill] : std::initializer_list<Case>{{"green", {16, 185, 129, 255}},
                                                      {"amber", {245, 158, 11, 255}},
                                                      {"red", {244, 63, 94, 255}},
                                                      {"gray", {148, 163, 184, 255}},
                                                      {"purple", {16, 185, 129, 255}},
                                                      {"", {16, 185, 129, 255}}})
    EXPECT_EQ(pixel(create_tray_icon_image(key), 47, 47), fill) << key;
  // Drawing is repeatable byte for byte. The tray tests below depend on this when they compare the
  // icon's last image with a freshly drawn one.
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
      // The box reaches 9 pixels from the dot's centre at 47 in each direction: 38 to 56.
      EXPECT_TRUE(x >= 38 && x <= 56 && y >= 38 && y <= 56) << x << "," << y;
    }
  // Without a lower bound the test would also pass if both keys drew the same picture. The box
  // holds 19 * 19 = 361 pixels, so 100 leaves room for the round shape and its edge.
  EXPECT_GT(differing, 100);
}

// The program icon's sizes draw the same picture: the star's centre, the frame's dark fill
// and the dot in their places, the corners clear.
TEST(TrayIconImage, OtherSizesScaleThePicture) {
  EXPECT_EQ(create_tray_icon_image("green", 64).rgba, create_tray_icon_image("green").rgba);
  for (int size : PROGRAM_ICON_SIZES) {
    SCOPED_TRACE(size);
    const auto img = create_tray_icon_image("green", size);
    ASSERT_EQ(img.width, size);
    ASSERT_EQ(img.height, size);
    ASSERT_EQ(img.rgba.size(), std::size_t(size) * size * 4);
    // Takes a point of the 64-pixel picture to the same place at this size, rounding down: at size
    // 16, 47.5 becomes 11.875 and so pixel 11, and 63 becomes 15, the last one. Points below 64
    // therefore stay inside the image.
    auto at = [&](double x, double y) {
      return pixel(img, int(x * size / 64), int(y * size / 64));
    };
    EXPECT_EQ(at(0, 0)[3], 0);
    EXPECT_EQ(at(63, 63)[3], 0);
    EXPECT_EQ(at(30.5, 30.5), (std::array<int, 4>{56, 189, 248, 255}));
    EXPECT_EQ(at(20, 48), (std::array<int, 4>{15, 23, 42, 255}));
    EXPECT_EQ(at(47.5, 47.5), (std::array<int, 4>{16, 185, 129, 255}));
  }
}

// Reads a little-endian number of up to four bytes, starting from the highest: the bytes 00 01
// give 1, then 1 * 256 + 0 = 256. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended over the rest of the value.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The icon file read as Windows reads it: the directory, then per entry a 32-bit bitmap whose
// rows run from the bottom in blue-green-red-alpha order, followed by the mask that is set
// exactly where a pixel is fully transparent.
TEST(ProgramIconFile, HoldsEachImageAsABitmapWithItsMask) {
  std::vector<platform::TrayImage> images;
  for (int size : PROGRAM_ICON_SIZES) images.push_back(create_tray_icon_image("green", size));
  const std::string ico = icon_file(images);
  ASSERT_EQ(le(ico, 0, 2), 0u);
  ASSERT_EQ(le(ico, 2, 2), 1u);
  ASSERT_EQ(le(ico, 4, 2), images.size());
  // Image data may begin only after the 6-byte header and the 16-byte directory entries. From here
  // on, end is where the next image has to start.
  std::size_t end = 6 + 16 * images.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& img = images[i];
    const int n = img.width;
    SCOPED_TRACE(n);
    const std::size_t entry = 6 + 16 * i;
    EXPECT_EQ(le(ico, entry, 1), std::uint32_t(n % 256));  // 256 is written as 0
    EXPECT_EQ(le(ico, entry + 1, 1), std::uint32_t(n % 256));
    EXPECT_EQ(le(ico, entry + 4, 2), 1u);
    EXPECT_EQ(le(ico, entry + 6, 2), 32u);
    const std::size_t size = le(ico, entry + 8, 4), at = le(ico, entry + 12, 4);
    // The mask has one bit per pixel and its rows are padded to four bytes: 48 pixels need 6 bytes
    // but take (48 + 31) / 32 * 4 = 8.
    const std::size_t mask_row = (n + 31) / 32 * 4;
    ASSERT_EQ(at, end) << "entries follow each other";
    // A 40-byte header, the pixels, then the mask: for n = 16 that is 40 + 1024 + 16 * 4 = 1128
    // bytes.
    ASSERT_EQ(size, 40 + std::size_t(n) * n * 4 + mask_row * n);
    // Has to stop the test on failure, because the reads below index the string without a check.
    ASSERT_LE(at + size, ico.size());
    end = at + size;
    EXPECT_EQ(le(ico, at, 4), 40u);
    EXPECT_EQ(le(ico, at + 4, 4), std::uint32_t(n));
    // The header's height counts the colour rows and the mask rows together, hence twice the
    // image's height.
    EXPECT_EQ(le(ico, at + 8, 4), std::uint32_t(2 * n));
    EXPECT_EQ(le(ico, at + 14, 2), 32u);
    // Mismatches are counted and checked once per image, so a wrong row order gives one failure
    // instead of thousands.
    int wrong_pixels = 0, wrong_mask = 0;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        // The picture's top row is stored last: for n = 16, y = 0 is row 15. The mask uses the
        // same order.
        const std::size_t row = n - 1 - y;
        const std::size_t px = at + 40 + (row * n + x) * 4;
        const auto want = pixel(img, x, y);
        const std::array<int, 4> got = {
            static_cast<unsigned char>(ico[px + 2]), static_cast<unsigned char>(ico[px + 1]),
            static_cast<unsigned char>(ico[px]), static_cast<unsigned char>(ico[px + 3])};
        wrong_pixels += got != want;
        const auto mask_byte = static_cast<unsigned char>(
            ico[at + 40 + std::size_t(n) * n * 4 + row * mask_row + x / 8]);
        // The leftmost pixel is the highest bit: x = 10 is bit 0x80 >> 2 = 0x20 of the row's byte
        // 1.
        wrong_mask += bool(mask_byte & (0x80 >> (x % 8))) != (want[3] == 0);
      }
    EXPECT_EQ(wrong_pixels, 0);
    EXPECT_EQ(wrong_mask, 0);
  }
  // No bytes may follow the last image.
  EXPECT_EQ(end, ico.size());
}

TEST(MapStateToTray, TableWithFallbackToGreen) {
  struct Case {
    std::string_view state, key, text;
  };
  // "working" is not a state of its own in the table and gets the same colour and text as "idle".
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
  // Running the actions in menu order ties the callbacks to their labels: two swapped ones would
  // change the order in ran. Entries without an action are skipped, which leaves five names from
  // seven entries.
  for (auto& item : menu)
    if (item.action) item.action();
  EXPECT_EQ(ran, (std::vector<std::string>{"open", "run", "pause", "folder", "quit"}));
}

// The factory fills in icon when the tray makes its icon, so it stays null until then. The tray
// owns the icon and this pointer only looks at it. The tray is declared last because its factory
// uses log and icon, and members are destroyed in reverse order. The log is shared, so it can
// still be asked after the tray has stopped.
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
  // Only the colour set before the start shows up: the tooltip begins with the computer's name,
  // not with the text passed along with "red".
  EXPECT_EQ(icon->tooltip, "Orlenza — Tento počítač");
  EXPECT_EQ(icon->last_image.rgba, create_tray_icon_image("red").rgba);
  EXPECT_EQ(icon->menu.size(), 7u);
}

TEST_F(TrayFixture, EmptyOrMissingTooltipKeepsTheTextAndStopIsRepeatable) {
  tray.start();
  tray.set_state("amber", "Právě zpracovává doklady...");
  EXPECT_EQ(icon->tooltip, "Orlenza — Právě zpracovává doklady...");
  tray.set_state("gray", "");
  // The colour changes even when no tooltip is given; only the text stays as it was.
  tray.set_state("green");
  EXPECT_EQ(icon->tooltip, "Orlenza — Právě zpracovává doklady...");
  EXPECT_EQ(icon->last_image.rgba, create_tray_icon_image("green").rgba);
  tray.notify("Orlenza běží dál", "x");
  EXPECT_EQ(log->count("notify:Orlenza běží dál|x"), 1u);
  tray.stop();
  tray.stop();
  EXPECT_EQ(log->count("tray.remove"), 1u);
  // After stop() a notification is dropped without an error, as it is before start().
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
  // The first read throws and the second returns "paused". The third can begin only when the
  // second pass is over, so by then the state has reached the tray.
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
  // One tray serves all the cases, so a case starts from the colour and text the previous one
  // left, and its watcher has to replace them.
  for (const auto& c : cases) {
    // Stays false throughout: here stop() alone has to end the watcher.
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
