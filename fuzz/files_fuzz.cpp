// The readers of every file the program keeps: settings, agents, download state, a sidecar
// (through the chat's records and the results listing's reader) and a conversation. The input
// is written to each file in turn; a reader may refuse it, but must not crash or hang.
#include <boost/json.hpp>
#include <exception>

#include "base/json_io.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/chat/records.hpp"
#include "desktop_agent/chat/store.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/sync_service.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace desktop_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzz::sandbox();
  const auto text = fuzz::as_text(data, size);
  const auto tokens = fuzz::no_token_store();

  fuzz::write_file(config_path(), text);
  try {
    AppConfig cfg = load_config(tokens);
    (void)cfg.to_json();
    (void)cfg.validate();
  } catch (const std::exception&) {
  }

  fuzz::write_file(agents_path(), text);
  try {
    for (const auto& agent : load_agents()) {
      (void)agent.json_schema();
      (void)agent.build_system_prompt();
    }
  } catch (const std::exception&) {
  }

  fuzz::write_file(state_path(), text);
  try {
    (void)base::json_io::write(load_state());
  } catch (const std::exception&) {
  }

  AppConfig cfg;
  cfg.base_folder = (root / "docs").string();
  fuzz::write_file(root / "docs" / "Paragony" / "a.jpg", "x");
  fuzz::write_file(root / "docs" / "Paragony" / "a.jpg.zentadok.json", text);
  try {
    for (const auto& record : chat::load_records(cfg, fuzz::sample_agents())) (void)record.source();
  } catch (const std::exception&) {
  }

  const std::string id(32, 'a');
  fuzz::write_file(root / "chat" / (id + ".json"), text);
  chat::ChatStore store(root / "chat");
  try {
    auto conversation = store.get(id);
    (void)store.list();
    store.save(conversation);
  } catch (const std::exception&) {
  }
  return 0;
}
