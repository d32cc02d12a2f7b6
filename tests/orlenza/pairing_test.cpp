/*
 * Checks how this PC is paired with the web service by a typed code, from the code's normalisation
 * to the use of the device token it yields. The first tests call the plain helper functions. The
 * others go through the fixture: a request to the local API makes the program send the code to a
 * fake web service, and the test then compares the answer, the request that service recorded, the
 * saved settings and the runner's events. Settings and credential store are shared by everything
 * in a fixture, so steps within one test build on each other.
 */
#include "orlenza/pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <boost/json.hpp>

#include "base/crypto.hpp"
#include "base/json_io.hpp"
#include "desktop_agent/runner.hpp"
#include "net/run_blocking.hpp"
#include "orlenza/device.hpp"
#include "orlenza/heartbeat.hpp"
#include "orlenza/server.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/memory_credential_store.hpp"
#include "tests/support/studio_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/unserved_ports.hpp"

using namespace orlenza;
using namespace desktop_agent;
using namespace desktop_agent::studio_api;
namespace json = boost::json;
using test_support::Answer;
using test_support::FakeWeb;
using test_support::RecordedRequest;

namespace {

// Builds a token in the usual three parts. The signature is a fixed text, which suffices because
// the subject is read without checking it.
std::string jwt(const json::object& claims, bool padded = false) {
  auto part = [padded](const std::string& text) {
    std::string encoded = base::crypto::base64url_nopad(text);
    // Standard padding to a multiple of four: the 14 bytes of {"sub":"jana"} encode to 19
    // characters and get one "=". Tokens of either form must be readable.
    if (padded)
      while (encoded.size() % 4) encoded += '=';
    return encoded;
  };
  return part(R"({"alg":"HS256","typ":"JWT"})") + "." + part(base::json_io::write(claims)) + "." +
         part("signature");
}

// Characters other than ASCII letters and digits are dropped, not converted: "č" does not become
// "C", and the long dash disappears like a hyphen. The function does not check the length, so
// "čabcd" comes out with four characters; refusing that is up to the caller.
TEST(PairCode, IsNormalisedToEightLettersAndDigits) {
  struct Case {
    std::string typed, sent;
  };
  for (const auto& c : std::vector<Case>{{"ABCDEF23", "ABCDEF23"},
                                         {"abcd-ef23", "ABCDEF23"},
                                         {"AbCd eF23", "ABCDEF23"},
                                         {"abcd.ef23", "ABCDEF23"},
                                         {" ab_cd/ef–23 ", "ABCDEF23"},
                                         {"čabcd", "ABCD"}})
    EXPECT_EQ(normalize_pair_code(c.typed), c.sent) << c.typed;
}

TEST(JwtSubject, IsReadWithoutVerification) {
  std::string payload = base::crypto::base64url_nopad(R"({"sub":"jana"})");
  struct Case {
    std::string token, subject;
  };
  // A token needs exactly three parts and a payload that decodes to a JSON object. Anything else
  // gives an empty subject and no exception, since a device token may be an opaque string. A
  // numeric subject is turned into text; a null one counts as missing.
  for (const auto& c : std::vector<Case>{
           {jwt({{"sub", "jana"}}), "jana"},
           {jwt({{"sub", "Jana Nováková"}}, true), "Jana Nováková"},
           {jwt({{"sub", 42}}), "42"},
           {jwt({{"name", "jana"}}), ""},
           {jwt({{"sub", nullptr}}), ""},
           {"a." + payload + ".c", "jana"},
           {"a." + payload, ""},
           {"a." + payload + ".c.d", ""},
           {"a.@@@@.c", ""},
           {"a." + base::crypto::base64url_nopad("[1]") + ".c", ""},
           {"a." + base::crypto::base64url_nopad("not json") + ".c", ""},
           {"opaque-device-token", ""},
           {"", ""},
       })
    EXPECT_EQ(jwt_subject(c.token), c.subject) << c.token;
}

TEST(PairingAddress, HttpsAnywherePlainHttpOnlyToThisPc) {
  struct Case {
    std::string url;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"https://server.example", true},
                                         {"HTTPS://server.example/", true},
                                         {"http://localhost:5000", true},
                                         {"http://LOCALHOST", true},
                                         {"http://127.0.0.1:8000", true},
                                         {"http://[::1]:8000", true},
                                         {"http://127.0.0.2:8000", false},
                                         {"http://192.168.1.10", false},
                                         {"http://localhost.example", false},
                                         {"ftp://localhost", false},
                                         {"localhost:5000", false},
                                         {"", false}})
    EXPECT_EQ(pairing_address_allowed(c.url), c.allowed) << c.url;
}

// The desktop program's local API on loopback over a fake web service, the settings' secrets in
// an in-memory credential store.
struct PairingTest : ::testing::Test {
  // The order of the members matters: they are built from top to bottom and destroyed in reverse.
  // The temporary home has to exist before any setting is saved, and the server handle goes first
  // at the end, before the runner, thread pool and fake web service it works with.
  test_support::TempAgentHome home;
  std::shared_ptr<test_support::MemoryCredentialStore> store =
      std::make_shared<test_support::MemoryCredentialStore>();
  TokenStore tokens{store, "pairing-test"};
  FakeWeb web;
  boost::asio::thread_pool pool{2};
  std::shared_ptr<EngineRunner> runner;
  std::optional<StudioHandle> handle;

  // Starts from a PC that is already logged in as "jana" with an old token, so that a test can
  // tell settings kept from settings replaced. The loader returns no agents and the engine is not
  // run by the server, so a cycle happens when a test asks for one and no stray request gets
  // recorded.
  PairingTest() {
    AppConfig cfg;
    cfg.server_url = web.url();
    cfg.username = "jana";
    cfg.session_token = "old-login-token";
    save_config(cfg, tokens);
    save_heartbeat_settings(true, "Kancelář 1");
    EngineRunner::Options options;
    options.workers = pool.get_executor();
    options.settings = std::make_shared<SettingsSource>(SettingsOptions{tokens, options.workers});
    options.agents_loader = [] { return std::vector<AgentDefinition>{}; };
    runner = std::make_shared<EngineRunner>(std::move(options));
    handle.emplace(start_studio_with_system({.runner = runner, .run_engine = false}));
  }

  // Loads, changes and saves through the same token store, so the fields not touched, the session
  // token among them, survive.
  void update(const std::function<void(AppConfig&)>& change) {
    AppConfig cfg = load_config(tokens);
    change(cfg);
    save_config(cfg, tokens);
  }

  net::Response pair(const std::string& code) const {
    return test_support::studio_call(*handle, "POST", "/api/system/pair-code",
                                     base::json_io::write(json::object{{"code", code}}));
  }
  net::Response call(std::string method, std::string target, std::string body = {}) const {
    return test_support::studio_call(*handle, std::move(method), std::move(target),
                                     std::move(body));
  }
  std::vector<RecordedRequest> pairings() const {
    return web.requests_to("POST", "/api/studio/pair/complete");
  }
  std::vector<std::string> event_messages() const {
    std::vector<std::string> out;
    // Reads from the beginning and keeps the runner's order, so back() is the latest message.
    for (const auto& e : runner->events_since(0, 500))
      out.push_back(std::string(e.at("message").as_string()));
    return out;
  }
  void answer_pairing(Answer answer) {
    // The answer is captured by copy because the handler outlives this call. Tests call this
    // repeatedly and rely on the latest answer replacing the one before.
    web.on("POST", "/api/studio/pair/complete",
           [answer](const RecordedRequest&) { return answer; });
  }
};

json::value detail_of(const net::Response& r) {
  // Throws when the body is not an object with "detail", which fails the test as an unexpected
  // exception.
  return base::json_io::parse(r.body).as_object().at("detail");
}

TEST_F(PairingTest, TypedCodesAreSentAsEightCharactersWithTheDeviceAndNoLoginToken) {
  answer_pairing(Answer::json(base::json_io::write(
      json::object{{"device_token", jwt({{"sub", "petr"}})}, {"user_id", 9}})));
  // Fetched before pairing, so the id sent and the id answered can be compared with one that
  // already exists.
  const std::string device_id = get_or_create_device_id();
  for (std::string typed : {"abcd-ef23", "AbCd EF23", "abcd.ef23"}) {
    auto r = pair(typed);
    ASSERT_EQ(r.status, 200) << r.body;
    // The name comes from the token's subject, "petr", and wins over the "jana" in the settings.
    // Bodies are compared as text, so the order of the fields counts too.
    EXPECT_EQ(r.body, base::json_io::write(json::object{
                          {"ok", true}, {"username", "petr"}, {"device_id", device_id}}));
    auto sent = pairings().back();
    EXPECT_EQ(sent.body, base::json_io::write(json::object{{"code", "ABCDEF23"},
                                                           {"device_id", device_id},
                                                           {"device_name", "Kancelář 1"},
                                                           {"app_version", "1.0.0"}}));
    // The settings still hold a login token here; it must not go out with the pairing request.
    EXPECT_EQ(sent.header("Authorization"), std::nullopt);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(pairings().size(), 3u);
}

// Two checks answer with 422 in different shapes. A missing, empty or overlong "code" fails the
// request's validation, whose detail is a list. A code that passes it is normalised and then
// counted, and the detail is a sentence: "ABC-DEF2" leaves 7 characters, "ABCD-EF234" 9 and "----"
// none. The overlong case is judged by the raw text, although its 8 letters and digits would do.
TEST_F(PairingTest, CodesOfTheWrongLengthAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string code;
    bool validation_list;
  };
  for (const auto& c : std::vector<Case>{{"ABC-DEF2", false},
                                         {"ABCD-EF234", false},
                                         {"----", false},
                                         {"", true},
                                         // 31 characters with only 8 letters and digits.
                                         {"A-B-C-D-E-F-2-3----------------", true}}) {
    auto r = pair(c.code);
    EXPECT_EQ(r.status, 422) << c.code;
    if (c.validation_list) {
      EXPECT_TRUE(detail_of(r).is_array()) << r.body;
    } else {
      EXPECT_EQ(detail_of(r), "Párovací kód musí mít 8 znaků (např. ABCD-EF23).") << c.code;
    }
  }
  EXPECT_EQ(test_support::studio_call(*handle, "POST", "/api/system/pair-code", "{}").status, 422);
  EXPECT_TRUE(pairings().empty());
}

TEST_F(PairingTest, TheWebServiceAddressMustBeHttpsOrThisPc) {
  // Nobody listens on this port, so the status tells how far a request got: 422 means the address
  // was refused beforehand, 502 that it was accepted and the connection then failed.
  test_support::RefusingPort refusing;
  const std::string port = std::to_string(refusing.port());
  const std::string refused =
      "Server URL v konfiguraci musí používat HTTPS (nezabezpečené HTTP je povoleno pouze pro "
      "localhost).";
  struct Case {
    std::string server_url;
    int status;
    std::string detail;
  };
  // Spaces around the address and a slash at its end are tolerated, but an address of spaces alone
  // is refused like an insecure one. The 502 message names the host without its port and keeps the
  // brackets of an IPv6 address.
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.2:" + port, 422, refused},
           {"http://192.168.1.10:8000", 422, refused},
           {"   ", 422, refused},
           // Accepted addresses: the request goes out (and finds nobody there).
           // The message names the server that was asked.
           {"HTTPS://127.0.0.1:" + port, 502, "Server 127.0.0.1 není dostupný (ConnectError)."},
           {" http://localhost:" + port + "/ ", 502,
            "Server localhost není dostupný (ConnectError)."},
           {"http://[::1]:" + port, 502, "Server [::1] není dostupný (ConnectError)."},
       }) {
    // Saved while the server is running, so each pairing has to work with the current settings,
    // not with those from the start.
    update([&](AppConfig& cfg) { cfg.server_url = c.server_url; });
    auto r = pair("ABCD-EF23");
    EXPECT_EQ(r.status, c.status) << c.server_url << ": " << r.body;
    EXPECT_EQ(detail_of(r), json::value(c.detail)) << c.server_url;
  }
  // Neither a refused address nor a failed connection may cost the user the existing login.
  EXPECT_EQ(load_config(tokens).session_token, "old-login-token");
}

TEST_F(PairingTest, RefusalsOfTheWebServiceBecomeTheirStatusAndDetail) {
  auto text = [](int status) {
    Answer a = Answer::text("Too many", status);
    return a;
  };
  auto with_detail = [](int status) {
    return Answer::json(R"({"detail":"Kód vypršel."})", status);
  };
  struct Case {
    Answer answer;
    int status;
    json::value detail;
  };
  const std::string many = "Příliš mnoho neplatných pokusů. Zkuste to za chvíli.";
  const std::string invalid = "Neplatný, vypršený nebo již použitý párovací kód.";
  // Status 429 is passed on as it is. Any other status than 200 in the table becomes 400, even 201
  // and 500, so a 401 from the web service does not look like a failed login to the local API. A
  // 200 without a usable token is the server's mistake and gives 502. A "detail" in a JSON answer
  // is handed through unchanged, lists included; without one a fixed sentence for the status is
  // used.
  for (const auto& c : std::vector<Case>{
           {with_detail(429), 429, "Kód vypršel."},
           {text(429), 429, json::value(many)},
           {Answer::json(R"({"other":1})", 429), 429, json::value(many)},
           {with_detail(401), 400, "Kód vypršel."},
           {text(404), 400, json::value(invalid)},
           {Answer::json(R"({"detail":["a","b"]})", 404), 400, json::array{"a", "b"}},
           {text(500), 400, json::value(invalid)},
           {Answer::json(R"({"device_token":""})", 201), 400, json::value(invalid)},
           {Answer::json(R"({"user_id":3})"), 502, "Server nevrátil token zařízení."},
           {Answer::json(R"({"device_token":""})"), 502, "Server nevrátil token zařízení."},
       }) {
    answer_pairing(c.answer);
    auto r = pair("ABCD-EF23");
    EXPECT_EQ(r.status, c.status) << c.answer.body;
    EXPECT_EQ(detail_of(r), c.detail) << c.answer.body;
  }
  // An answer far larger than any pairing answer is told as that, not as an unreachable server.
  const std::string huge(1024 * 1024 + 1, 'x');
  // The body is one byte over 1 MiB. The size is decided before the status, so 500, 429 and even
  // 200 all end as 502, with the original status named in the text.
  for (int status : {500, 429, 200}) {
    answer_pairing(Answer::text(huge, status));
    auto r = pair("ABCD-EF23");
    EXPECT_EQ(r.status, 502) << status;
    EXPECT_EQ(detail_of(r), json::value("Server 127.0.0.1 poslal nečekaně dlouhou odpověď (HTTP " +
                                        std::to_string(status) + ")."));
  }
  // Answers that claim JSON and hold none are unexpected errors.
  for (Answer broken :
       {Answer::json("not json", 429), Answer::json("[1]", 404), Answer::json("no object")}) {
    answer_pairing(broken);
    // Compare the plain-text 429 and 404 above, which fall back to the fixed sentences: an answer
    // marked as JSON is parsed, and a failure there is not hidden behind them.
    EXPECT_EQ(pair("ABCD-EF23").status, 500) << broken.body;
  }
  // After the whole series the old login still stands and no event was recorded; settings and
  // events change on success alone.
  AppConfig cfg = load_config(tokens);
  EXPECT_EQ(cfg.session_token, "old-login-token");
  EXPECT_EQ(cfg.username, "jana");
  EXPECT_TRUE(event_messages().empty());
}

TEST_F(PairingTest, ATokenThatIsNotAJwtStillPairs) {
  answer_pairing(Answer::json(R"({"device_token":"opaque","user_id":5})"));
  auto r = pair("ABCDEF23");
  ASSERT_EQ(r.status, 200) << r.body;
  // An opaque token has no subject to read, so the name from the settings is kept.
  EXPECT_EQ(base::json_io::parse(r.body).at("username"), "jana");
  EXPECT_EQ(event_messages(), std::vector<std::string>{"Propojeno přes párovací kód jako jana."});

  // With no name from either source the answer carries an empty one, while the event puts the
  // general word "uživatel" in its place so that the sentence stays readable.
  update([](AppConfig& cfg) { cfg.username.clear(); });
  answer_pairing(Answer::json(R"({"device_token":"opaque2"})"));
  r = pair("ABCDEF23");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::json_io::parse(r.body).at("username"), "");
  EXPECT_EQ(event_messages().back(), "Propojeno přes párovací kód jako uživatel.");
  AppConfig cfg = load_config(tokens);
  EXPECT_EQ(cfg.session_token, "opaque2");
  // The first pairing stored user id 5 and the second answer names none. The old id must be
  // cleared, or it would stay beside a token it was not issued with.
  EXPECT_EQ(cfg.user_id, std::nullopt);
}

TEST_F(PairingTest, TheDeviceTokenBecomesTheBearerOfHeartbeatAndInbox) {
  const std::string device_token = jwt({{"sub", "petr"}});
  // The fake service knows the code in its normalised form and hands out this token with user id
  // 12.
  web.add_pair_code("ABCDEF23", device_token, 12);
  auto r = pair("abcd-ef23");
  ASSERT_EQ(r.status, 200) << r.body;

  // Kept in the credential store, not in the file.
  AppConfig cfg = load_config(tokens);
  EXPECT_EQ(cfg.session_token, device_token);
  EXPECT_EQ(cfg.user_id, 12);
  EXPECT_EQ(cfg.username, "petr");
  // The file keeps the field but leaves it empty; load_config above filled it in from the store.
  EXPECT_EQ(json::parse(test_support::read_text(home.home() / "config.json")).at("session_token"),
            "");
  EXPECT_EQ(event_messages(), std::vector<std::string>{"Propojeno přes párovací kód jako petr."});

  // The runner was created while the old token was in force. Heartbeat and inbox request must both
  // pick up the new one without a restart.
  HeartbeatService heartbeat(runner);
  EXPECT_EQ(heartbeat.send_once(), 200);
  // One cycle run by hand, as the fixture's server does not run the engine; it is what asks for
  // the inbox.
  net::run_blocking(runner->run_cycle());
  auto beats = web.requests_to("POST", "/api/studio/heartbeat");
  auto inbox = web.requests_to("GET", "/api/documents/inbox");
  ASSERT_EQ(beats.size(), 1u);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(beats[0].header("Authorization"), "Bearer " + device_token);
  EXPECT_EQ(inbox[0].header("Authorization"), "Bearer " + device_token);
  // The heartbeat must report the same device that was paired, or the service could not match the
  // two.
  EXPECT_EQ(base::json_io::parse(beats[0].body).at("device_id"),
            base::json_io::parse(r.body).at("device_id"));
}

TEST_F(PairingTest, HeartbeatSettingsAreShownAndChanged) {
  // Without the file the first GET has to create an id; the check below shows that it is also
  // written to disk, exactly as answered.
  std::filesystem::remove(home.home() / "device_id");
  auto first = call("GET", "/api/system/heartbeat_settings");
  ASSERT_EQ(first.status, 200) << first.body;
  json::object shown = base::json_io::parse(first.body).as_object();
  const std::string id(shown.at("device_id").as_string());
  EXPECT_EQ(first.body,
            base::json_io::write(json::object{
                {"heartbeat_enabled", true}, {"device_name", "Kancelář 1"}, {"device_id", id}}));
  EXPECT_EQ(test_support::read_text(home.home() / "device_id"), id);

  std::string sixty(60, 'n'), sixty_one(61, 'n');
  struct Case {
    std::string body;
    int status;
    bool enabled;
    std::string name;
  };
  // The cases run in order on the same settings, so each expects what the earlier ones left.
  // Missing, null and blank values mean "no change"; a name is trimmed and may have 60 characters,
  // the 61st makes it a 422. The text "yes" is not accepted as a boolean.
  for (const auto& c : std::vector<Case>{
           {R"({"device_name": "   "})", 200, true, "Kancelář 1"},
           {R"({"enabled": false})", 200, false, "Kancelář 1"},
           {R"({"enabled": null, "device_name": null})", 200, false, "Kancelář 1"},
           {"{\"device_name\": \"" + sixty + "\"}", 200, false, sixty},
           {"{\"device_name\": \"" + sixty_one + "\"}", 422, false, sixty},
           {R"({"enabled": "yes"})", 422, false, sixty},
           {R"({"enabled": true, "device_name": " Notebook "})", 200, true, "Notebook"},
       }) {
    auto r = call("POST", "/api/system/heartbeat_settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"ok":true})");
    }
    // Read back after refused requests too, since those must leave both values as they were.
    auto now = base::json_io::parse(call("GET", "/api/system/heartbeat_settings").body);
    EXPECT_EQ(now.at("heartbeat_enabled"), c.enabled) << c.body;
    EXPECT_EQ(now.at("device_name"), json::value(c.name)) << c.body;
    // Neither a new name nor switching the heartbeat off may give the PC another id.
    EXPECT_EQ(now.at("device_id"), json::value(id));
  }
}

}  // namespace
