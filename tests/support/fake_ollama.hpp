// A fake Ollama model server on 127.0.0.1 speaking /api/tags, /api/chat and /api/pull, scriptable
// per test: the installed models, a status for the model list, one answer per chat request, and
// the progress stream of a pull.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.hpp"

namespace test_support {

class FakeOllama {
 public:
  // Answers one /api/chat request; the default returns `content` as the model's message.
  using ChatHandler = std::function<Answer(const boost::json::object& body, int index)>;

  FakeOllama();

  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t connections() const { return server_.connections(); }
  // Bodies of the /api/chat requests so far, parsed.
  std::vector<boost::json::object> chat_bodies() const;

  void set_models(std::vector<std::string> models);
  void set_tags_answer(Answer answer);  // replaces the model list answer
  void set_content(std::string content);
  void on_chat(ChatHandler handler);
  // Answers one /api/pull request; the default streams a short pull that ends in "success".
  using PullHandler = std::function<Answer(const boost::json::object& body, int index)>;
  void on_pull(PullHandler handler);

  // {"model": …, "message": {"role": "assistant", "content": content}, "done": true}
  static Answer chat_answer(const std::string& content);
  // A chunked progress stream, one chunk per piece, as /api/pull sends it.
  static Answer pull_stream(std::vector<std::string> pieces);

 private:
  Answer handle(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::vector<std::string> models_;
  std::optional<Answer> tags_answer_;
  std::string content_ = "{}";
  ChatHandler chat_handler_;
  int chats_ = 0;
  PullHandler pull_handler_;
  int pulls_ = 0;
  LoopbackServer server_;
};

}  // namespace test_support
