/*
 * Answers the model server's three routes from state that a test sets beforehand or while requests
 * run. The loopback server calls handle for each request; handle reads the state under mutex_, and
 * the setters write it under the same lock. Chat and pull requests go to the test's handler if one
 * is set, else they get a fixed answer, and a request for no known route gets a 404.
 */
#include "tests/support/fake_ollama.hpp"

#include <boost/json.hpp>

#include "base/json_io.hpp"

namespace test_support {

namespace json = boost::json;

FakeOllama::FakeOllama() : server_([this](const RecordedRequest& r) { return handle(r); }) {}

Answer FakeOllama::chat_answer(const std::string& content) {
  json::object o{{"model", "m"},
                 {"created_at", "2025-01-01T00:00:00Z"},
                 {"message", json::object{{"role", "assistant"}, {"content", content}}},
                 {"done", true}};
  return Answer::json(base::json_io::write(o));
}

Answer FakeOllama::handle(const RecordedRequest& request) {
  std::unique_lock lock(mutex_);
  if (request.path() == "/api/tags" && request.method == "GET") {
    // A set answer wins over the model list, whatever set_models is given later.
    if (tags_answer_) return *tags_answer_;
    json::array list;
    for (const auto& m : models_) list.emplace_back(json::object{{"name", m}, {"model", m}});
    return Answer::json(base::json_io::write(json::object{{"models", std::move(list)}}));
  }
  if (request.path() == "/api/chat" && request.method == "POST") {
    // Counted under the lock, so requests that overlap get different numbers, from 0 on.
    int index = chats_++;
    auto handler = chat_handler_;
    std::string content = content_;
    // The handler runs unlocked, so it may call the setters, which would otherwise deadlock on
    // this mutex.
    lock.unlock();
    if (handler) return handler(base::json_io::parse_object(request.body), index);
    return chat_answer(content);
  }
  if (request.path() == "/api/pull" && request.method == "POST") {
    int index = pulls_++;
    auto handler = pull_handler_;
    lock.unlock();
    if (handler) return handler(base::json_io::parse_object(request.body), index);
    return pull_stream({"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"success\"}\n"});
  }
  return Answer::text("404 page not found", 404);
}

Answer FakeOllama::pull_stream(std::vector<std::string> pieces) {
  Answer answer;
  answer.headers = {{"Content-Type", "application/x-ndjson"}};
  answer.pieces = std::move(pieces);
  answer.framing = Answer::Framing::chunked;
  return answer;
}

void FakeOllama::on_pull(PullHandler handler) {
  std::lock_guard lock(mutex_);
  pull_handler_ = std::move(handler);
}

std::vector<json::object> FakeOllama::chat_bodies() const {
  std::vector<json::object> out;
  for (const auto& r : server_.requests())
    if (r.path() == "/api/chat") out.push_back(base::json_io::parse_object(r.body));
  return out;
}

void FakeOllama::set_models(std::vector<std::string> models) {
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

void FakeOllama::set_tags_answer(Answer answer) {
  std::lock_guard lock(mutex_);
  tags_answer_ = std::move(answer);
}

void FakeOllama::set_content(std::string content) {
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
}

// Swapping the handler leaves chats_ alone: after two requests a new handler starts with index 2.
void FakeOllama::on_chat(ChatHandler handler) {
  std::lock_guard lock(mutex_);
  chat_handler_ = std::move(handler);
}

}  // namespace test_support
