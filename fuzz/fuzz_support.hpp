// Shared set-up of the libFuzzer targets: a private agent home and documents root for the
// process, a credential store that holds nothing, and the agents the targets plan and read with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/secrets_store.hpp"

namespace fuzz {

// A fresh folder made once per process; ZENTADOK_AGENT_HOME names "<it>/home" and HOME
// "<it>/user", so every reader and writer stays inside it.
const std::filesystem::path& sandbox();

// No credential store: secrets stay in the settings file, nothing leaves the process.
desktop_agent::TokenStore no_token_store();

// Receipts, invoices and insurance contracts with every field type.
const std::vector<desktop_agent::AgentDefinition>& sample_agents();

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Writes the whole file, creating its folder.
void write_file(const std::filesystem::path& path, std::string_view data);

}  // namespace fuzz
