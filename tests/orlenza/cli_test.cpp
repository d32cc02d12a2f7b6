/*
 * Runs the built program in child processes against loopback fakes of the web service and the
 * model server, then compares exit codes, outputs, the settings file and the requests that the
 * fakes recorded. CliFixture passes its temporary home on through environment variables. Commands
 * that end by themselves go through run(), lasting instances through ChildProcess, and prompts
 * through Terminal, which supplies a pseudo-terminal. State passes from one run to the next
 * through the files in that home, so the order of runs inside a test matters.
 */
#include "orlenza/cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "base/crypto.hpp"
#include "base/json_io.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/temp_dir.hpp"

namespace orlenza {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::eventually;

// The outcome of one run. A test that expects code 1 or 2 also rules out a crash, which would
// leave -1, and a program that could not be started, which gives 127.
struct Ran {
  int code = -1;  // -1: killed by a signal or still running after the time limit
  std::string out;
  std::string err;
};

// The agent home of each test, with the web service and the model server as loopback fakes.
struct CliFixture : ::testing::Test {
  test_support::TempAgentHome home;
  test_support::FakeWeb web;
  test_support::FakeOllama ollama;

  // The folders must exist before the settings file is written into one of them. The account is
  // known to the fake web service, but nobody is logged in yet.
  CliFixture() {
    fs::create_directories(home.home());
    fs::create_directories(home.user_home());
    write_config({});
    web.add_account("jana", "tajne heslo", json::object{{"id", 7}, {"username", "jana"}},
                    "session-token-of-jana");
  }

  void write_config(json::object extra) {
    json::object cfg{{"server_url", web.url()}, {"ollama_url", ollama.url()}};
    for (auto& [k, v] : extra) cfg[k] = v;
    test_support::write_text(home.home() / "config.json", base::json_io::write(cfg));
  }
  // Read from disk at each call, so it shows what the latest run left there.
  std::string config_text() const { return test_support::read_text(home.home() / "config.json"); }

  // run() and Terminal dereference each value without a check, so every entry here must hold one.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"ZENTADOK_AGENT_HOME", home.home().string()},
            {"HOME", home.user_home().string()},
            {"XDG_STATE_HOME", (home.root() / "state").string()},
            // No Secret Service: the tokens stay in config.json, where the test sees them.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string()}};
  }

  // The program with `args`, `input` on its standard input; the two outputs kept apart.
  Ran run(const std::vector<std::string>& args, const std::string& input = "") const {
    // The streams are files, not pipes: the program meets the end of input after `input`, and a
    // long output cannot fill a pipe and block it. All runs of a test use the same three files, so
    // they must come one after the other.
    const fs::path dir = home.root() / "run";
    fs::create_directories(dir);
    test_support::write_text(dir / "in", input);
    pid_t pid = ::fork();
    // From here to execv the code runs in the child, so setenv changes only the child's copy of
    // the environment.
    if (pid == 0) {
      for (const auto& [k, v] : env()) ::setenv(k.c_str(), v->c_str(), 1);
      int in = ::open((dir / "in").c_str(), O_RDONLY);
      // O_TRUNC matters from the second run on: a shorter output would otherwise keep the tail of
      // the longer one before it.
      int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // execv wants non-const pointers. The texts still belong to `args`, which lives until the
      // program image is replaced.
      std::vector<char*> argv{const_cast<char*>(ORLENZA_EXE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // The null pointer ends the list. If execv returns, it has failed; _exit then leaves the
      // child without running the test program's exit handlers or writing its copied output
      // buffers a second time.
      argv.push_back(nullptr);
      ::execv(ORLENZA_EXE, argv.data());
      ::_exit(127);
    }
    Ran r;
    int status = 0;
    // With WNOHANG waitpid gives 0 while the child still runs and its pid once it has ended. That
    // successful call also collects the child, so it must not be waited for again.
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    // After the time limit the child is killed and then collected with a blocking wait, so that no
    // zombie remains. `code` keeps its -1 here, as it does for a child that died from a signal.
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
      r.code = WEXITSTATUS(status);
    }
    // Read only after the child is gone, so the texts are final. After a kill they hold whatever
    // was written up to then.
    r.out = test_support::read_text(dir / "out");
    r.err = test_support::read_text(dir / "err");
    return r;
  }

  // Starts the program once more, so the answer shows what a new process loads and not what an
  // earlier one held in memory. It overwrites the output files of the run before, but a Ran
  // already holds its own copies.
  json::object status_json() const {
    Ran r = run({"status", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return base::json_io::parse_object(r.out);
  }
};

// Wrong usage gives code 2, while a well-formed command that cannot be carried out gives 1 in the
// tests below.
TEST_F(CliFixture, HelpVersionAndWrongUsage) {
  Ran help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  // The two spaces tie the match to an indented entry of the command list; a bare "url" or "open"
  // could also turn up inside a sentence.
  for (const char* command : {"login", "logout", "pair KÓD", "connect-ollama URL", "local-ollama",
                              "status", "url", "open"})
    EXPECT_NE(help.out.find(std::string("  ") + command), std::string::npos) << command;
  Ran login_help = run({"login", "--help"});
  EXPECT_EQ(login_help.code, 0);
  EXPECT_TRUE(login_help.out.starts_with("Použití: orlenza login [JMÉNO] [--password-stdin]\n"))
      << login_help.out;
  EXPECT_EQ(run({"--version"}).out, "1.0.0\n");

  // The rows differ in kind: an unknown command, an unknown option alone or after a good one, a
  // surplus argument, a missing one, a value for a plain switch, a window option before a command,
  // and a key given in two ways at once.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"bogus"},
           {"--bogus"},
           {"--no-window", "--ignored"},
           {"login", "a", "b"},
           {"login", "--password"},
           {"pair"},
           {"status", "--json=1"},
           {"--no-window", "status"},
           {"connect-ollama", "http://10.0.0.2", "--key=a", "--key-stdin"},
       }) {
    // The message belongs on the error output alone, so a script that captures standard output
    // gets nothing. args[0] exists because no row is empty.
    Ran r = run(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find("orlenza"), std::string::npos) << r.err;
  }
  // Nothing was started or written.
  EXPECT_FALSE(fs::exists(home.home() / "orlenza.lock"));
}

TEST_F(CliFixture, LoginWithTheRightAndAWrongPassword) {
  // The wrong attempt comes first: it must leave nobody logged in, and it makes the right attempt
  // the second recorded request.
  Ran wrong = run({"login", "jana", "--password-stdin"}, "spatne\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "Nesprávné uživatelské jméno nebo heslo.\n");
  EXPECT_FALSE(status_json().at("settings").at("logged_in").as_bool());

  // The name is trimmed as in the window; the password is taken as typed.
  Ran right = run({"login", "  jana ", "--password-stdin"}, "tajne heslo\n");
  EXPECT_EQ(right.code, 0) << right.err;
  EXPECT_EQ(right.out, "Přihlášen jako jana.\n");
  EXPECT_EQ(right.err, "");
  // Both attempts must have reached the web service. Index 1 is the successful one, and its body
  // shows that the spaces around "  jana " were removed before sending.
  auto logins = web.requests_to("POST", "/api/auth/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(base::json_io::parse_object(logins[1].body).at("username"), "jana");
  auto settings = status_json().at("settings").as_object();
  EXPECT_TRUE(settings.at("logged_in").as_bool());
  EXPECT_EQ(settings.at("username"), "jana");
  // The password must not be stored. The session token is, and the test can find it in the file
  // because env() offers no Secret Service.
  const std::string cfg = config_text();
  EXPECT_EQ(cfg.find("tajne heslo"), std::string::npos);
  EXPECT_EQ(base::json_io::parse_object(cfg).at("user_id"), 7);
  EXPECT_EQ(base::json_io::parse_object(cfg).at("session_token"), "session-token-of-jana");
  // The token's beginning is enough to search for, so even a shortened token in the message would
  // be noticed.
  EXPECT_EQ(right.out.find("session-token"), std::string::npos);

  // Logging out has to remove the token from the file too, not merely change what the status
  // reports.
  Ran out = run({"logout"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "Odhlášeno.\n");
  EXPECT_FALSE(status_json().at("settings").at("logged_in").as_bool());
  EXPECT_EQ(config_text().find("session-token-of-jana"), std::string::npos);
}

TEST_F(CliFixture, UnreachableWebServiceFailsWithItsMessage) {
  // The test counts on nothing listening at port 9 of the loopback address, so that the connection
  // is refused.
  write_config({{"server_url", "http://127.0.0.1:9"}});
  Ran r = run({"login", "jana", "--password-stdin"}, "tajne heslo\n");
  EXPECT_EQ(r.code, 1);
  // The reason inside the parentheses is left open. Counting line ends makes sure that the whole
  // error is a single line.
  EXPECT_TRUE(r.err.starts_with("Web není dostupný (")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(CliFixture, ConnectOllamaAtAHomeAddressAndBackToTheLocalOne) {
  Ran publicly = run({"connect-ollama", "http://8.8.8.8:11434", "--key-stdin"}, "klic\n");
  EXPECT_EQ(publicly.code, 1);
  EXPECT_EQ(publicly.err, "Adresa musí být v domácí síti (např. http://192.168.1.10:11435).\n");

  ollama.set_models({"qwen2.5vl:7b"});
  // A loopback address lies in the home network as well; the fake listens there.
  const std::string url = ollama.url();
  // The spaces around the address must be gone both in the message and in config.json.
  Ran r = run({"connect-ollama", " " + url + " ", "--key-stdin"}, "klic\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Sdílená Ollama nastavena (" + url + ").\nServer odpovídá.\n");
  auto cfg = base::json_io::parse_object(config_text());
  EXPECT_EQ(cfg.at("ollama_url"), json::value(url));
  EXPECT_TRUE(cfg.at("allow_lan_ollama").as_bool());
  EXPECT_TRUE(status_json().at("settings").at("has_gateway_key").as_bool());

  // An address that does not answer is still saved and the code is 0; the missing answer is only
  // reported. This also sets the key through the other option, so there is one to delete below.
  Ran off = run({"connect-ollama", "http://127.0.0.1:9", "--key=klic"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_NE(off.out.find("Server zatím neodpovídá: "), std::string::npos) << off.out;

  Ran local = run({"local-ollama"});
  EXPECT_EQ(local.code, 0);
  EXPECT_EQ(local.out, "Použije se Ollama na tomto počítači.\n");
  // Going back to the local server resets three things together: the address, the permission for
  // the home network and the key. The settings now name port 11434 and no longer the fake, so the
  // status run below must succeed whether or not a server listens there.
  cfg = base::json_io::parse_object(config_text());
  EXPECT_EQ(cfg.at("ollama_url"), "http://localhost:11434");
  EXPECT_FALSE(cfg.at("allow_lan_ollama").as_bool());
  EXPECT_FALSE(status_json().at("settings").at("has_gateway_key").as_bool());
}

TEST_F(CliFixture, PairWithACodeFromTheWeb) {
  // Registered in capitals without a hyphen but typed below as "abcd-ef23", so case and hyphen
  // must not matter.
  web.add_pair_code("ABCDEF23", "device-token", 9);
  // "abc-def" has six characters once the hyphen is left out, two too few.
  Ran short_code = run({"pair", "abc-def"});
  EXPECT_EQ(short_code.code, 1);
  EXPECT_EQ(short_code.err, "Párovací kód musí mít 8 znaků (např. ABCD-EF23).\n");
  // This code has the right length but was never registered. Only the presence of a message is
  // checked, not its wording.
  Ran refused = run({"pair", "ZZZZ-ZZZZ"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_FALSE(refused.err.empty());
  Ran r = run({"pair", "abcd-ef23"});
  EXPECT_EQ(r.code, 0) << r.err;
  // "device-token" has no dot-separated parts from which a user name could be read, so the message
  // uses the general word "uživatel". A token with a "sub" entry gives that name instead, as a
  // later test shows.
  EXPECT_EQ(r.out, "Propojeno přes párovací kód jako uživatel.\n");
  EXPECT_TRUE(status_json().at("settings").at("logged_in").as_bool());
}

TEST_F(CliFixture, StatusShowsSettingsModelServerAndWaitingDocuments) {
  ollama.set_models({"qwen2.5vl:7b"});
  auto s = status_json();
  // Two different things are called "running": under "ollama" it is the model server, at the top
  // level an instance of this program. Here the first is up and the second is not.
  EXPECT_TRUE(s.at("ollama").at("running").as_bool());
  EXPECT_FALSE(s.at("running").as_bool());
  // A copy, because `s` is replaced below while the folder and the name of the first agent are
  // still needed.
  const json::array agents = s.at("agents").as_array();
  ASSERT_FALSE(agents.empty());
  for (const auto& a : agents) EXPECT_EQ(a.at("pending"), 0);
  // A document waiting in the first agent's folder.
  const fs::path folder(std::string(agents[0].at("folder").as_string()));
  fs::create_directories(folder);
  // Plain text under a .jpg name raises the count from 0 to 1, so the content plays no part in it.
  test_support::write_text(folder / "doklad.jpg", "not looked at");

  s = status_json();
  EXPECT_EQ(s.at("agents").as_array()[0].at("pending"), 1);
  Ran text = run({"status"});
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("Web: " + web.url() + " — nepřihlášen\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Ollama: " + ollama.url() +
                          " (tento počítač) — běží, modely: "
                          "qwen2.5vl:7b\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Čekající doklady:\n  " + std::string(agents[0].at("name").as_string()) +
                          ": 1\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Orlenza: neběží\n"), std::string::npos) << text.out;
  // The text form must not mention a token at all, not even as a label.
  EXPECT_EQ(text.out.find("token"), std::string::npos) << text.out;
}

TEST_F(CliFixture, UrlOfARunningInstanceAndOfAStaleFile) {
  Ran none = run({"url"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Orlenza pro tuto složku agenta neběží.\n");

  const fs::path file = home.home() / "orlenza.url";
  {
    ChildProcess instance(ORLENZA_EXE, {"--no-window"}, env());
    ASSERT_TRUE(instance.wait_for_line("[Orlenza] Místní server spuštěn: ")) << instance.output();
    // The start line may be printed before the file exists, so its appearance is waited for
    // separately.
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. Only the owner may read the
    // file, since the link in it carries the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Ran r = run({"url"});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto line = instance.output().substr(instance.output().find("http://127.0.0.1:"));
    const std::string base = line.substr(0, line.find('\n'));
    EXPECT_TRUE(r.out.starts_with(base + "/#token=")) << r.out;
    EXPECT_EQ(r.out.size(), base.size() + std::string("/#token=").size() + 43 + 1) << r.out;
    EXPECT_TRUE(status_json().at("running").as_bool());
    // The token is on no other output.
    EXPECT_EQ(instance.output().find("#token="), std::string::npos);

    // A killed instance leaves the file behind; it is not taken for a running one.
    instance.send(SIGKILL);
    EXPECT_EQ(instance.wait(), -1);
  }
  // SIGKILL cannot be caught, so no cleanup ran. The file must still be there, or the next step
  // would only repeat the case without a file.
  ASSERT_TRUE(fs::exists(file));
  Ran stale = run({"url"});
  EXPECT_EQ(stale.code, 1);
  // The dead link must not be printed, and the message is the same as when no file exists.
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err, "Orlenza pro tuto složku agenta neběží.\n");

  // An instance that ends on its own removes the file.
  ChildProcess again(ORLENZA_EXE, {"--no-window"}, env());
  // This instance starts in the home that the killed one left behind, so the remains there must
  // not stop it.
  ASSERT_TRUE(again.wait_for_line("[Orlenza] Místní server spuštěn: ")) << again.output();
  EXPECT_EQ(run({"url"}).code, 0);
  // SIGTERM, unlike SIGKILL, lets the program finish in order: it ends with 0 and takes its file
  // away.
  again.send(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(CliFixture, LoginWakesTheRunningInstance) {
  // A pause far longer than the test: only a wake-up brings the next cycle.
  write_config({{"poll_seconds", 3600}});
  ChildProcess instance(ORLENZA_EXE, {"--no-window"}, env());
  ASSERT_TRUE(instance.wait_for_line("[Orlenza] Místní server spuštěn: ")) << instance.output();
  // The login below should meet an instance that can already be reached, so the test waits for its
  // socket first.
  ASSERT_TRUE(eventually([&] { return fs::exists(home.home() / "orlenza.sock"); }));
  // Its first cycle finds no login: past the download step it asks the model server.
  ASSERT_TRUE(eventually([&] { return !ollama.requests().empty(); })) << instance.output();
  // The starting point for the check below: nothing has asked for the inbox so far, so a later
  // request must follow from the login.
  EXPECT_TRUE(web.requests_to("GET", "/api/documents/inbox").empty());

  Ran r = run({"login", "jana", "--password-stdin"}, "tajne heslo\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Přihlášen jako jana.\nBěžící Orlenza změnu použije hned.\n");
  ASSERT_TRUE(eventually([&] { return !web.requests_to("GET", "/api/documents/inbox").empty(); }))
      << instance.output();
  // The token was obtained by the other process. The running instance must have taken over the new
  // login, not just started a cycle with its old settings.
  EXPECT_EQ(web.requests_to("GET", "/api/documents/inbox")[0].header("Authorization"),
            "Bearer session-token-of-jana");
  instance.send(SIGTERM);
  EXPECT_EQ(instance.wait(), 0);
}

TEST_F(CliFixture, UnknownOptionsAreNamedWithoutTheirValue) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  for (const auto& c : std::vector<Case>{
           {{"login", "jana", "--password=heslo"}, "Neznámá volba příkazu login: --password"},
           {{"connect-ollama", "http://10.0.0.2", "--token=heslo"},
            "Neznámá volba příkazu connect-ollama: --token"},
           {{"--password=heslo"}, "Neznámá volba: --password"},
       }) {
    // Only the first line is compared exactly, but the value is searched for in the whole error
    // text. A password typed into a wrong option thus does not end up in a terminal log.
    Ran r = run(c.args);
    EXPECT_EQ(r.code, 2) << c.first_line;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_EQ(r.err.find("heslo"), std::string::npos) << r.err;
  }
}

// What the web service sends reaches the terminal as one line without control characters, cut
// to a readable length.
TEST_F(CliFixture, WebServiceTextIsShownWithoutEscapesAndCut) {
  // The first sequence sets a terminal's window title and ends with the bell character; the second
  // clears the screen.
  const std::string title_and_clear = "\x1b]0;owned\x07\x1b[2J";
  // Each control character becomes one U+FFFD and the printable rest stays, so the three controls
  // above leave three marks. A line break is treated differently: "Kód\nvypršel." becomes "Kód
  // vypršel.".
  const std::string shown_escapes = "\uFFFD]0;owned\uFFFD\uFFFD[2J";
  // A token of three parts joined by dots, with the user name in the middle one. The name is
  // encoded there, so the control characters come to light only after decoding and have to be
  // replaced then.
  const std::string token = "e30." +
                            base::crypto::base64url_nopad(base::json_io::write(
                                json::object{{"sub", "jana" + title_and_clear}})) +
                            ".c2ln";
  struct Case {
    test_support::Answer answer;
    int code;
    std::string out, err;
  };
  // In the second row 300000 characters shrink to 300 and an ellipsis. The third row is a
  // successful pairing, so a name is filtered in a normal message as well as in an error.
  for (const auto& c : std::vector<Case>{
           {test_support::Answer::json(
                base::json_io::write(json::object{{"detail", title_and_clear + "Kód\nvypršel."}}),
                400),
            1, "", shown_escapes + "Kód vypršel.\n"},
           {test_support::Answer::json(
                base::json_io::write(json::object{{"detail", std::string(300000, 'x')}}), 400),
            1, "", std::string(300, 'x') + "\u2026\n"},
           {test_support::Answer::json(
                base::json_io::write(json::object{{"device_token", token}, {"user_id", 9}})),
            0, "Propojeno přes párovací kód jako jana" + shown_escapes + ".\n", ""},
       }) {
    // Set anew in each round, so the latest answer for this path must be the one that counts. The
    // answer is copied into the handler, which outlives the loop variable.
    web.on("POST", "/api/studio/pair/complete",
           [answer = c.answer](const test_support::RecordedRequest&) { return answer; });
    Ran r = run({"pair", "ABCD-EF23"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Names from the model server and the settings file reach the terminal without escapes, in the
// text form and in JSON, which still reads back to the same names.
TEST_F(CliFixture, StatusShowsOutsideNamesWithoutEscapes) {
  // Bytes C2 9B are U+009B, a single character that terminals may read like ESC [; U+202E reverses
  // the direction of the text after it. The literal is split because "\x9b2" would be read as one
  // hexadecimal escape.
  const std::string hostile =
      "vision\x1b]0;owned\x07\xc2\x9b"
      "2J\u202e";
  ollama.set_models({hostile});
  write_config({{"username", "eva\x1b[2J"}});
  Ran text = run({"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("modely: vision\uFFFD]0;owned\uFFFD\uFFFD"
                          "2J\uFFFD\n"),
            std::string::npos)
      << text.out;
  Ran as_json = run({"status", "--json"});
  EXPECT_EQ(as_json.code, 0) << as_json.err;
  // The raw bytes are looked for in both outputs, which also covers the user name from the
  // settings file.
  for (const Ran* r : {&text, &as_json}) {
    for (std::string_view bad : {"\x1b", "\x07", "\xc2\x9b", "\u202e"})
      EXPECT_EQ(r->out.find(bad), std::string::npos) << r->out;
  }
  auto parsed = base::json_io::parse_object(as_json.out);
  // The JSON form may not replace anything as the text form does: it has to escape the characters,
  // so that parsing gives back the same name.
  EXPECT_EQ(parsed.at("ollama").at("models").at(0), json::value(hostile));
}

// ---- the prompts, on a pseudo-terminal

struct Terminal {
  // Set back to -1 once the child has been collected, which keeps the destructor from touching a
  // process number that may belong to another process by then.
  pid_t pid = -1;
  // The test's end of the terminal: writing here is typing, and reading gives what the program
  // prints together with the echo.
  int master = -1;
  // Everything read so far. Nothing is removed, so a text that came earlier is found again at
  // once.
  std::string seen;

  Terminal(const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env) {
    // forkpty makes the new terminal the child's controlling terminal and its three standard
    // streams. Prompts therefore work, Ctrl-C reaches the program, and normal and error output
    // arrive mixed.
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v->c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(ORLENZA_EXE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(ORLENZA_EXE, argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    // A result of 0 means that the child is still running, as after a failed ASSERT. If it had
    // already ended, this same call has collected it.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  // Returns true as soon as `text` is anywhere in `seen`, even if it arrived in several pieces,
  // and false when time runs out or the terminal gives no more data.
  bool read_until(const std::string& text,
                  std::chrono::milliseconds limit = test_support::PATIENCE) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{master, POLLIN, 0};
      // Waits at most 100 ms at a time, so the time limit is looked at again even when the program
      // prints nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      // On Linux reading fails once the program has closed its side, so a program that ended early
      // is noticed without waiting for the limit.
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // ASSERT_EQ leaves only this function when it fails; the calling test goes on and stops at its
  // next unmet ASSERT.
  void type(const std::string& text) {
    ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The settings belong to the terminal, not to the process, so they can be read from this end and
  // even after the program has ended.
  bool echo() const {
    termios t{};
    return ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Gives the raw status, because the callers must tell a normal exit from death by a signal.
  int wait_status() {
    int status = 0;
    eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    pid = -1;
    return status;
  }
};

TEST_F(CliFixture, PasswordPromptDoesNotEcho) {
  Terminal t({"login"}, env());
  ASSERT_TRUE(t.read_until("Uživatelské jméno: ")) << t.seen;
  t.type("jana\n");
  ASSERT_TRUE(t.read_until("Heslo: ")) << t.seen;
  // The prompt may become visible before the echo is switched off. Typing too early would show the
  // password and spoil the check below.
  ASSERT_TRUE(eventually([&] { return !t.echo(); }));
  t.type("tajne heslo\n");
  ASSERT_TRUE(t.read_until("Přihlášen jako jana.")) << t.seen;
  const int status = t.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << t.seen;
  EXPECT_EQ(t.seen.find("tajne"), std::string::npos) << t.seen;
  // The terminal turns each line end into "\r\n", so the expected text does too.
  EXPECT_NE(t.seen.find("jana\r\n"), std::string::npos) << t.seen;  // the name is echoed
  EXPECT_TRUE(t.echo());
}

TEST_F(CliFixture, AnAddressOutsideTheHomeNetworkIsRefusedBeforeTheKeyIsAsked) {
  Terminal t({"connect-ollama", "http://8.8.8.8:11434"}, env());
  ASSERT_TRUE(t.read_until("Adresa musí být v domácí síti (např. http://192.168.1.10:11435).\r\n"))
      << t.seen;
  const int status = t.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << t.seen;
  // The refusal came without the prompt for the key, although no key option was given.
  EXPECT_EQ(t.seen.find("Klíč"), std::string::npos) << t.seen;
}

TEST_F(CliFixture, CtrlCAtThePasswordPromptGivesTheEchoBack) {
  Terminal t({"login", "jana"}, env());
  ASSERT_TRUE(t.read_until("Heslo: ")) << t.seen;
  ASSERT_TRUE(eventually([&] { return !t.echo(); }));
  // The character that Ctrl-C sends. The terminal turns it into SIGINT, so the prompt must switch
  // off the echo but leave signal keys working.
  t.type("\x03");
  const int status = t.wait_status();
  // The program must end by the signal itself and not with an exit code of its own, yet switch the
  // echo on again before that.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << t.seen;
  EXPECT_TRUE(t.echo());
  EXPECT_FALSE(status_json().at("settings").at("logged_in").as_bool());
}

}  // namespace
}  // namespace orlenza
