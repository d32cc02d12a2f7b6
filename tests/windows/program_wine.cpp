// The cross-built orlenza.exe as a user's Windows runs it, under Wine in a private prefix, with
// the fakes of tests/support on loopback: documents dropped into an agent folder become
// sidecars, a question is answered, the guard refuses a request without the studio token, a
// second start ends with 0, and the log lands under %LOCALAPPDATA%. ORLENZA_EXE names the
// program (tests/windows/program builds it).
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.hpp"
#include "base/json_io.hpp"
#include "desktop_agent/processor.hpp"
#include "net/http_client.hpp"
#include "net/run_blocking.hpp"
#include "platform/files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_ollama.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::FakeOllama;

// Wine is slow to start a program on a busy machine: generous upper bounds.
constexpr auto START_LIMIT = 120s;

std::string program() {
  const char* exe = std::getenv("ORLENZA_EXE");
  return exe ? exe : "";
}

// Wine's name of a Linux path: the Z: drive is the root.
std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (auto& c : text)
    if (c == '/') c = '\\';
  return text;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A private Wine prefix for the test binary, made once: headless, without Mono or Gecko.
class WinePrefix {
 public:
  WinePrefix() {
    root_ = dir_.path() / "prefix";
    const int rc = std::system(("WINEPREFIX=" + shell_quote(root_.string()) +
                                " WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES='" + OVERRIDES +
                                "' DISPLAY= wineboot --init >/dev/null 2>&1 && WINEPREFIX=" +
                                shell_quote(root_.string()) + " wineserver -w")
                                   .c_str());
    ready_ = rc == 0;
  }
  ~WinePrefix() {
    (void)std::system(
        ("WINEPREFIX=" + shell_quote(root_.string()) + " wineserver -k 2>/dev/null").c_str());
  }
  bool ready() const { return ready_; }
  const fs::path& root() const { return root_; }
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"WINEPREFIX", root_.string()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", OVERRIDES},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  static constexpr const char* OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d";

 private:
  test_support::TempDir dir_;
  fs::path root_;
  bool ready_ = false;
};

std::string wine() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"})
    if (auto path = fs::path(dir) / "wine"; fs::exists(path)) return path.string();
  return "wine";
}

// orlenza.exe started as the desktop starts it, once it has written its start URL.
struct Running {
  std::unique_ptr<ChildProcess> process;
  std::string url;    // the local server
  std::string token;  // the studio token
};

// Started without a console, its output going nowhere: it logs to its file. Nothing when no
// start URL appears within START_LIMIT.
std::optional<Running> start_orlenza(const std::map<std::string, std::optional<std::string>>& env,
                                     const fs::path& home) {
  auto process = std::make_unique<ChildProcess>(
      "/bin/sh",
      std::vector<std::string>{"-c", "exec \"$0\" \"$1\" --no-window </dev/null >/dev/null 2>&1",
                               wine(), program()},
      env);
  std::string start_url;
  const std::string marker = "/#token=";
  if (!test_support::eventually(
          [&] {
            std::ifstream in(home / "orlenza.url");
            return std::getline(in, start_url) && start_url.find(marker) != std::string::npos;
          },
          START_LIMIT))
    return std::nullopt;
  const auto cut = start_url.find(marker);
  return Running{std::move(process), start_url.substr(0, cut),
                 start_url.substr(cut + marker.size())};
}

net::Response call(const std::string& url, std::string method, std::string target, std::string body,
                   net::Headers headers) {
  net::Request request;
  request.method = std::move(method);
  request.url = url + target;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeouts = net::Timeouts::all(60s);
  net::HttpClient client;
  return net::run_blocking(client.send(std::move(request)));
}

TEST(OrlenzaUnderWine, DocumentsBecomeSidecarsAndAQuestionIsAnsweredBehindTheGuard) {
  ASSERT_FALSE(program().empty()) << "ORLENZA_EXE must name the cross-built orlenza.exe";
  ASSERT_TRUE(fs::exists(program())) << program();
  WinePrefix prefix;
  ASSERT_TRUE(prefix.ready()) << "wineboot failed";

  FakeOllama ollama;
  ollama.set_models({"qwen2.5vl:7b", "qwen3:8b"});
  ollama.on_chat([](const json::object& body, int) {
    if (body.contains("think"))
      return FakeOllama::chat_answer(
          R"({"operation": "count", "field": "amount", "agent": "paragon", "filters": [],
              "unanswerable": false})");
    return FakeOllama::chat_answer(
        R"({"vendor": "Albert", "date": "31.1.2025", "amount": "250 Kč"})");
  });

  test_support::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path receipts = dir.path() / "Doklady" / "Paragony";
  fs::create_directories(home);
  fs::create_directories(receipts);
  platform::replace_file(
      home / "config.json",
      base::json_io::write(json::object{{"ollama_url", ollama.url()},
                                        {"base_folder", windows_path(dir.path() / "Doklady")}},
                           base::json_io::FILE_2));
  // A photo, a HEIC image and a PDF, as a user drops them into the receipts folder.
  const std::vector<fs::path> documents = {receipts / "foto.jpg", receipts / "telefon.heic",
                                           receipts / "faktura.pdf"};
  test_support::write_text(documents[0], test_support::make_raster({800, 600}));
  test_support::write_text(documents[1], test_support::make_heic(640, 480));
  test_support::write_text(documents[2], test_support::make_pdf({595, 842}));

  auto env = prefix.environment();
  env["ZENTADOK_AGENT_HOME"] = windows_path(home);
  const std::optional<Running> first = start_orlenza(env, home);
  ASSERT_TRUE(first) << "orlenza.exe wrote no start URL";
  const std::string& url = first->url;
  const std::string& token = first->token;

  for (const auto& document : documents)
    EXPECT_TRUE(test_support::eventually(
        [&] { return fs::exists(desktop_agent::sidecar_path(document)); }, START_LIMIT))
        << "no sidecar for " << document.filename();

  const net::Headers with_token = {{"x-studio-token", token}};
  auto refused = call(url, "GET", "/api/status", {}, {});
  EXPECT_EQ(refused.status, 401) << refused.body;
  auto status = call(url, "GET", "/api/status", {}, with_token);
  EXPECT_EQ(status.status, 200) << status.body;

  auto headers = with_token;
  headers.emplace_back("Content-Type", "application/json");
  auto answer = call(url, "POST", "/api/chat", R"({"message": "Kolik mám paragonů?"})", headers);
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto reply = base::json_io::parse(answer.body).as_object();
  EXPECT_TRUE(reply.at("ok").as_bool()) << answer.body;
  EXPECT_EQ(reply.at("sources").as_array().size(), 3u) << answer.body;

  // A second start finds the first one's mutex, wakes its window (there is none) and ends.
  ChildProcess second(wine(), {program(), "--no-window"}, env);
  EXPECT_EQ(second.wait(START_LIMIT), std::optional<int>(0)) << second.output();

  // %LOCALAPPDATA% of Wine's user in the prefix.
  std::string log;
  for (const auto& user : fs::directory_iterator(prefix.root() / "drive_c" / "users")) {
    auto path = user.path() / "AppData" / "Local" / "Zentadok" / "logs" / "studio.log";
    if (fs::exists(path)) log = platform::read_file(path);
  }
  EXPECT_NE(log.find("[Orlenza] Místní server spuštěn: " + url), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "the studio token must stay out of the log";
}

std::string der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<const char*>(out), size > 0 ? size : 0);
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// Puts a root into the current user's "ROOT" store of the prefix in the store's own registry
// form, as Windows keeps it: a key named by the certificate's SHA-1, whose "Blob" holds the
// hash property (3) and the certificate property (32), each as id, encoding 1, length, bytes.
bool trust_in_user_store(const WinePrefix& prefix, const std::string& der) {
  const std::string thumbprint = base::crypto::sha1_hex(der);
  std::string hash_bytes;
  for (std::size_t i = 0; i + 1 < thumbprint.size(); i += 2)
    hash_bytes += static_cast<char>(std::stoi(thumbprint.substr(i, 2), nullptr, 16));
  std::string blob;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (auto [id, bytes] : {std::pair<std::uint32_t, const std::string*>{3, &hash_bytes},
                           std::pair<std::uint32_t, const std::string*>{32, &der}}) {
    put32(id);
    put32(1);
    put32(static_cast<std::uint32_t>(bytes->size()));
    blob += *bytes;
  }
  std::string hex, key;
  constexpr char DIGITS[] = "0123456789ABCDEF";
  for (unsigned char c : blob) (hex += DIGITS[c >> 4]) += DIGITS[c & 15];
  for (char c : thumbprint) key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string command;
  for (const auto& [name, value] : prefix.environment())
    if (value) command += name + "=" + shell_quote(*value) + " ";
  command += shell_quote(wine()) +
             " reg add 'HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + key +
             "' /v Blob /t REG_BINARY /d " + hex + " /f >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// HTTPS from the program trusts the roots of the Windows store: a web service whose certificate
// the prefix's user store holds answers the login; one with a certificate it does not hold is
// refused before any request reaches it.
TEST(OrlenzaUnderWine, HttpsTrustsTheUserStoreOfThePrefixAndRefusesOtherCertificates) {
  ASSERT_TRUE(fs::exists(program())) << program();
  WinePrefix prefix;
  ASSERT_TRUE(prefix.ready()) << "wineboot failed";
  auto login = [](const test_support::RecordedRequest& request) {
    test_support::Answer answer;
    if (request.path() != "/api/auth/login") {
      answer.status = 404;
      return answer;
    }
    answer.headers = {{"Set-Cookie", "hb_session=relace-7; Path=/; HttpOnly"},
                      {"Content-Type", "application/json"}};
    answer.body = R"({"user": {"id": 7, "username": "jana"}})";
    return answer;
  };
  const auto identity = test_support::make_self_signed_identity({"localhost"}, {"127.0.0.1"});
  const auto other = test_support::make_self_signed_identity({"localhost"}, {"127.0.0.1"});
  test_support::LoopbackServer trusted(login, identity);
  test_support::LoopbackServer impostor(login, other);
  ASSERT_TRUE(trust_in_user_store(prefix, der_of(identity.certificate_pem)));

  test_support::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "Doklady");
  auto settings = [&](const test_support::LoopbackServer& server) {
    platform::replace_file(
        home / "config.json",
        base::json_io::write(
            json::object{{"ollama_url", "http://127.0.0.1:9"},
                         {"base_folder", windows_path(home / "Doklady")},
                         {"server_url", "https://localhost:" + std::to_string(server.port())}},
            base::json_io::FILE_2));
  };
  settings(trusted);
  auto env = prefix.environment();
  env["ZENTADOK_AGENT_HOME"] = windows_path(home);
  const std::optional<Running> first = start_orlenza(env, home);
  ASSERT_TRUE(first) << "orlenza.exe wrote no start URL";
  const std::string& url = first->url;
  const net::Headers headers = {{"x-studio-token", first->token},
                                {"Content-Type", "application/json"}};
  const std::string credentials = R"({"username": "jana", "password": "heslo"})";

  auto accepted = call(url, "POST", "/api/login", credentials, headers);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(trusted.requests().size(), 1u);

  // Settings are read afresh by each operation: the next login goes to the other server.
  settings(impostor);
  auto refused = call(url, "POST", "/api/login", credentials, headers);
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_NE(refused.body.find("TlsError"), std::string::npos) << refused.body;
  EXPECT_TRUE(impostor.requests().empty()) << "a request went to a server the store does not trust";
}

}  // namespace
