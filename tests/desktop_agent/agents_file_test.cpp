/*
 * Proves that a replacement agents file is validated as a whole before it reaches disk, that a
 * stored one is what the next load sees, and that the built-in templates parse and match their own
 * categories. The first two tests create a TempAgentHome before they touch agents_path(), and one
 * of them compares file text before and after each refused body. The last test needs no home: it
 * turns template JSON into AgentDefinition values and passes them straight to match_agent.
 */
#include "desktop_agent/agents_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/sync_service.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace json = boost::json;
using ::testing::HasSubstr;

namespace {

// The refusal cases edit this text by exact snippet, so its spacing matters. Unedited it is valid,
// since the rule's field is declared in the schema.
const char* const AGENT = R"({"id": "zaruka", "name": "Záruky", "target_local_folder": "Zaruky",
  "system_prompt": "x", "extraction_schema": [{"name": "price", "type": "number"}],
  "alert_rules": [{"field": "price", "op": "gt", "value": 100}]})";

TEST(AgentsFile, ABrokenRuleIsRefusedWithItsMessageAndNothingIsSaved) {
  test_support::TempAgentHome home;
  const std::string before = test_support::read_text(ensure_default_agents());
  struct Case {
    std::string body;
    const char* message;
  };
  // A snippet that is not in AGENT makes find return npos, and replace then throws
  // std::out_of_range, so a mistyped case fails loudly instead of testing an unchanged agent.
  const auto with = [](std::string from, std::string to) {
    std::string agent = AGENT;
    agent.replace(agent.find(from), from.size(), to);
    return R"({"agents": [)" + agent + "]}";
  };
  // Renaming the field to "Price" also leaves the rule pointing at an undeclared "price", yet the
  // name message is expected: field names are checked before rule references.
  const Case cases[] = {
      {with(R"("name": "price")", R"("name": "Price")"),
       "Název pole: malá písmena, číslice a podtržítko, začíná písmenem."},
      {with(R"("id": "zaruka")", R"("id": "Zaruka")"),
       "id: malá písmena, číslice, pomlčka nebo podtržítko."},
      {with(R"([{"name": "price", "type": "number"}])",
            R"([{"name": "price"}, {"name": "price"}])"),
       "Pole v extraction_schema se opakují."},
      {with(R"("field": "price")", R"("field": "total")"),
       "Pravidlo odkazuje na neznámé pole 'total'."},
      {with(R"("op": "gt")", R"("op": "bigger")"), "op"},
      {std::string(R"({"agents": [)") + AGENT + ", " + AGENT + "]}",
       "Dva agenti mají stejné id 'zaruka'."},
      {R"({"agents": {}})", "musí být seznam"},
      {"[1, 2]", "JSON objekt"},
      {"{", "JSON objekt"},
  };
  for (const auto& c : cases) {
    try {
      replace_agents_file(std::string_view(c.body));
      // Reached when the body was accepted. ADD_FAILURE is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << c.body;
    } catch (const base::ValidationError& e) {
      EXPECT_EQ(e.kind(), base::ErrorKind::invalid) << c.body;
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.body;
    }
    // Stands outside the try block so that the file is compared whether or not the call threw.
    EXPECT_EQ(test_support::read_text(agents_path()), before) << c.body;
  }
}

TEST(AgentsFile, AReplacementIsWhatTheNextLoadReadsMembersKept) {
  test_support::TempAgentHome home;
  // The second agent has neither a schema nor alert rules, so loading both also shows that those
  // members are optional.
  const std::string body =
      std::string(R"({"note": "moje", "agents": [)") + AGENT + R"(, {"id": "b", "name": "B",
      "target_local_folder": "B", "system_prompt": "y", "own": 1}]})";
  replace_agents_file(std::string_view(body));
  auto agents = load_agents();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].id, "zaruka");
  EXPECT_EQ(agents[0].alert_rules.at(0).field, "price");
  // Members the program does not know stay as the user wrote them.
  auto content = read_agents_file();
  EXPECT_EQ(content.at("note"), "moje");
  EXPECT_EQ(content.at("agents").at(1).at("own"), 1);
  replace_agents_file(std::string_view(R"({"agents": []})"));
  EXPECT_TRUE(load_agents().empty());
  // The earlier "note" is gone: a replacement takes the place of the whole document and is not
  // merged into it.
  EXPECT_EQ(test_support::read_text(agents_path()), "{\n  \"agents\": []\n}");
}

TEST(AgentsFile, TemplatesAreValidAgentsThatCatchTheirInboxCategories) {
  auto templates = agent_templates();
  std::vector<AgentDefinition> agents;
  for (const auto& t : templates) agents.push_back(AgentDefinition::from_json(t));
  std::vector<std::string> names;
  for (const auto& a : agents) names.push_back(a.name);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"Záruční listy", "Bankovní výpisy"}));

  const auto& warranty = *std::find_if(agents.begin(), agents.end(),
                                       [](const auto& a) { return a.name == "Záruční listy"; });
  std::vector<std::string> fields;
  // Joining name and type lets one comparison cover both, along with the field order.
  for (const auto& f : warranty.extraction_schema) fields.push_back(f.name + ":" + f.type);
  EXPECT_EQ(fields, (std::vector<std::string>{"product:string", "shop:string", "purchase_date:date",
                                              "warranty_end:date", "price:number"}));
  const auto& ends = warranty.alert_rules.at(0);
  EXPECT_EQ(ends.field, "warranty_end");
  EXPECT_EQ(ends.op, "days_until_lt");
  EXPECT_EQ(ends.value, 30);

  // A document from the phone whose category names the kind goes to the agent once it exists.
  for (const auto& a : agents) {
    EXPECT_EQ(match_agent({}, a.name), nullptr);
    for (const auto& category : a.category_names) {
      // The added spaces show that padding around a category is ignored. Two templates sharing a
      // category would fail the id check below, because one lookup can return just one of them.
      const auto* hit = match_agent(agents, "  " + category + " ");
      ASSERT_NE(hit, nullptr) << category;
      EXPECT_EQ(hit->id, a.id) << category;
    }
  }
}

}  // namespace
