// A fake Zentadok web service on 127.0.0.1 for tests of the web client, the inbox download, the
// heartbeat and pairing: accounts that log in with the session cookie, bearer tokens, an inbox
// of documents with their files and statuses, and any route's answer replaceable per test.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback_server.hpp"

namespace test_support {

class FakeWeb {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  // Served by default:
  //   POST /api/auth/login             a known name and password: 200, "Set-Cookie: hb_session=
  //                                    <token>; …" and {"user": user}; the token is accepted
  //                                    from then on. Otherwise 401.
  //   GET  /api/documents/inbox        every document whose status equals status_filter
  //                                    ("pending" when absent), in the order added
  //   GET  /api/documents/{id}/file    the document's file answer
  //   PUT  /api/documents/{id}/status  takes {"status": …} and answers {"ok": true}
  //   POST /api/studio/heartbeat       {"ok": true}
  //   POST /api/studio/pair/complete   a known pairing code: {"device_token", "user_id"}, the
  //                                    device token accepted from then on; else 404 with a
  //                                    JSON "detail"
  // The inbox, document and heartbeat routes answer 401 unless "Authorization: Bearer
  // <accepted token>" comes with them; an unknown document is 404, any other route 404.
  FakeWeb();

  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The requests of that method to that path (query left out), in arrival order.
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;

  void add_account(std::string username, std::string password, boost::json::object user,
                   std::string token);
  void accept_token(std::string token);
  // A code the pairing route takes (once) for this device token and user id.
  void add_pair_code(std::string code, std::string device_token, std::int64_t user_id);

  // Appends a document to the inbox (`doc` as listed, its "id" an integer); `file` answers its
  // file request. Its status starts as "pending".
  void add_document(boost::json::object doc, Answer file);
  // The document's status on the service; "" for an unknown document.
  std::string status_of(std::int64_t id) const;

  // Answers every request of this method to this path (query left out) with `handler` instead
  // of the default; any other route can be added the same way. A null handler restores the default.
  void on(std::string method, std::string path, Handler handler);

  // A file answer with this Content-Type (none when empty), its body encoded as given.
  static Answer file(std::string bytes, std::string content_type,
                     Encoding encoding = Encoding::identity);

 private:
  struct Document {
    boost::json::object listed;
    Answer file;
    std::string status = "pending";
  };
  struct Account {
    std::string password;
    boost::json::object user;
    std::string token;
  };

  Answer handle(const RecordedRequest& request);
  bool authorized(const RecordedRequest& request) const;
  Document* find(std::int64_t id);

  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::set<std::string> tokens_;
  std::map<std::string, std::pair<std::string, std::int64_t>> pair_codes_;
  std::vector<Document> documents_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  // Last, so that it stops serving before the state above goes.
  LoopbackServer server_;
};

}  // namespace test_support
