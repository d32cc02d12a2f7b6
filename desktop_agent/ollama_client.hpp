// The only way the program talks to the model server (Ollama's /api/tags and /api/chat): the
// installed models, the choice of the vision and text models, one document image read into
// typed fields, and one text request with a forced JSON answer for the chat planner.
// The engine and the chat build a new client for each use (a pass, a question); its requests
// share one kept-alive connection, which ends with the client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"
#include "net/http_client.hpp"

namespace desktop_agent {

// A failed exchange with the model server; fails one document.
ZK_DEFINE_ERROR(OllamaError, base::Error);
// The model server cannot be used now (unreachable, key refused, busy); stops a whole pass.
ZK_DEFINE_ERROR(OllamaUnavailable, OllamaError);

class OllamaClient {
 public:
  // Fails with base::ValidationError when the settings' addresses are not allowed.
  explicit OllamaClient(AppConfig cfg, std::chrono::seconds timeout = std::chrono::seconds(300),
                        std::shared_ptr<net::Transport> transport = nullptr);

  const std::string& base() const { return base_; }
  const AppConfig& settings() const { return cfg_; }

  // Names of the installed models in the server's order.
  boost::asio::awaitable<std::vector<std::string>> list_models();
  // {"running", "models", "vision_model", "message"}; an unreachable server is "running": false.
  boost::asio::awaitable<boost::json::object> detect();

  std::optional<std::string> pick_model(const std::vector<std::string>& models) const;
  std::optional<std::string> pick_text_model(const std::vector<std::string>& models) const;

  // Typed field values of one document image (JPEG, PNG or WebP bytes).
  boost::asio::awaitable<boost::json::object> analyze_image(const AgentDefinition& agent,
                                                            std::string_view image,
                                                            const std::string& model);
  // The model's JSON object answer to a system and a user text under `schema`, unconverted.
  boost::asio::awaitable<boost::json::object> generate_json(
      const std::string& model, const std::string& system, const std::string& user,
      const boost::json::object& schema, std::chrono::seconds timeout = std::chrono::seconds(180));

 private:
  net::Request request(std::string method, std::string_view path, std::string body,
                       std::chrono::seconds timeout) const;
  // Sends a finished /api/chat body and reads the model's answer as a JSON object.
  boost::asio::awaitable<boost::json::object> chat(
      std::string body, std::chrono::seconds timeout, std::string_view key_refused,
      base::json_io::BigIntegers big = base::json_io::BigIntegers::as_double);

  AppConfig cfg_;
  std::string base_;
  std::chrono::seconds timeout_;
  net::HttpClient http_;
};

}  // namespace desktop_agent
