// The chat's front: answers one question at a time over the stored documents (records, the
// planning request to the model, the plan, its execution) and keeps each exchange in a
// conversation. Runs on the local server's event loop; the local API calls `ask` and uses
// `store` for the conversation endpoints.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_checks.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/chat/errors.hpp"
#include "desktop_agent/chat/records.hpp"
#include "desktop_agent/chat/store.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/ollama_client.hpp"
#include "desktop_agent/sidecar_cache.hpp"

namespace desktop_agent::chat {

inline constexpr std::size_t MAX_QUESTION = 1000;

// What the service works with; every member left empty gets the real one.
struct ChatCollaborators {
  // The settings for one question, loaded off the event loop and bounded (the local API gives
  // the load of its shared settings source). Default: a settings source of its own on the
  // platform's credential store and the workers.
  std::function<boost::asio::awaitable<AppConfig>()> load_settings;
  std::function<std::vector<AgentDefinition>()> load_agents;  // default: load_agents
  // default: an OllamaClient on the settings, which checks their addresses
  std::function<std::unique_ptr<OllamaClient>(const AppConfig&)> make_client;
  std::optional<ChatStore> store;                      // default: the agent home's "chat"
  std::function<std::chrono::year_month_day()> today;  // default: the local date
  // Where the records come from between questions (the local API shares its own with the
  // document view). Default: the service's own.
  std::shared_ptr<SidecarCache> sidecars;
};

class ChatService {
 public:
  // `workers` (the process's pool) runs every blocking step off the event loop: the settings
  // and agents files, the conversation file and the bulk reading of records.
  explicit ChatService(boost::asio::any_io_executor workers, ChatCollaborators collaborators = {});

  ChatStore& store() { return store_; }
  // Whether a question is being answered now.
  bool busy() const { return busy_; }

  // The answer to one question, stored with it in the conversation `session_id` (a new one
  // when absent or empty). ChatError for an empty or too long question, ChatBusy while
  // another question is answered, ChatNotFound / ChatError for the conversation,
  // ChatUnavailable when the model server or a chat model is missing. A question that
  // planning refuses is an ordinary answer with "ok" false.
  boost::asio::awaitable<boost::json::object> ask(std::optional<std::string> message,
                                                  std::optional<std::string> session_id);

 private:
  boost::asio::awaitable<boost::json::object> answer(std::string question,
                                                     std::optional<std::string> session_id);

  boost::asio::any_io_executor workers_;
  std::function<boost::asio::awaitable<AppConfig>()> load_settings_;
  std::function<std::vector<AgentDefinition>()> load_agents_;
  std::function<std::unique_ptr<OllamaClient>(const AppConfig&)> make_client_;
  ChatStore store_;
  std::function<std::chrono::year_month_day()> today_;
  std::shared_ptr<SidecarCache> sidecars_;
  // Each folder's records between questions, made again after its sidecars change.
  std::shared_ptr<RecordMemory> records_;
  // Only touched on the event loop: tested and taken in one step.
  bool busy_ = false;
  base::ThreadChecker loop_;
};

}  // namespace desktop_agent::chat
