// Agents and analysed documents on disk for the tests and benchmarks of the chat: agent
// records from JSON text and documents with their sidecars as the folder pass writes them.
#pragma once

#include <boost/json/object.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop_agent/agent_schemas.hpp"

namespace test_support {

// A validated agent record from its JSON text.
desktop_agent::AgentDefinition agent_from(std::string_view json_text);

// Writes a small document `name` into `folder` (created when missing) and its sidecar
// "<name>.zentadok.json" with "agent", "model", "processed_at", "data", "alerts" and
// "needs_review" (true when a value of `data` is null); `extra` members follow them.
void write_analysed(const std::filesystem::path& folder, const std::string& name,
                    const std::string& agent_id, const boost::json::object& data,
                    const boost::json::object& extra = {});

// The sidecar path of a document.
std::filesystem::path sidecar_of(const std::filesystem::path& document);

}  // namespace test_support
