/*
 * Parses agent records and writes a document together with its analysis sidecar, whose path comes
 * from the same sidecar_of that callers can use to find it.
 */
#include "tests/support/chat_fixtures.hpp"

#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {

namespace json = boost::json;

desktop_agent::AgentDefinition agent_from(std::string_view json_text) {
  return desktop_agent::AgentDefinition::from_json(base::json_io::parse(json_text));
}

std::filesystem::path sidecar_of(const std::filesystem::path& document) {
  return document.string() + ".zentadok.json";
}

void write_analysed(const std::filesystem::path& folder, const std::string& name,
                    const std::string& agent_id, const json::object& data,
                    const json::object& extra) {
  bool needs_review = false;
  // Only the top-level members count: {"total": null} needs review, a null nested in an object or
  // array does not.
  for (const auto& member : data) needs_review = needs_review || member.value().is_null();
  json::object sidecar{
      {"agent", agent_id}, {"model", "qwen2.5vl:7b"}, {"processed_at", "2025-03-01T08:00:00+00:00"},
      {"data", data},      {"alerts", json::array()}, {"needs_review", needs_review}};
  // Runs after the defaults, so an extra "alerts" or "needs_review" replaces the value built
  // above.
  for (const auto& member : extra) sidecar[member.key()] = member.value();
  write_text(folder / name, "document " + name);
  write_text(sidecar_of(folder / name), base::json_io::write(sidecar, base::json_io::FILE_2));
}

}  // namespace test_support
