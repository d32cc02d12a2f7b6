/*
 * Gives the fuzz targets a throwaway folder, a credential store that keeps nothing and a fixed
 * list of agents. The folder and the agents are built on the first call and shared by every later
 * one. The first sandbox() call also sets the environment variables, so a target has to make it
 * before it asks for a path that depends on them.
 */
#include "fuzz/fuzz_support.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "base/json_io.hpp"
#include "platform/credential_store.hpp"

namespace fuzz {
namespace {

// Every call answers as a failure or "nothing there", so a caller that skips available() still
// gets no secret.
class NoStore : public platform::CredentialStore {
 public:
  bool available() override { return false; }
  std::optional<std::string> get(const std::string&, const std::string&) override { return {}; }
  bool store(const std::string&, const std::string&, const std::string&) override { return false; }
  bool remove(const std::string&, const std::string&) override { return false; }
};

// The second agent leaves out category_names and alert_rules, and two rules have no message, so
// from_json also meets definitions with missing keys.
constexpr std::string_view AGENTS = R"([
  {"id": "paragon", "name": "Účtenky", "target_local_folder": "Paragony",
   "category_names": ["účtenky"], "system_prompt": "Čti.",
   "extraction_schema": [{"name": "vendor"}, {"name": "amount", "type": "number"},
                         {"name": "date", "type": "date"}, {"name": "items", "type": "integer"},
                         {"name": "paid", "type": "boolean"}],
   "alert_rules": [{"field": "amount", "op": "gt", "value": 1000, "message": "Velký nákup {value}"},
                   {"field": "vendor", "op": "empty"},
                   {"field": "date", "op": "days_until_lt", "value": 30}]},
  {"id": "smlouva-pojistka", "name": "Pojistky", "target_local_folder": "Pojistky",
   "system_prompt": "Čti.",
   "extraction_schema": [{"name": "insurer"}, {"name": "premium", "type": "number"},
                         {"name": "valid_to", "type": "date"}]}
])";

}  // namespace

const std::filesystem::path& sandbox() {
  // Never destroyed, so that the clean-up at exit can still name it.
  static const std::filesystem::path* dir = [] {
    // mkdtemp writes the final name over the X characters, so it needs a mutable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zentadok-fuzz-XXXXXX").string();
    auto* made = new std::filesystem::path(::mkdtemp(pattern.data()));
    std::filesystem::create_directories(*made / "home");
    std::filesystem::create_directories(*made / "user");
    ::setenv("ZENTADOK_AGENT_HOME", (*made / "home").c_str(), 1);
    ::setenv("HOME", (*made / "user").c_str(), 1);
    // Runs on a normal exit only: std::abort skips it and leaves the folder behind. The error code
    // keeps remove_all from throwing during exit.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
    });
    return made;
  }();
  return *dir;
}

desktop_agent::TokenStore no_token_store() {
  return desktop_agent::TokenStore(std::make_shared<NoStore>(), "fuzz");
}

const std::vector<desktop_agent::AgentDefinition>& sample_agents() {
  static const std::vector<desktop_agent::AgentDefinition> agents = [] {
    std::vector<desktop_agent::AgentDefinition> out;
    const auto list = base::json_io::parse(AGENTS);
    // Iterates over the named `list`, because a range taken from a temporary parse result could
    // dangle.
    for (const auto& a : list.as_array())
      out.push_back(desktop_agent::AgentDefinition::from_json(a));
    return out;
  }();
  return agents;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so a reader called next sees the
  // whole content; trunc drops what a longer earlier input left.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), std::streamsize(data.size()));
}

}  // namespace fuzz
