#include "desktop_agent/agents_file.hpp"

#include <fmt/format.h>

#include <set>
#include <string>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config_paths.hpp"
#include "platform/files.hpp"

namespace desktop_agent {

namespace json = boost::json;

namespace {

// Agents files are small; a bound keeps a runaway file from filling memory.
constexpr std::uint64_t MAX_AGENTS_FILE = 4 * 1024 * 1024;

[[noreturn]] void refuse(const std::string& message) {
  throw base::ValidationError(message, std::vector<std::string>{message}, base::ErrorKind::invalid);
}

// Every agent as loading checks it; the user's mistake, so of kind `invalid`.
void check_agents(const json::object& content, std::string_view list_name) {
  const auto* list = content.if_contains(list_name);
  if (!list) return;
  if (!list->is_array()) refuse(fmt::format("\"{}\" musí být seznam agentů.", list_name));
  std::set<std::string> ids;
  for (const auto& item : list->get_array()) {
    AgentDefinition agent;
    try {
      agent = AgentDefinition::from_json(item);
    } catch (const base::ValidationError& e) {
      throw base::ValidationError(e.what(), e.messages(), base::ErrorKind::invalid);
    }
    // Results, folders and the window name an agent by its id: two agents of one id would mix
    // their documents.
    if (!ids.insert(agent.id).second)
      refuse(fmt::format("Dva agenti mají stejné id '{}'.", agent.id));
  }
}

}  // namespace

json::object read_agents_file() {
  auto path = ensure_default_agents();
  return base::json_io::parse_object(platform::read_file(path, MAX_AGENTS_FILE));
}

void replace_agents_file(const json::object& content) {
  check_agents(content, "agents");
  auto path = ensure_default_agents();
  platform::replace_file(path, base::json_io::write(content, base::json_io::FILE_2));
}

void replace_agents_file(std::string_view text) {
  json::object content;
  try {
    content = base::json_io::parse_object(text);
  } catch (const base::JsonParseError&) {
    refuse("Obsah souboru agentů musí být JSON objekt se seznamem \"agents\".");
  }
  replace_agents_file(content);
}

json::array agent_templates() {
  auto content = base::json_io::parse_object(platform::read_file(
      resource_dir() / "desktop_agent" / "agent_templates.json", MAX_AGENTS_FILE));
  check_agents(content, "templates");
  const auto* list = content.if_contains("templates");
  return list ? list->get_array() : json::array();
}

}  // namespace desktop_agent
