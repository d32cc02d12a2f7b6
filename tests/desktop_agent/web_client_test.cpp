/*
 * Drives the web client through log-in, inbox, download and status update, and pins both the
 * requests it sends and the errors it raises. Most tests talk to a fake service over its own
 * address; those that need an exact request log or a scripted reply pass in a MemoryTransport
 * instead. Errors are compared as "Type: message" text, where an empty string means that the call
 * succeeded. The client takes its settings when it is built and a log-in changes its own token, so
 * tests adjust the settings first and then make a new client.
 */
#include "desktop_agent/web_client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "net/run_blocking.hpp"
#include "tests/support/content_encoding.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/fake_web.hpp"
#include "tests/support/memory_transport.hpp"
#include "tests/support/unserved_ports.hpp"

using namespace desktop_agent;
namespace json = boost::json;
using net::run_blocking;
using test_support::Answer;
using test_support::Encoding;
using test_support::FakeWeb;
using test_support::MemoryTransport;
using test_support::Reply;

namespace {

using test_support::error_of;

// One unit of max_download_mb. With the limit set to 1, exactly this many bytes pass and one more
// is refused.
constexpr std::size_t MIB = 1024 * 1024;
// What a 401 turns into for the inbox, a download and a status update. A log-in answered with 401
// has a message of its own, about the name or password.
const std::string EXPIRED = "AuthExpired: Přihlášení vypršelo. Spusťte: orlenza login";

// Leaves the user id unset, so an inbox read with these settings is not narrowed to one user's
// documents.
AppConfig settings_for(const std::string& url, const std::string& token = "tok") {
  AppConfig s;
  s.server_url = url;
  s.session_token = token;
  return s;
}

using Operation = std::function<void(WebClient&)>;
// The operations are wrapped as functions so that tables can run them alike. Their results are
// dropped; they serve the tests that look only at the error.
const Operation LOGIN = [](WebClient& w) { run_blocking(w.login("jana", "heslo")); };
const Operation INBOX = [](WebClient& w) { run_blocking(w.inbox()); };
const Operation DOWNLOAD = [](WebClient& w) { run_blocking(w.download(42)); };
const Operation SET_STATUS = [](WebClient& w) { run_blocking(w.set_status(42, "archived")); };

// A fake with one logged-in token and document 42.
struct WebTest : ::testing::Test {
  FakeWeb web;
  // Must stay below the fake, because members are initialised in order of declaration and this one
  // asks it for its address.
  AppConfig settings = settings_for(web.url());

  WebTest() {
    web.accept_token("tok");
    web.add_document(json::object{{"id", 42}, {"user_id", 7}},
                     FakeWeb::file("\xFF\xD8\xFF", "image/jpeg"));
  }
};

TEST(WebClient, ConstructionRunsTheAddressRules) {
  struct Case {
    std::string server, ollama;
    bool ok;
  };
  // Plain http passes for localhost and is refused for the other hosts in the table, and this
  // holds for both addresses. The rules run in the constructor, so a bad address fails before any
  // request is made.
  for (const auto& c : std::vector<Case>{{"https://zentadok.cz", "http://localhost:11434", true},
                                         {"http://localhost:8000", "http://localhost:11434", true},
                                         {"http://zentadok.cz", "http://localhost:11434", false},
                                         {"https://zentadok.cz", "http://8.8.8.8:11434", false}}) {
    auto s = settings_for(c.server);
    s.ollama_url = c.ollama;
    if (c.ok)
      EXPECT_NO_THROW(WebClient{s}) << c.server << " " << c.ollama;
    else
      EXPECT_THROW(WebClient{s}, base::ValidationError) << c.server << " " << c.ollama;
  }
}

// The exact requests, whatever number of "/" ends the address, with and without a stored token.
TEST(WebClient, RequestsOnTheWire) {
  // Each ending has to give the same URLs, without a doubled "/" before the path.
  for (const std::string suffix : {"", "/", "///"}) {
    for (const std::string token : {"old-token", ""}) {
      // Answers by URL: a download needs a permitted Content-Type, the inbox an array, and the
      // other two operations an object.
      auto transport = std::make_shared<MemoryTransport>([](const net::Request& r) {
        if (r.url.find("/file") != std::string::npos) {
          Reply file;
          file.headers = {{"Content-Type", "image/png"}};
          file.body = "png";
          return file;
        }
        Reply ok = Reply::json(r.url.find("/inbox") != std::string::npos ? "[]" : "{}");
        // Sent with the inbox and status answers too, not only the log-in. The requests that
        // follow must still carry the old token, so only a log-in may take a token from a cookie.
        ok.headers.emplace_back("Set-Cookie", "hb_session=new");
        return ok;
      });
      auto s = settings_for("https://web.example" + suffix, token);
      WebClient client(s, transport);
      EXPECT_EQ(client.base(), "https://web.example");
      run_blocking(client.inbox());
      EXPECT_EQ(run_blocking(client.download(42)), "png");
      run_blocking(client.set_status(42, "archived"));
      // The status is escaped as a query value: "&" becomes %26, so it cannot start another
      // parameter, and a space becomes %20 and not "+".
      run_blocking(client.inbox("a&b c"));
      // Comes last because a log-in replaces the token the client uses, and the checks below
      // expect the original one on all five requests. The quotes test the JSON escaping of the
      // body.
      run_blocking(client.login("jana", "tajné \"heslo\""));

      auto requests = transport->requests();
      // The loop below indexes this list, so a wrong count has to end the test here.
      ASSERT_EQ(requests.size(), 5u);
      struct Expected {
        std::string method, url, body;
      };
      const std::vector<Expected> expected{
          {"GET", "https://web.example/api/documents/inbox?status_filter=pending", ""},
          {"GET", "https://web.example/api/documents/42/file?download=true", ""},
          {"PUT", "https://web.example/api/documents/42/status", R"({"status":"archived"})"},
          {"GET", "https://web.example/api/documents/inbox?status_filter=a%26b%20c", ""},
          {"POST", "https://web.example/api/auth/login",
           R"({"username":"jana","password":"tajné \"heslo\""})"},
      };
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& r = requests[i];
        SCOPED_TRACE(r.url + " token '" + token + "'");
        EXPECT_EQ(r.method, expected[i].method);
        EXPECT_EQ(r.url, expected[i].url);
        EXPECT_EQ(r.body, expected[i].body);
        EXPECT_EQ(r.timeouts.connect, std::chrono::seconds(60));
        EXPECT_EQ(r.timeouts.read, std::chrono::seconds(60));
        EXPECT_EQ(r.timeouts.write, std::chrono::seconds(60));
        // Borrows the response type for its header lookup, which gives an empty optional when a
        // header is absent.
        net::Response as_headers;
        as_headers.headers = r.headers;
        // An empty token must leave the header out altogether, not send "Bearer " with nothing
        // behind it.
        EXPECT_EQ(as_headers.header("Authorization"),
                  token.empty() ? std::nullopt : std::optional<std::string>("Bearer " + token));
        // Only the status update and the log-in have a body, so only they may declare a type.
        EXPECT_EQ(as_headers.header("Content-Type"),
                  r.body.empty() ? std::nullopt : std::optional<std::string>("application/json"));
      }
    }
  }
}

TEST_F(WebTest, LoginAgainstTheServiceStoresTokenUserAndName) {
  // The account's username differs from the name used to log in, so the test can tell which of the
  // two is reported back.
  web.add_account("jana", "heslo",
                  json::object{{"id", 7}, {"username", "jana.n"}, {"display_name", "Jana Nová"}},
                  "sess-1");
  settings.session_token = "";
  WebClient client(settings);
  auto learned = run_blocking(client.login("jana", "heslo"));
  EXPECT_EQ(base::json_io::write(learned.user),
            R"({"id":7,"username":"jana.n","display_name":"Jana Nová"})");
  EXPECT_EQ(learned.session_token, "sess-1");
  EXPECT_EQ(learned.user_id, 7);
  // The service's spelling of the name wins over the one that was typed.
  EXPECT_EQ(learned.username, "jana.n");
  // The caller's record is the caller's: the client wrote nothing into it.
  EXPECT_EQ(settings.session_token, "");
  // The next operation of the same client goes with the new token.
  EXPECT_EQ(run_blocking(client.inbox()).size(), 1u);
  EXPECT_EQ(web.requests_to("GET", "/api/documents/inbox").at(0).header("Authorization"),
            "Bearer sess-1");
}

TEST_F(WebTest, LoginAnswers) {
  // Adds one Set-Cookie header per entry, as a service does when it sets several cookies.
  auto with_cookies = [](std::string body, std::vector<std::string> cookies, int status = 200) {
    Answer a = Answer::json(std::move(body), status);
    for (auto& c : cookies) a.headers.emplace_back("Set-Cookie", std::move(c));
    return a;
  };
  // Logs in against `answer` with a record that already holds a token, an id and a name; `s`
  // gets what the log-in learned.
  auto attempt = [&](const Answer& answer, AppConfig& s, json::object& user) {
    web.on("POST", "/api/auth/login", [&](const auto&) { return answer; });
    // Starts each attempt from the same known values: the token "tok", the id 3 and an old name. A
    // failed log-in must leave exactly these behind.
    s = settings;
    s.user_id = 3;
    s.username = "stará";
    WebClient client(s);
    return error_of([&] {
      WebLogin learned = run_blocking(client.login("jana", "heslo"));
      user = learned.user;
      // Reached only if the log-in did not throw, so on a failure the record keeps its old values.
      s.session_token = learned.session_token;
      s.user_id = learned.user_id;
      s.username = learned.username;
    });
  };

  struct Success {
    Answer answer;
    std::string user, token;
    std::optional<std::int64_t> user_id;
    std::string username;
  };
  // A body without a usable user still logs in: the user is then "{}", the id is unset and the
  // typed name is kept, as it also is for an empty username. The token comes from the hb_session
  // cookie wherever it stands among the others, without the spaces around it or the attributes
  // after ";".
  for (const auto& c : std::vector<Success>{
           {with_cookies(R"({"user": {"id": 7, "username": "jana.n"}})",
                         {"hb_session=abc; Path=/"}),
            R"({"id":7,"username":"jana.n"})", "abc", 7, "jana.n"},
           {with_cookies(R"({"ok": true})", {"hb_session=abc"}), "{}", "abc", std::nullopt, "jana"},
           {with_cookies(R"({"user": {"id": null, "username": ""}})", {"hb_session=abc"}),
            R"({"id":null,"username":""})", "abc", std::nullopt, "jana"},
           {with_cookies(R"([1])", {"hb_session=abc"}), "{}", "abc", std::nullopt, "jana"},
           {with_cookies("{}", {"theme=dark", "hb_session = xyz ; HttpOnly", "lang=cs"}), "{}",
            "xyz", std::nullopt, "jana"},
           // A redirect is not followed, and passes the status check.
           {with_cookies("{}", {"hb_session=abc"}, 302), "{}", "abc", std::nullopt, "jana"},
       }) {
    SCOPED_TRACE(c.answer.body);
    AppConfig s;
    json::object user;
    EXPECT_EQ(attempt(c.answer, s, user), "");
    EXPECT_EQ(base::json_io::write(user), c.user);
    EXPECT_EQ(s.session_token, c.token);
    // An unset expected id means that the old 3 must be gone too, not carried over from the
    // previous login.
    EXPECT_EQ(s.user_id, c.user_id);
    EXPECT_EQ(s.username, c.username);
  }

  struct Failure {
    Answer answer;
    std::string error;
  };
  // An empty cookie value counts as no token. The 401 and 403 cases do carry a valid cookie, so
  // the status has to be checked before the token is taken.
  for (const auto& c : std::vector<Failure>{
           {with_cookies(R"({"user": {"id": 7}})", {}),
            "SyncError: Web nevrátil přihlašovací token."},
           {with_cookies("{}", {"hb_session=; Max-Age=0", "theme=dark"}),
            "SyncError: Web nevrátil přihlašovací token."},
           {with_cookies("{}", {"hb_session=abc"}, 401),
            "AuthExpired: Nesprávné uživatelské jméno nebo heslo."},
           {with_cookies("{}", {"hb_session=abc"}, 403), "SyncError: Web vrátil chybu 403."},
           {Answer::text("boom", 500), "SyncError: Web vrátil chybu 500."},
           // A wrongly typed id is caught before anything of the record changes.
           {with_cookies(R"({"user": {"id": "7", "username": "jana.n"}})", {"hb_session=abc"}),
            "JsonParseError: Web vrátil neplatné ID uživatele."},
       }) {
    SCOPED_TRACE(c.answer.body);
    AppConfig s;
    json::object user;
    // The whole text is compared, because these messages are what the user gets to read.
    EXPECT_EQ(attempt(c.answer, s, user), c.error);
    EXPECT_EQ(s.session_token, "tok");
    EXPECT_EQ(s.user_id, 3);
    EXPECT_EQ(s.username, "stará");
  }
}

TEST_F(WebTest, StatusCheckOfEveryOperation) {
  struct Case {
    const Operation& op;
    std::string method, path;
    Answer answer;
    std::string error;
  };
  // A 401 becomes the expiry message and other error codes are named by number. The last two rows
  // show that 302 and 204 pass, and that a status update needs no body in the answer.
  const std::vector<Case> cases{
      {INBOX, "GET", "/api/documents/inbox", Answer::json("{}", 401), EXPIRED},
      {DOWNLOAD, "GET", "/api/documents/42/file", Answer::json("{}", 401), EXPIRED},
      {SET_STATUS, "PUT", "/api/documents/42/status", Answer::json("{}", 401), EXPIRED},
      {INBOX, "GET", "/api/documents/inbox", Answer::json("{}", 500),
       "SyncError: Web vrátil chybu 500."},
      {DOWNLOAD, "GET", "/api/documents/42/file", Answer::json("{}", 404),
       "SyncError: Web vrátil chybu 404."},
      {SET_STATUS, "PUT", "/api/documents/42/status", Answer::json("{}", 400),
       "SyncError: Web vrátil chybu 400."},
      {SET_STATUS, "PUT", "/api/documents/42/status", Answer::text("", 302), ""},
      {SET_STATUS, "PUT", "/api/documents/42/status", Answer::text("", 204), ""},
  };
  for (const auto& c : cases) {
    web.on(c.method, c.path, [&](const auto&) { return c.answer; });
    WebClient client(settings);
    EXPECT_EQ(error_of([&] { c.op(client); }), c.error) << c.path << " " << c.answer.status;
    web.on(c.method, c.path, nullptr);
  }
}

TEST_F(WebTest, RefusedTokenIsTheExpiryMessage) {
  // The fake was told to accept only "tok", so the refusals here come from its own token check and
  // not from a scripted answer.
  settings.session_token = "stale";
  for (const auto* op : {&INBOX, &DOWNLOAD, &SET_STATUS}) {
    WebClient client(settings);
    EXPECT_EQ(error_of([&] { (*op)(client); }), EXPIRED);
  }
  // The refused update must have left the document as it was.
  EXPECT_EQ(web.status_of(42), "pending");
}

TEST_F(WebTest, InboxKeepsOnlyTheUsersDocuments) {
  // The owners added here are another number, a string, none at all, a floating-point 7 and null,
  // to pin which of them count as user 7.
  web.add_document(json::object{{"id", 43}, {"user_id", 8}}, Answer{});
  web.add_document(json::object{{"id", 44}, {"user_id", "7"}}, Answer{});
  web.add_document(json::object{{"id", 45}}, Answer{});
  web.add_document(json::object{{"id", 46}, {"user_id", 7.0}}, Answer{});
  web.add_document(json::object{{"id", 47}, {"user_id", nullptr}}, Answer{});
  // Reads the inbox as the given user through a new client, since the id is part of the settings a
  // client is built from.
  auto ids = [&](std::optional<std::int64_t> user_id) {
    settings.user_id = user_id;
    std::vector<std::int64_t> out;
    for (const auto& d : run_blocking(WebClient(settings).inbox()))
      out.push_back(d.at("id").as_int64());
    return out;
  };
  // Ids are compared as numbers: 7.0 equals 7, but the string "7", null and a missing owner do not
  // match.
  EXPECT_EQ(ids(7), (std::vector<std::int64_t>{42, 46}));
  // Without a user id the filter is off, and even documents with no owner come through.
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::int64_t>{42, 43, 44, 45, 46, 47}));
  EXPECT_EQ(ids(8), (std::vector<std::int64_t>{43}));

  // Beyond 2^53 a double cannot hold every integer: only the id it holds exactly matches.
  constexpr std::int64_t BIG = (std::int64_t{1} << 53) + 1;
  // BIG is 2^53 + 1. Turned into a double it would round to 2^53, which is the owner of 48, so a
  // comparison made in doubles would give user BIG someone else's document.
  web.add_document(json::object{{"id", 48}, {"user_id", static_cast<double>(BIG - 1)}}, Answer{});
  web.add_document(json::object{{"id", 49}, {"user_id", BIG}}, Answer{});
  EXPECT_EQ(ids(BIG), (std::vector<std::int64_t>{49}));
  EXPECT_EQ(ids(BIG - 1), (std::vector<std::int64_t>{48}));

  // Valid JSON, but an object where the client expects an array.
  web.on("GET", "/api/documents/inbox",
         [](const auto&) { return Answer::json(R"({"items": []})"); });
  WebClient client(settings);
  // Only the error's type is pinned here, not its wording.
  EXPECT_TRUE(error_of([&] { INBOX(client); }).starts_with("JsonParseError"));
}

TEST_F(WebTest, DownloadAcceptsTheDocumentTypesOnly) {
  struct Case {
    std::string content_type;  // none when empty
    std::string error;
  };
  // The type is read up to the first ";", trimmed and compared without regard to case, and the
  // message shows it in that shortened form. When nothing is left, as with "; charset=utf-8", the
  // message says the type is unknown.
  for (const auto& c : std::vector<Case>{
           {"Image/JPEG; charset=binary", ""},
           {" image/heif ", ""},
           {"image/heic", ""},
           {"image/webp", ""},
           {"image/png;name=x.png", ""},
           {"application/pdf", ""},
           {"text/html; charset=utf-8", "SyncError: Nepodporovaný typ souboru: text/html"},
           {"application/octet-stream",
            "SyncError: Nepodporovaný typ souboru: application/octet-stream"},
           {"image/gif", "SyncError: Nepodporovaný typ souboru: image/gif"},
           {"", "SyncError: Nepodporovaný typ souboru: neznámý"},
           {"; charset=utf-8", "SyncError: Nepodporovaný typ souboru: neznámý"},
       }) {
    web.on("GET", "/api/documents/42/file",
           [&](const auto&) { return FakeWeb::file("bytes", c.content_type); });
    WebClient client(settings);
    std::string bytes;
    EXPECT_EQ(error_of([&] { bytes = run_blocking(client.download(42)); }), c.error)
        << c.content_type;
    if (c.error.empty()) {
      // Guards against a download that is accepted but comes back changed or empty.
      EXPECT_EQ(bytes, "bytes");
    }
  }
}

// A refused head ends the download before the body: the cut body would otherwise be noticed.
TEST_F(WebTest, HeadIsCheckedBeforeAnyBodyIsRead) {
  struct Case {
    int status;
    std::string content_type, error;
  };
  // The first three cases have a cut body as well, but must report their status or type. Only the
  // last has an acceptable head, gets as far as the body and so runs into the cut.
  for (const auto& c : std::vector<Case>{
           {404, "image/jpeg", "SyncError: Web vrátil chybu 404."},
           {401, "image/jpeg", EXPIRED},
           {200, "text/html", "SyncError: Nepodporovaný typ souboru: text/html"},
           {200, "image/jpeg", "SyncError: Stažení selhalo (RemoteProtocolError)."},
       }) {
    web.on("GET", "/api/documents/42/file", [&](const auto&) {
      Answer a = FakeWeb::file(std::string(100000, 'x'), c.content_type);
      a.status = c.status;
      // The connection ends after 10 of the 100000 bytes, so any attempt to read the whole body
      // fails.
      a.cut_after = 10;
      return a;
    });
    WebClient client(settings);
    EXPECT_EQ(error_of([&] { DOWNLOAD(client); }), c.error) << c.status << c.content_type;
  }
}

TEST_F(WebTest, DownloadLimitCountsDecodedBytes) {
  settings.max_download_mb = 1;
  struct Case {
    std::size_t size;
    Encoding encoding;
    Answer::Framing framing;
    bool ok;
  };
  // The limit is inclusive and applies to the size after decoding, whatever encoding or framing
  // carries the bytes. The rows pair sizes right at the limit with ones a single byte above it.
  for (const auto& c : std::vector<Case>{
           {MIB, Encoding::identity, Answer::Framing::length, true},
           {MIB + 1, Encoding::identity, Answer::Framing::length, false},
           {MIB + 1, Encoding::identity, Answer::Framing::chunked, false},
           {MIB, Encoding::gzip, Answer::Framing::chunked, true},
           // A few kilobytes on the wire that grow past the limit once decoded.
           {MIB + 1, Encoding::gzip, Answer::Framing::length, false},
           {MIB + 1, Encoding::deflate, Answer::Framing::close, false},
       }) {
    web.on("GET", "/api/documents/42/file", [&](const auto&) {
      Answer a = FakeWeb::file(std::string(c.size, '\0'), "application/pdf", c.encoding);
      a.framing = c.framing;
      // Hands the body over in parts of 100000 bytes. At this size that makes 11 parts, of which
      // ten hold 1000000 bytes, so the limit is only reached inside the last one.
      for (std::size_t at = 0; at < c.size; at += 100000)
        a.pieces.push_back(a.body.substr(at, 100000));
      return a;
    });
    WebClient client(settings);
    std::string bytes;
    std::string error = error_of([&] { bytes = run_blocking(client.download(42)); });
    SCOPED_TRACE(std::to_string(c.size) + " " +
                 std::string(test_support::content_encoding_name(c.encoding)));
    if (c.ok) {
      EXPECT_EQ(error, "");
      // Compares the content and not just the absence of an error, so a body cut at the limit
      // would be noticed.
      EXPECT_EQ(bytes, std::string(c.size, '\0'));
    } else {
      EXPECT_EQ(error, "SyncError: Soubor je větší než povolený limit.");
    }
  }
}

TEST(WebClient, DeclaredLengthIsNotConsulted) {
  struct Case {
    std::string declared;
    std::size_t size;
    bool ok;
  };
  // A small declared length must not let too large a body through, and a huge one must not refuse
  // a body that fits. Only the bytes that arrive are counted.
  for (const auto& c : std::vector<Case>{{"10", MIB + 1, false}, {"999999999", MIB, true}}) {
    // The scripted transport can declare a length that does not agree with the body it delivers.
    auto transport = std::make_shared<MemoryTransport>();
    Reply r;
    r.headers = {{"Content-Type", "image/jpeg"}, {"Content-Length", c.declared}};
    // The last byte comes as a piece of its own. For the oversized case the first piece is exactly
    // the limit and still allowed, and the one-byte piece after it has to trigger the refusal.
    r.pieces = {std::string(c.size - 1, 'a'), "b"};
    transport->push(r);
    auto s = settings_for("https://web.example");
    s.max_download_mb = 1;
    WebClient client(s, transport);
    std::string bytes;
    std::string error = error_of([&] { bytes = run_blocking(client.download(1)); });
    EXPECT_EQ(error, c.ok ? "" : "SyncError: Soubor je větší než povolený limit.") << c.declared;
    if (c.ok) {
      EXPECT_EQ(bytes.size(), c.size);
    }
  }
}

TEST(WebClient, TransportFailures) {
  // Gives an address where connections are refused, so each operation fails before a request can
  // be answered.
  test_support::RefusingPort refusing;
  auto s = settings_for(refusing.url());
  WebClient client(s);
  // Three operations share this text; a download reports the same cause as a failed download
  // instead.
  const std::string down = "SyncError: Web není dostupný (ConnectError).";
  EXPECT_EQ(error_of([&] { SET_STATUS(client); }), down);
  EXPECT_EQ(error_of([&] { INBOX(client); }), down);
  EXPECT_EQ(error_of([&] { LOGIN(client); }), down);
  EXPECT_EQ(error_of([&] { DOWNLOAD(client); }), "SyncError: Stažení selhalo (ConnectError).");
  // The failed log-in above must not have cost the caller the stored token.
  EXPECT_EQ(s.session_token, "tok");

  // Broken compressed data is a failure of the transfer, not of the service.
  auto transport = std::make_shared<MemoryTransport>();
  Reply garbled;
  garbled.headers = {{"Content-Type", "image/jpeg"}, {"Content-Encoding", "gzip"}};
  garbled.body = "not gzip at all";
  // Scripted outcomes are used up in the order they are pushed: the garbled reply goes to the
  // download and the timeout to the inbox call after it.
  transport->push(garbled);
  transport->push_failure("ReadTimeout");
  WebClient scripted(s, transport);
  EXPECT_EQ(error_of([&] { DOWNLOAD(scripted); }), "SyncError: Stažení selhalo (DecodingError).");
  // The cause in brackets is the transport's own error name, which keeps a timeout apart from a
  // refused connection.
  EXPECT_EQ(error_of([&] { INBOX(scripted); }), "SyncError: Web není dostupný (ReadTimeout).");
}

}  // namespace
