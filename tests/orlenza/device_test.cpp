#include "orlenza/device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "base/json_io.hpp"
#include "tests/support/temp_dir.hpp"

using namespace orlenza;
namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const std::regex UUID4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What the call wrote on standard error, and its result.
template <class F>
auto with_stderr(F call, std::string& err) {
  testing::internal::CaptureStderr();
  auto result = call();
  err = testing::internal::GetCapturedStderr();
  return result;
}

struct DeviceIdentityTest : ::testing::Test {
  test_support::TempAgentHome home;
  fs::path id_file() const { return home.home() / "device_id"; }
  fs::path settings_file() const { return home.home() / "studio_config.json"; }
};

TEST_F(DeviceIdentityTest, StoredIdsAreTakenTrimmedOrReplacedWhenBlankOrTooLong) {
  struct Case {
    std::string stored;
    std::optional<std::string> kept;  // nothing: replaced by a new id
  };
  for (const auto& c : std::vector<Case>{
           {"  moje-pc-17 \n", "moje-pc-17"},
           {"x", "x"},
           {repeat("a", 64), repeat("a", 64)},
           // Characters count, not bytes.
           {repeat("é", 64), repeat("é", 64)},
           {repeat("a", 65), std::nullopt},
           {" \t\n", std::nullopt},
           {"", std::nullopt},
       }) {
    write_text(id_file(), c.stored);
    std::string err;
    std::string id = with_stderr([] { return get_or_create_device_id(); }, err);
    EXPECT_EQ(err, "") << c.stored;
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      EXPECT_EQ(read_text(id_file()), c.stored) << "a good file is left as it is";
    } else {
      EXPECT_TRUE(std::regex_match(id, UUID4)) << id;
      EXPECT_EQ(read_text(id_file()), id) << "the new id alone, no line end";
    }
  }
}

TEST_F(DeviceIdentityTest, AFreshHomeGetsOneIdThatLasts) {
  ASSERT_FALSE(fs::exists(home.home()));
  std::string first = get_or_create_device_id();
  EXPECT_TRUE(std::regex_match(first, UUID4)) << first;
  EXPECT_EQ(read_text(id_file()), first);
  EXPECT_EQ(get_or_create_device_id(), first);
  EXPECT_NE(new_device_id(), new_device_id());
  // Only the id itself: no temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.home()), fs::directory_iterator()), 1);
}

TEST_F(DeviceIdentityTest, UnreadableAndUnwritableIdFilesWarnAndStillGiveAnId) {
  write_text(id_file(), "\xff\xfe-not-utf8");
  std::string err;
  std::string id = with_stderr([] { return get_or_create_device_id(); }, err);
  EXPECT_THAT(err, StartsWith("Nelze přečíst " + id_file().string() + ": "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(read_text(id_file()), id);

  // An agent home that is a file cannot hold the id: each call makes another one.
  fs::remove_all(home.home());
  write_text(home.home(), "not a folder");
  std::string a = with_stderr([] { return get_or_create_device_id(); }, err);
  EXPECT_THAT(err, StartsWith("Nelze zapsat " + id_file().string() + ": "));
  std::string b = with_stderr([] { return get_or_create_device_id(); }, err);
  EXPECT_TRUE(std::regex_match(a, UUID4));
  EXPECT_NE(a, b);
}

TEST(DefaultDeviceName, NodeNameThenHostNameTrimmedAndCut) {
  struct Case {
    std::string node, host, expected;
  };
  for (const auto& c : std::vector<Case>{
           {"kancelar", "jiny", "kancelar"},
           {"  pc-jana\t", "", "pc-jana"},
           {"", "host-only", "host-only"},
           {"", "", "Windows PC"},
           // A node name of white space is not empty, so the host name is not consulted.
           {" \t ", "host", "Orlenza PC"},
           {repeat("ř", 80), "", repeat("ř", 60)},
       })
    EXPECT_EQ(default_device_name(c.node, c.host), c.expected) << c.node << "|" << c.host;
  std::string own = get_default_device_name();
  EXPECT_FALSE(own.empty());
}

TEST(TruthValue, FollowsTheUsualFalseValues) {
  struct Case {
    std::string json;
    bool truth;
  };
  for (const auto& c : std::vector<Case>{{"false", false},
                                         {"null", false},
                                         {"0", false},
                                         {"0.0", false},
                                         {"\"\"", false},
                                         {"[]", false},
                                         {"{}", false},
                                         {"true", true},
                                         {"1", true},
                                         {"-2", true},
                                         {"\"false\"", true},
                                         {"[0]", true},
                                         {"{\"a\":0}", true}})
    EXPECT_EQ(base::json_io::truthy(boost::json::parse(c.json)), c.truth) << c.json;
}

TEST_F(DeviceIdentityTest, SettingsFileReadingCases) {
  const std::string own = get_default_device_name();
  struct Case {
    std::optional<std::string> file;  // nothing: no file
    bool enabled;
    std::string name;
    bool warns;
  };
  const std::string long_name = repeat("Ž", 80);
  for (const auto& c : std::vector<Case>{
           {std::nullopt, true, own, false},
           {"", true, own, true},
           {"{\"heartbeat_enabled\": ", true, own, true},
           {"[1, 2]", true, own, false},
           {"\"text\"", true, own, false},
           {R"({"heartbeat_enabled": 0})", false, own, false},
           {R"({"heartbeat_enabled": "false"})", true, own, false},
           {R"({"device_name": "Kancelář"})", true, "Kancelář", false},
           {R"({"heartbeat_enabled": null, "device_name": "  PC 2  "})", false, "PC 2", false},
           {R"({"device_name": "   "})", true, own, false},
           {R"({"device_name": 42})", true, own, false},
           {"{\"device_name\": \"" + long_name + "\"}", true, repeat("Ž", 60), false},
       }) {
    fs::remove(settings_file());
    if (c.file) write_text(settings_file(), *c.file);
    std::string err;
    HeartbeatSettings s = with_stderr([] { return load_heartbeat_settings(); }, err);
    std::string label = c.file.value_or("(none)");
    EXPECT_EQ(s.heartbeat_enabled, c.enabled) << label;
    EXPECT_EQ(s.device_name, c.name) << label;
    if (c.warns)
      EXPECT_THAT(err,
                  StartsWith("Nelze načíst nastavení studia z " + settings_file().string() + ": "))
          << label;
    else
      EXPECT_EQ(err, "") << label;
    // Loading never writes.
    if (c.file) {
      EXPECT_EQ(read_text(settings_file()), *c.file) << label;
    }
  }
}

TEST_F(DeviceIdentityTest, SavingWritesBothMembersInTheFileLayout) {
  const std::string own = get_default_device_name();
  // The first save keeps the computer's current name even when only the switch is given.
  save_heartbeat_settings(false, std::nullopt);
  EXPECT_EQ(read_text(settings_file()), "{\n  \"heartbeat_enabled\": false,\n  \"device_name\": " +
                                            boost::json::serialize(boost::json::value(own)) +
                                            "\n}");

  save_heartbeat_settings(std::nullopt, "  Kancelář \"A\"  ");
  EXPECT_EQ(read_text(settings_file()),
            "{\n  \"heartbeat_enabled\": false,\n  \"device_name\": \"Kancelář \\\"A\\\"\"\n}");

  // A name of spaces changes nothing, but the file is written again.
  write_text(settings_file(), R"({"heartbeat_enabled": true, "device_name": "X", "extra": 1})");
  save_heartbeat_settings(std::nullopt, "    ");
  EXPECT_EQ(read_text(settings_file()),
            "{\n  \"heartbeat_enabled\": true,\n  \"device_name\": \"X\"\n}");

  save_heartbeat_settings(std::nullopt, repeat("n", 70));
  EXPECT_EQ(load_heartbeat_settings().device_name, repeat("n", 60));
}

TEST_F(DeviceIdentityTest, ASaveThatCannotBeWrittenWarnsAndFails) {
  write_text(home.home(), "not a folder");
  std::string err;
  with_stderr(
      [] {
        EXPECT_THROW(save_heartbeat_settings(true, "PC"), std::filesystem::filesystem_error);
        return 0;
      },
      err);
  EXPECT_THAT(err, StartsWith("Nelze uložit nastavení studia do " + settings_file().string()));
  EXPECT_THAT(err, HasSubstr(": "));
}

}  // namespace
