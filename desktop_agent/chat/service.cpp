#include "desktop_agent/chat/service.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/async.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "desktop_agent/chat/executor.hpp"
#include "desktop_agent/chat/planner.hpp"
#include "desktop_agent/chat/records.hpp"
#include "desktop_agent/settings_source.hpp"
#include "platform/local_time.hpp"

namespace desktop_agent::chat {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

template <class F, class Default>
F or_default(F given, Default fallback) {
  return given ? std::move(given) : F(std::move(fallback));
}

std::vector<std::string> model_names(const json::object& state) {
  std::vector<std::string> out;
  if (const auto* models = state.if_contains("models"); models && models->is_array())
    for (const auto& m : models->get_array())
      if (m.is_string()) out.emplace_back(m.get_string());
  return out;
}

json::object message(std::string_view role, const json::value& text, std::string at) {
  return json::object{{"role", role}, {"text", text}, {"at", std::move(at)}};
}

}  // namespace

ChatService::ChatService(asio::any_io_executor workers, ChatCollaborators c)
    : workers_(std::move(workers)),
      load_settings_(
          or_default(std::move(c.load_settings),
                     [settings = std::make_shared<SettingsSource>(SettingsOptions{
                          default_token_store(), workers_})] { return settings->load(); })),
      load_agents_(or_default(std::move(c.load_agents), [] { return load_agents(); })),
      make_client_(
          or_default(std::move(c.make_client),
                     [](const AppConfig& cfg) { return std::make_unique<OllamaClient>(cfg); })),
      store_(c.store ? std::move(*c.store) : ChatStore()),
      today_(or_default(std::move(c.today), [] { return platform::local_today(); })),
      sidecars_(c.sidecars ? std::move(c.sidecars) : std::make_shared<SidecarCache>()),
      records_(std::make_shared<RecordMemory>()) {}

asio::awaitable<json::object> ChatService::ask(std::optional<std::string> message,
                                               std::optional<std::string> session_id) {
  std::string question = base::text::trim(message.value_or(""));
  if (question.empty()) throw ChatError("Napište otázku.");
  if (base::text::length(question) > MAX_QUESTION) throw ChatError("Otázka je příliš dlouhá.");
  // Tested and taken with no suspension in between: a second question is refused, not queued.
  loop_.check("the chat's one-question lock");
  if (busy_) throw ChatBusy("Ještě odpovídám na předchozí otázku.");
  busy_ = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{busy_};
  co_return co_await answer(std::move(question), std::move(session_id));
}

asio::awaitable<json::object> ChatService::answer(std::string question,
                                                  std::optional<std::string> session_id) {
  auto loading = load_settings_();
  AppConfig cfg = co_await std::move(loading);
  auto read_agents = load_agents_;
  auto reading = base::run_on(workers_, std::move(read_agents));
  std::vector<AgentDefinition> agents = co_await std::move(reading);
  FieldCatalog catalog = build_catalog(agents);
  AgentsById by_id = agents_by_id(agents);

  // A new conversation is on disk before the model is asked.
  auto open = [this, &session_id, &question] {
    return session_id && !session_id->empty() ? store_.get(*session_id) : store_.create(question);
  };
  auto opening = base::run_on(workers_, std::move(open));
  json::object conversation = co_await std::move(opening);

  auto reading_records = load_record_set(cfg, agents, workers_, sidecars_, records_);
  Records records = co_await std::move(reading_records);

  // Checks the settings' addresses; a failure there is not the chat's and passes unchanged.
  std::unique_ptr<OllamaClient> client = make_client_(cfg);
  std::string model;
  std::chrono::year_month_day today;
  json::object raw;
  try {
    json::object state = co_await client->detect();
    if (!state.at("running").as_bool())
      throw ChatUnavailable(base::json_io::text_form(state.at("message")));
    auto picked = client->pick_text_model(model_names(state));
    if (!picked)
      throw ChatUnavailable(
          "Není nainstalovaný žádný model pro chat. Např.: ollama pull qwen2.5:3b");
    model = *picked;
    today = today_();
    raw = co_await client->generate_json(model, planner_prompt(agents, catalog, today),
                                         planner_question(question), PLAN_SCHEMA);
  } catch (const OllamaUnavailable& e) {
    throw ChatUnavailable(e.what());
  } catch (const OllamaError& e) {
    throw ChatError(fmt::format(
        "Model nevrátil použitelný dotaz ({}). Zkuste otázku přeformulovat.", e.what()));
  }

  // An answer may rest on every stored document: executing the plan, copying its sources into
  // the conversation, writing that and freeing the records all grow with the documents, so
  // they run on the pool. The work owns everything it touches; the loop only waits.
  auto finish = [this, raw = std::move(raw), question = std::move(question),
                 agents = std::move(agents), catalog = std::move(catalog), by_id = std::move(by_id),
                 records = std::move(records), conversation = std::move(conversation), model,
                 today]() mutable {
    json::object result;
    json::value explanation = nullptr;
    try {
      Plan plan = build_plan(raw, question, agents, catalog, today);
      result = execute(plan, records, catalog, agents);
      explanation = describe_plan(plan, catalog, by_id);
      result["explanation"] = explanation;
      result["plan"] = plan.as_dict();
      result["ok"] = true;
    } catch (const ChatError& e) {
      result = json::object{{"ok", false},
                            {"answer", e.what()},
                            {"sources", json::array()},
                            {"warnings", json::array()},
                            {"verify", false}};
    }
    // Freed beside the rest of the work rather than before it: a hundred thousand records of a
    // folder that changed since take tens of milliseconds to free.
    asio::post(workers_, [doomed = std::move(records)] {});

    json::value& messages = conversation["messages"];
    if (!messages.is_array()) messages = json::array();
    messages.get_array().push_back(message("user", json::string(question), store_.timestamp()));
    json::object reply = message("assistant", result.at("answer"), store_.timestamp());
    // Lent to the conversation while it is written, not copied: they may be a hundred
    // thousand.
    reply["sources"] = std::move(result.at("sources"));
    reply["warnings"] = result.at("warnings");
    reply["verify"] = result.at("verify");
    reply["explanation"] = std::move(explanation);
    messages.get_array().push_back(std::move(reply));
    store_.save(conversation);
    result["sources"] = std::move(messages.get_array().back().get_object()["sources"]);

    result["session_id"] = conversation.at("id");
    result["model"] = model;
    return result;
  };
  auto finishing = base::run_on(workers_, std::move(finish));
  json::object result = co_await std::move(finishing);
  co_return result;
}

}  // namespace desktop_agent::chat
