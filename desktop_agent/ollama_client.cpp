/*
 * Builds HTTP requests for the model server, sends them as coroutines and turns the replies into
 * model names or JSON objects, and failures into exceptions with Czech messages. Both kinds of
 * prompt end in chat(), which unwraps two layers of JSON: the server's reply, then the text the
 * model wrote inside it. OllamaUnavailable means that the server cannot be used at present, plain
 * OllamaError that one exchange failed; process_folder() relies on the difference to stop a pass
 * or go on to the next document. The picking methods send nothing and choose from the list they
 * are given.
 */
#include "desktop_agent/ollama_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"

namespace desktop_agent {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view KEY_REFUSED =
    "Sdílená Ollama odmítla váš klíč. Požádejte správce o nový (connect-ollama).";
constexpr std::string_view KEY_REFUSED_SHORT = "Sdílená Ollama odmítla váš klíč.";
constexpr std::string_view NO_VISION_MODEL =
    "Není nainstalovaný žádný obrazový model. Např.: ollama pull qwen2.5vl:7b";

// Lower-case fragments looked for anywhere in a lower-cased name: "qwen2.5vl:7b" is excluded
// through "vl" and "nomic-embed-text" through "embed".
constexpr std::string_view TEXT_MODEL_EXCLUSIONS[] = {"vl",    "vision", "llava", "minicpm-v",
                                                      "embed", "bge",    "nomic"};

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The answer body as text, by its charset (UTF-8 when none is named); undecodable bytes
// become U+FFFD.
std::string body_text(const net::Response& r) {
  std::string charset = r.charset();
  std::string out;
  if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1" ||
      charset == "us-ascii" || charset == "ascii") {
    // Each Latin-1 byte is also its Unicode code point, so 0xE9 becomes U+00E9, two bytes in
    // UTF-8. The unsigned type keeps bytes above 0x7F from turning negative.
    for (unsigned char c : r.body) base::text::append_utf8(out, c);
    return out;
  }
  std::size_t pos = 0;
  while (pos < r.body.size())
    base::text::append_utf8(out, base::text::next_code_point(r.body, pos));
  return out;
}

// A refusal in a Czech sentence: the server's own words (its "error" member when the body is
// JSON) only as a short quoted part on one line, never the raw body.
std::string refusal_message(const net::Response& r) {
  std::string said = body_text(r);
  try {
    // When parsing throws, `said` has not been reassigned and still holds the whole text. JSON
    // without a text "error" empties it, and the message then carries only the status.
    auto parsed = base::json_io::parse(said);
    const auto* e = parsed.is_object() ? parsed.get_object().if_contains("error") : nullptr;
    said = e && e->is_string() ? std::string(e->get_string()) : std::string();
  } catch (const std::exception&) {
    // not JSON: the text itself
  }
  std::string line;
  std::size_t pos = 0;
  while (pos < said.size()) {
    char32_t cp = base::text::next_code_point(said, pos);
    if (cp < 0x20 || cp == 0x7f || base::text::is_space(cp)) cp = ' ';
    // Drops leading spaces and folds runs, so "\n a \n b" becomes "a b"; at most one trailing
    // space is left for trim.
    if (cp == ' ' && (line.empty() || line.back() == ' ')) continue;
    base::text::append_utf8(line, cp);
  }
  line = base::text::trim(line);
  constexpr std::size_t SHORT = 80;
  // A text of 81 is cut to 79, and the ellipsis brings it to 80.
  if (base::text::length(line) > SHORT) line = base::text::cut(line, SHORT - 1) + "…";
  if (line.empty()) return fmt::format("Ollama vrátila chybu {}.", r.status);
  return fmt::format("Ollama vrátila chybu {}: „{}“", r.status, line);
}

json::object answer_object(const net::Response& r) {
  auto body = base::json_io::parse(r.body);
  if (!body.is_object()) throw base::JsonParseError("Odpověď Ollamy není JSON objekt.");
  return std::move(body.get_object());
}

}  // namespace

OllamaClient::OllamaClient(AppConfig cfg, std::chrono::seconds timeout,
                           std::shared_ptr<net::Transport> transport)
    : cfg_(std::move(cfg)),
      timeout_(timeout),
      http_(transport ? std::move(transport) : net::make_beast_transport(net::KeepAlive{})) {
  cfg_.validate();
  // Paths passed to request() start with a slash, so trailing ones are removed here; otherwise the
  // joined URL would hold two in a row.
  base_ = cfg_.ollama_url;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

net::Request OllamaClient::request(std::string method, std::string_view path, std::string body,
                                   std::chrono::seconds timeout) const {
  net::Request req;
  req.method = std::move(method);
  req.url = base_ + std::string(path);
  req.timeouts = net::Timeouts::all(timeout);
  if (!cfg_.ollama_token.empty())
    req.headers.emplace_back("Authorization", "Bearer " + cfg_.ollama_token);
  // Tests req.method because `method` was moved from above and no longer holds a dependable value.
  if (req.method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

asio::awaitable<std::vector<std::string>> OllamaClient::list_models() {
  net::Response r;
  try {
    r = co_await http_.send(request("GET", "/api/tags", "", timeout_));
  } catch (const net::TransportError& e) {
    throw OllamaUnavailable(fmt::format("Ollama na {} neodpovídá ({}).", base_, e.kind()));
  }
  if (r.status == 401 || r.status == 403) throw OllamaUnavailable(std::string(KEY_REFUSED));
  // Stricter than chat(): without the list no model can be chosen, so a 500 here is
  // OllamaUnavailable, while there it is a plain OllamaError.
  if (r.status != 200) throw OllamaUnavailable(fmt::format("Ollama vrátila chybu {}.", r.status));
  auto body = answer_object(r);
  std::vector<std::string> names;
  if (auto* models = body.if_contains("models"); models && models->is_array()) {
    for (const auto& m : models->get_array()) {
      const json::value* name = m.is_object() ? m.get_object().if_contains("name") : nullptr;
      names.push_back(name && name->is_string() ? std::string(name->get_string()) : "");
    }
  }
  co_return names;
}

asio::awaitable<json::object> OllamaClient::detect() {
  std::vector<std::string> models;
  try {
    models = co_await list_models();
  } catch (const OllamaUnavailable& e) {
    co_return json::object{{"running", false},
                           {"models", json::array()},
                           {"vision_model", nullptr},
                           {"message", e.what()}};
  }
  auto chosen = pick_model(models);
  json::array names;
  for (const auto& m : models) names.emplace_back(m);
  json::object out;
  out["running"] = true;
  out["models"] = std::move(names);
  // While the server runs, exactly one of "vision_model" and "message" is null; process_all()
  // tells by the first whether a pass can start and throws with the second if not.
  out["vision_model"] = chosen ? json::value(*chosen) : json::value(nullptr);
  out["message"] = chosen ? json::value(nullptr) : json::value(NO_VISION_MODEL);
  co_return out;
}

std::optional<std::string> OllamaClient::pick_model(const std::vector<std::string>& models) const {
  if (!cfg_.model.empty()) {
    // A configured model must match an installed name exactly, tag and case included; if it is
    // absent, no other model takes its place.
    if (contains(models, cfg_.model)) return cfg_.model;
    return std::nullopt;
  }
  // The fragments form the outer loop, so their order outranks the server's: a model matching the
  // first fragment wins over one listed earlier that matches only the second.
  for (auto fragment : PREFERRED_VISION_MODELS)
    for (const auto& m : models)
      if (base::text::lower(m).find(fragment) != std::string::npos) return m;
  return std::nullopt;
}

std::optional<std::string> OllamaClient::pick_text_model(
    const std::vector<std::string>& models) const {
  if (!cfg_.chat_model.empty()) {
    if (contains(models, cfg_.chat_model)) return cfg_.chat_model;
    return std::nullopt;
  }
  std::vector<std::string> text_models;
  for (const auto& m : models) {
    auto name = base::text::lower(m);
    bool excluded =
        std::any_of(std::begin(TEXT_MODEL_EXCLUSIONS), std::end(TEXT_MODEL_EXCLUSIONS),
                    [&](std::string_view x) { return name.find(x) != std::string::npos; });
    if (!excluded) text_models.push_back(m);
  }
  for (auto fragment : PREFERRED_TEXT_MODELS)
    for (const auto& m : text_models)
      if (base::text::lower(m).find(fragment) != std::string::npos) return m;
  if (!text_models.empty()) return text_models.front();
  // Reached when every installed model was excluded or none is installed: with just "llava:7b" the
  // choice falls to pick_model(), so a vision model can serve for text too.
  return pick_model(models);
}

asio::awaitable<json::object> OllamaClient::chat(std::string body, std::chrono::seconds timeout,
                                                 std::string_view key_refused,
                                                 base::json_io::BigIntegers big) {
  net::Response r;
  try {
    r = co_await http_.send(request("POST", "/api/chat", std::move(body), timeout));
  } catch (const net::TransportError& e) {
    throw OllamaUnavailable(fmt::format("Ollama neodpovídá ({}).", e.kind()));
  }
  if (r.status == 429) throw OllamaUnavailable("Sdílená Ollama je vytížená, zkuste to za chvíli.");
  if (r.status == 401 || r.status == 403) throw OllamaUnavailable(std::string(key_refused));
  if (r.status != 200) throw OllamaError(refusal_message(r));
  auto answer = answer_object(r);
  // Without a text at message.content this stays empty and fails below as invalid JSON, the same
  // way as a model that wrote nothing.
  std::string content;
  if (auto* message = answer.if_contains("message"); message && message->is_object())
    if (auto* c = message->get_object().if_contains("content"); c && c->is_string())
      content = std::string(c->get_string());
  json::value parsed;
  try {
    // `big` governs just this inner parse, the model's own numbers; the server's envelope was read
    // without it.
    parsed = base::json_io::parse(content, big);
  } catch (const base::JsonParseError&) {
    throw OllamaError("Model nevrátil platný JSON.");
  }
  if (!parsed.is_object()) throw OllamaError("Model vrátil JSON, který není objekt.");
  co_return std::move(parsed.get_object());
}

asio::awaitable<json::object> OllamaClient::analyze_image(const AgentDefinition& agent,
                                                          std::string_view image,
                                                          const std::string& model) {
  json::object body;
  body["model"] = model;
  // Asks for one whole reply instead of a series of chunks, since answer_object() parses the body
  // as a single JSON document.
  body["stream"] = false;
  body["format"] = agent.json_schema();
  body["options"] = json::object{{"temperature", 0}};
  // Has to be the last member added, with "images" last in the user message: objects are written
  // in insertion order, and the splice below depends on the text ending in that empty string.
  body["messages"] =
      json::array{json::object{{"role", "system"}, {"content", agent.build_system_prompt()}},
                  json::object{{"role", "user"},
                               {"content", "Zpracuj přiložený dokument."},
                               {"images", json::array{json::string()}}}};
  // The image is encoded straight into the body between the quotes of that empty text, the
  // body's last one: a copy in the JSON value and another in its text would triple the memory
  // a large image takes.
  std::string text = base::json_io::write(body);
  // Closes, in order, the empty string, the images array, the user message, the messages array and
  // the body. It must match the end of the written text byte for byte, without spaces.
  constexpr std::string_view TAIL = "\"]}]}";
  std::string payload;
  // Base64 gives 4 characters for each 3 bytes begun, so 10 bytes need 4 * (12 / 3) = 16. The sum
  // is the final size, so the appends below need no reallocation.
  payload.reserve(text.size() + 4 * ((image.size() + 2) / 3));
  payload.append(text, 0, text.size() - TAIL.size());
  base::crypto::append_base64(payload, image);
  payload.append(TAIL);
  auto raw = co_await chat(std::move(payload), timeout_, KEY_REFUSED);
  co_return coerce_result(agent, raw);
}

asio::awaitable<json::object> OllamaClient::generate_json(const std::string& model,
                                                          const std::string& system,
                                                          const std::string& user,
                                                          const json::object& schema,
                                                          std::chrono::seconds timeout) {
  json::object body;
  body["model"] = model;
  body["stream"] = false;
  body["think"] = false;
  body["format"] = schema;
  body["options"] = json::object{{"temperature", 0}};
  body["messages"] = json::array{json::object{{"role", "system"}, {"content", system}},
                                 json::object{{"role", "user"}, {"content", user}}};
  // Plans are clamped and their filter values read as text: integers of any size stay whole.
  co_return co_await chat(base::json_io::write(body), timeout, KEY_REFUSED_SHORT,
                          base::json_io::BigIntegers::exact);
}

}  // namespace desktop_agent
