/*
 * Checks how settings travel between config.json, the credential store and AppConfig, and which
 * server addresses are accepted. The fixture points the agent home at a temporary folder and backs
 * the token store with memory, so a test can plant a file or a store entry, call load_config or
 * save_config, and look at both sides. The address tests need no fixture: they run tables of URLs
 * through is_local_url, is_lan_url and AppConfig::validate.
 */
#include "desktop_agent/config.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/paths.hpp"
#include "desktop_agent/config_paths.hpp"
#include "platform/folders.hpp"
#include "tests/support/memory_credential_store.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
using test_support::read_text;
using test_support::write_text;

namespace {

// Members are built in the order they are declared: home comes first so that the paths already
// lead to the temporary folder, and backend must precede tokens, which is constructed from it.
struct ConfigTest : ::testing::Test {
  test_support::TempAgentHome home;
  // Shared with the token store, so a test can read or plant entries directly and switch the store
  // off or make it refuse writes while tokens keeps using it.
  std::shared_ptr<test_support::MemoryCredentialStore> backend =
      std::make_shared<test_support::MemoryCredentialStore>();
  // The second argument is the service name, which forms the first half of the key in
  // backend->entries.
  TokenStore tokens{backend, "Zentadok-Orlenza:test"};
};

TEST_F(ConfigTest, AgentHomeFromEnvironmentOrUserHome) {
  EXPECT_EQ(agent_home(), home.home());
  EXPECT_EQ(config_path(), home.home() / "config.json");
  {
    // An empty variable counts as unset, so the agent home falls back to the folder under the
    // user's home.
    test_support::ScopedEnv empty("ZENTADOK_AGENT_HOME", "");
    EXPECT_EQ(agent_home(), home.user_home() / ".zentadok_agent");
  }
  {
    // A set value is taken as it stands. Path comparison goes element by element, so "~/y" or an
    // expanded home would not equal "~/x/../y" here.
    test_support::ScopedEnv relative("ZENTADOK_AGENT_HOME", "~/x/../y");
    EXPECT_EQ(agent_home(), std::filesystem::path("~/x/../y"));
  }
  // Asking for the paths must not create the folder.
  EXPECT_FALSE(std::filesystem::exists(home.home()));
}

TEST_F(ConfigTest, ExpandHomeTurnsALeadingTildeIntoAHomeFolder) {
  const std::string home_text = base::to_utf8(user_home());
  auto root = platform::home_folder_of("root");
  // Fatal, because the result is dereferenced on the next line.
  ASSERT_TRUE(root) << "the system has no user root";
  const std::string root_text = base::to_utf8(*root);
  struct Case {
    std::string typed, expanded;
  };
  // The tilde prefix is replaced as text and the rest is kept character by character, including
  // backslashes and doubled separators. A name after the tilde is looked up as a user: "~root/x"
  // becomes root's home plus "/x", while an unknown user leaves the text unchanged. A tilde
  // anywhere but at the start means nothing.
  for (const auto& [typed, expanded] : std::initializer_list<Case>{
           {"~", home_text},
           {"~/Faktury", home_text + "/Faktury"},
           {"~\\Faktury", home_text + "\\Faktury"},
           // A second separator stays inside the home folder, never a way to the root.
           {"~//etc", home_text + "//etc"},
           {"~root", root_text},
           {"~root/x", root_text + "/x"},
           {"~no-such-user-zk/x", "~no-such-user-zk/x"},
           {"", ""},
           {"/srv/~/x", "/srv/~/x"},
           {"x~", "x~"},
       })
    EXPECT_EQ(expand_home(typed), expanded) << typed;
}

TEST_F(ConfigTest, MissingFileGivesDefaultsAndSecretsFromStore) {
  // Entries are keyed by service name and token name, so planting one here equals an earlier save
  // through tokens.
  backend->entries[{"Zentadok-Orlenza:test", "session_token"}] = "sess";
  auto cfg = load_config(tokens);
  EXPECT_EQ(cfg.server_url, DEFAULT_SERVER);
  EXPECT_EQ(cfg.ollama_url, "http://localhost:11434");
  EXPECT_EQ(cfg.poll_seconds, 120);
  EXPECT_EQ(cfg.max_download_mb, 25);
  EXPECT_FALSE(cfg.user_id);
  EXPECT_EQ(cfg.session_token, "sess");
  EXPECT_EQ(cfg.ollama_token, "");
  // With base_folder empty, base_path falls back to the Zentadok folder in the user's home.
  EXPECT_EQ(cfg.base_path(), home.user_home() / "Zentadok");
  // Loading without a file is read-only: neither the folder nor a file with defaults appears.
  EXPECT_FALSE(std::filesystem::exists(home.home()));
}

TEST_F(ConfigTest, PartialFileLoadsAndSavesAllFourteenKeysInOrder) {
  // One known key and one unknown. The missing keys take their defaults, and the exact text below
  // shows that "color" is not carried over when saving.
  write_text(config_path(), R"({"poll_seconds": 60, "color": "blue"})");
  auto cfg = load_config(tokens);
  EXPECT_EQ(cfg.poll_seconds, 60);
  EXPECT_EQ(cfg.model, "");
  save_config(cfg, tokens);
  // Compared as a whole, so key order, two-space indentation, null for an unset user_id and the
  // absence of a final newline are all fixed. A new setting has to be added here at its place.
  EXPECT_EQ(read_text(config_path()),
            "{\n"
            "  \"server_url\": \"https://zentadok.cz\",\n"
            "  \"ollama_url\": \"http://localhost:11434\",\n"
            "  \"allow_remote_ollama\": false,\n"
            "  \"allow_lan_ollama\": false,\n"
            "  \"ollama_token\": \"\",\n"
            "  \"model\": \"\",\n"
            "  \"chat_model\": \"\",\n"
            "  \"base_folder\": \"\",\n"
            "  \"session_token\": \"\",\n"
            "  \"user_id\": null,\n"
            "  \"username\": \"\",\n"
            "  \"max_download_mb\": 25,\n"
            "  \"poll_seconds\": 60,\n"
            "  \"mark_archived_on_server\": false\n"
            "}");
  // The mask leaves the nine read, write and execute bits, so the check demands exactly owner read
  // and write, with nothing for group or others.
  EXPECT_EQ(std::filesystem::status(config_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(home.home() / "config.json.tmp"));
}

TEST_F(ConfigTest, SaveNeverWritesThroughALinkAtAnOldTemporaryName) {
  const auto outside = home.root() / "outside.txt";
  write_text(outside, "outside");
  std::filesystem::create_directories(home.home());
  // The link waits under the name config.json.tmp before the save. A save that simply opened that
  // name for writing would follow the link and replace the text of outside.txt.
  std::filesystem::create_symlink(outside, home.home() / "config.json.tmp");
  AppConfig cfg;
  cfg.poll_seconds = 60;
  save_config(cfg, tokens);
  EXPECT_EQ(read_text(outside), "outside");
  // Renaming the planted link over config.json would also leave outside.txt intact, but the
  // settings would then be a link, so that is ruled out separately.
  EXPECT_FALSE(std::filesystem::is_symlink(config_path()));
  EXPECT_EQ(load_config(tokens).poll_seconds, 60);
  EXPECT_EQ(std::filesystem::status(config_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ConfigTest, SecretsGoToTheStoreWhenItTakesThem) {
  AppConfig cfg;
  cfg.session_token = "s3cret";
  cfg.user_id = 7;
  cfg.username = "Jana Nováková";
  save_config(cfg, tokens);
  auto text = read_text(config_path());
  // The search is for the bare value, so the token may not appear under any key.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("\"username\": \"Jana Nováková\""), std::string::npos);
  EXPECT_NE(text.find("\"user_id\": 7,"), std::string::npos);
  auto loaded = load_config(tokens);
  EXPECT_EQ(loaded.session_token, "s3cret");
  EXPECT_EQ(loaded.user_id, 7);

  loaded.session_token.clear();
  save_config(loaded, tokens);
  // The entry itself must be gone. An empty string left in the store would still satisfy the load
  // below.
  EXPECT_FALSE(backend->entries.count({"Zentadok-Orlenza:test", "session_token"}));
  EXPECT_EQ(load_config(tokens).session_token, "");
}

TEST_F(ConfigTest, WithoutStoreSecretsStayInTheFile) {
  // Two ways for the store to fail: with refuse false it is absent altogether, with refuse true it
  // is present but rejects writes. Both must end with the tokens in the file.
  for (bool refuse : {false, true}) {
    backend->present = !refuse ? false : true;
    backend->refuse_writes = refuse;
    AppConfig cfg;
    // std::to_string of a bool gives 0 or 1, so the rounds save tok-0 and tok-1 and the second
    // cannot pass on the file left by the first.
    cfg.session_token = "tok-" + std::to_string(refuse);
    cfg.ollama_token = "key";
    save_config(cfg, tokens);
    auto text = read_text(config_path());
    EXPECT_NE(text.find("\"session_token\": \"tok-" + std::to_string(refuse) + "\""),
              std::string::npos);
    EXPECT_NE(text.find("\"ollama_token\": \"key\""), std::string::npos);
    EXPECT_EQ(load_config(tokens).session_token, cfg.session_token);
  }
}

TEST_F(ConfigTest, FileValueWinsOverStore) {
  backend->entries[{"Zentadok-Orlenza:test", "ollama_token"}] = "from-store";
  // A non-empty string in the file beats the store. Null is no string and counts as missing, so
  // session_token comes from the store even though its key is present.
  write_text(config_path(), R"({"ollama_token": "from-file", "session_token": null})");
  backend->entries[{"Zentadok-Orlenza:test", "session_token"}] = "sess";
  auto cfg = load_config(tokens);
  EXPECT_EQ(cfg.ollama_token, "from-file");
  EXPECT_EQ(cfg.session_token, "sess");
}

TEST_F(ConfigTest, BrokenFileFailsAndIsLeftAlone) {
  // The first and third texts are not JSON at all. The array and the string are valid JSON, but
  // the top level has to be an object, so they raise the same error.
  for (std::string bad : {"{not json", "[1, 2]", "", "\"text\""}) {
    write_text(config_path(), bad);
    EXPECT_THROW(load_config(tokens), base::JsonParseError) << bad;
    // A failed load must not replace the file with defaults, or the user's settings would be lost.
    EXPECT_EQ(read_text(config_path()), bad);
  }
}

TEST_F(ConfigTest, WrongTypesKeepDefaults) {
  // Each key is judged by itself, so a wrong type costs that one setting and "username" is still
  // read. The number 10.0 is accepted for an integer because it has no fraction, while "60" as
  // text and 1 for a boolean are not converted.
  write_text(config_path(),
             R"({"poll_seconds": "60", "max_download_mb": 10.0, "allow_lan_ollama": 1,
                 "user_id": "7", "model": 5, "username": "Petr", "mark_archived_on_server": true})");
  auto cfg = load_config(tokens);
  EXPECT_EQ(cfg.poll_seconds, 120);
  EXPECT_EQ(cfg.max_download_mb, 10);
  EXPECT_FALSE(cfg.allow_lan_ollama);
  EXPECT_FALSE(cfg.user_id);
  EXPECT_EQ(cfg.model, "");
  EXPECT_EQ(cfg.username, "Petr");
  EXPECT_TRUE(cfg.mark_archived_on_server);
}

TEST(AddressChecks, LocalAndHomeNetworkTables) {
  struct Case {
    std::string_view url;
    bool local, lan;
  };
  for (auto [url, local, lan] : std::initializer_list<Case>{
           {"http://LOCALHOST:11434", true, true},
           {"http://127.0.0.5:11434", true, true},
           {"http://[::1]:11434", true, true},
           {"http://localhost.example", false, false},
           {"http://127.server.example", false, false},
           {"http://192.168.1.10", false, true},
           {"http://192.168.1.10:11435", false, true},
           {"http://10.0.0.2", false, true},
           {"http://[fd00::5]:11434", false, true},
           {"http://nas:11434", false, true},
           {"http://nas.local", false, true},
           {"http://printer.home.arpa", false, true},
           {"http://box.lan", false, true},
           {"http://100.64.1.1", false, false},
           {"http://8.8.8.8", false, false},
           {"http://server.example", false, false},
           {"192.168.1.10:11434", false, false},
           {"", false, false},
           {"http://172.16.0.1", false, true},
           {"http://172.32.0.1", false, false},
           {"http://169.254.1.1", false, true},
           {"http://192.0.0.9", false, false},
           {"http://192.0.0.8", false, true},
           {"http://198.19.255.255", false, true},
           {"http://198.20.0.0", false, false},
           {"http://255.255.255.255", false, true},
           {"http://240.0.0.1", false, true},
           {"http://0.1.2.3", false, true},
           {"http://010.0.0.1", false, false},  // leading zero: a name with dots
           {"http://[::ffff:192.168.1.1]", false, true},
           {"http://[::ffff:8.8.8.8]", false, false},
           {"http://[2001:db8::1]", false, true},
           {"http://[2001:1::1]", false, false},
           {"http://[2001:1::3]", false, true},
           {"http://[2001:3::1]", false, false},
           {"http://[2001:4:112::1]", false, false},
           {"http://[2001:20::1]", false, false},
           {"http://[2001:30::1]", false, false},
           {"http://[2001:40::1]", false, true},
           {"http://[2001:200::1]", false, false},
           {"http://[2606:4700::1]", false, false},
           {"http://[fe80::1]", false, true},
           {"http://[64:ff9b:1::1]", false, true},
           {"http://[64:ff9b::1]", false, false},
           {"http://[100::1]", false, true},
           {"http://[2002::1]", false, true},
           {"http://[3fff::1]", false, true},
           {"http://[::]", false, true},
           {"http://[fe80::1%25eth0]:11434", false, true},
           {"http://[2606:4700::1%25eth0]:11434", false, false},
           {"http://user@nas:1", false, true},
       }) {
    EXPECT_EQ(is_local_url(url), local) << url;
    EXPECT_EQ(is_lan_url(url), lan) << url;
  }
}

TEST(Validate, AddressRulesInOrder) {
  const std::string ollama_msg =
      "Ollama musí běžet na tomto počítači (localhost) nebo v domácí síti (po příkazu "
      "connect-ollama). Jiná adresa vyžaduje allow_remote_ollama=true, a pak data opouštějí "
      "domácí síť.";
  const std::string web_msg = "Adresa webu musí používat https (výjimka jen localhost).";
  struct Case {
    std::string ollama, server;
    bool lan, remote;
    // Empty when the settings are expected to pass.
    std::string error;
  };
  // The third row shows that allow_remote_ollama covers a home address too, the fourth that
  // allow_lan_ollama does not cover a public one. In the last row both addresses break a rule and
  // the Ollama message is expected, so that check has to run first.
  for (const auto& c : std::vector<Case>{
           {"http://192.168.1.10:11434", "https://x.cz", false, false, ollama_msg},
           {"http://192.168.1.10:11434", "https://x.cz", true, false, ""},
           {"http://192.168.1.10:11434", "https://x.cz", false, true, ""},
           {"http://8.8.8.8:11434", "https://x.cz", true, false, ollama_msg},
           {"http://localhost:11434", "http://localhost:5000", false, false, ""},
           {"http://localhost:11434", "http://server.example", false, false, web_msg},
           {"http://localhost:11434", "HTTPS://server.example", false, false, ""},
           {"http://8.8.8.8", "http://server.example", false, false, ollama_msg},
       }) {
    AppConfig cfg;
    cfg.ollama_url = c.ollama;
    cfg.server_url = c.server;
    cfg.allow_lan_ollama = c.lan;
    cfg.allow_remote_ollama = c.remote;
    try {
      cfg.validate();
      // Reached when validate accepts the settings, which is a failure in a row that names an
      // error.
      EXPECT_EQ(c.error, "") << c.ollama << " " << c.server;
    } catch (const base::ValidationError& e) {
      // Also catches an unexpected refusal: the message then differs from the empty text in the
      // row.
      EXPECT_EQ(e.what(), c.error) << c.ollama << " " << c.server;
    }
  }
}

}  // namespace
