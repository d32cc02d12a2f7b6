/*
 * Follows an agent record from JSON to its uses: AgentDefinition::from_json checks the record and
 * fills in defaults, the definition then yields the schema and system prompt for the model, and
 * coerce_result turns the model's raw answer into values of the declared types. Further tests
 * cover the folder an agent files into and the agents file on disk. Most tests start from
 * minimal_agent and change a few members, so a reported problem can be traced to that change.
 * Messages and generated texts are compared literally, so a change of wording or member order in
 * the code has to be made here too.
 */
#include "desktop_agent/agent_schemas.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "desktop_agent/config_paths.hpp"
#include "tests/support/temp_dir.hpp"

using namespace desktop_agent;
namespace json = boost::json;

namespace {

// Holds just the members that have no default. Each call parses a fresh object, so a test may
// alter its copy freely.
json::object minimal_agent() {
  return base::json_io::parse_object(R"({"id": "paragon", "name": "Účtenky",
      "target_local_folder": "Paragony", "system_prompt": "Čti účtenky."})");
}

// Gives the messages of a refused record, or an empty list when it was accepted. Only
// ValidationError is caught; another exception goes on to fail the test.
std::vector<std::string> problems_of(const json::object& agent) {
  try {
    AgentDefinition::from_json(agent);
  } catch (const base::ValidationError& e) {
    return e.messages();
  }
  return {};
}

// Looks for a part of a message, so callers can give just its beginning and need not know what
// else was reported.
bool mentions(const std::vector<std::string>& problems, std::string_view text) {
  for (const auto& p : problems)
    if (p.find(text) != std::string::npos) return true;
  return false;
}

TEST(AgentRecord, DefaultsOfAMinimalAgent) {
  auto a = AgentDefinition::from_json(minimal_agent());
  EXPECT_EQ(a.icon, "folder");
  EXPECT_EQ(a.email_subject_template, "{category} - {date}");
  EXPECT_FALSE(a.target_email);
  EXPECT_FALSE(a.is_public);
  EXPECT_FALSE(a.share_token);
  EXPECT_TRUE(a.extraction_schema.empty());
}

TEST(AgentRecord, AgentIdAndFieldNameRules) {
  const std::string id_msg = "id: malá písmena, číslice, pomlčka nebo podtržítko.";
  const std::string field_msg = "Název pole: malá písmena, číslice a podtržítko, začíná písmenem.";
  struct Case {
    std::string id;
    bool ok;
  };
  // An id may start with a digit but not with a hyphen, and 41 characters is the longest accepted.
  // A line break at the end is refused like another bad character, not overlooked.
  for (const auto& [id, ok] : std::vector<Case>{{"paragon-2", true},
                                                {"2025_faktury", true},
                                                {std::string(41, 'a'), true},
                                                {"Paragon", false},
                                                {"-x", false},
                                                {std::string(42, 'a'), false},
                                                {"a\n", false},
                                                {"", false}}) {
    auto agent = minimal_agent();
    agent["id"] = id;
    EXPECT_EQ(mentions(problems_of(agent), id_msg), !ok) << id;
  }
  // Field names are stricter than ids: the first character must be a letter, and hyphens are
  // refused. The longest accepted name is again 41 characters, here one letter plus 40. The id
  // member of Case carries the field name in this loop.
  for (const auto& [name, ok] : std::vector<Case>{{"vat_rate", true},
                                                  {"a" + std::string(40, 'b'), true},
                                                  {"a" + std::string(41, 'b'), false},
                                                  {"VatRate", false},
                                                  {"1st", false},
                                                  {"_x", false},
                                                  {"x-y", false}}) {
    auto agent = minimal_agent();
    // The entry has no type, which is allowed, so the name is the only thing that can be refused.
    agent["extraction_schema"] = json::array{json::object{{"name", name}}};
    EXPECT_EQ(mentions(problems_of(agent), field_msg), !ok) << name;
  }
}

TEST(AgentRecord, ReportsEveryMemberProblemTogether) {
  // Three required members are left out and the others are malformed, so one exception has to
  // carry all the messages. Stopping at the first bad member would lose the rest.
  auto agent = base::json_io::parse_object(R"({"id": "X", "icon": 3,
      "category_names": ["a", 2], "target_email": 5, "is_public": "yes",
      "extraction_schema": [{"name": "amount", "type": "money"}, {"type": "string"}, 7],
      "alert_rules": [{"field": "amount", "op": "bigger", "level": "urgent"}]})");
  auto p = problems_of(agent);
  // Positions count from zero: category_names[1] is the number 2. The doubled "id: id:" is the
  // member's path followed by a message that itself begins with "id:".
  for (auto expected : {"id: id: malá písmena", "name: chybí", "target_local_folder: chybí",
                        "system_prompt: chybí", "icon: musí být text", "category_names[1]",
                        "target_email:", "is_public:", "extraction_schema[0].type: neznámá",
                        "extraction_schema[1].name: chybí", "extraction_schema[2]: musí být",
                        "alert_rules[0].op: neznámá", "alert_rules[0].level: neznámá"})
    EXPECT_TRUE(mentions(p, expected)) << expected;
}

TEST(AgentRecord, RecordChecksInOrderAfterMemberChecks) {
  // This record breaks two rules: a field name is repeated, and a rule names the field 'total',
  // which does not exist. The exact comparison shows that only the repeated name is reported, so
  // these checks stop at the first failure, unlike the member checks, which collect theirs.
  auto dup = minimal_agent();
  dup["extraction_schema"] =
      json::array{json::object{{"name", "amount"}}, json::object{{"name", "amount"}}};
  dup["alert_rules"] = json::array{json::object{{"field", "total"}, {"op", "gt"}}};
  EXPECT_EQ(problems_of(dup), std::vector<std::string>{"Pole v extraction_schema se opakují."});

  auto unknown = minimal_agent();
  unknown["extraction_schema"] = json::array{json::object{{"name", "amount"}}};
  unknown["alert_rules"] = json::array{json::object{{"field", "total"}, {"op", "gt"}}};
  EXPECT_EQ(problems_of(unknown),
            std::vector<std::string>{"Pravidlo odkazuje na neznámé pole 'total'."});
}

TEST(AgentRecord, ShareTokens) {
  auto pub = minimal_agent();
  pub["is_public"] = true;
  auto a = AgentDefinition::from_json(pub);
  ASSERT_TRUE(a.share_token);
  // A public agent without a token gets one of 22 characters, drawn from letters, digits, hyphen
  // and underscore, which need no escaping in a URL.
  EXPECT_EQ(a.share_token->size(), 22u);
  EXPECT_EQ(a.share_token->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Reading the same record twice gives two different tokens. A generated token therefore has to
  // be stored with the agent if it is to stay the same.
  EXPECT_NE(*AgentDefinition::from_json(pub).share_token, *a.share_token);
  pub["share_token"] = "mine";
  EXPECT_EQ(*AgentDefinition::from_json(pub).share_token, "mine");
  // An empty token counts as none and is replaced, while "mine" above is kept as given.
  pub["share_token"] = "";
  EXPECT_EQ(AgentDefinition::from_json(pub).share_token->size(), 22u);
  auto priv = minimal_agent();
  priv["share_token"] = nullptr;
  EXPECT_FALSE(AgentDefinition::from_json(priv).share_token);
}

// Shared by the schema, prompt and conversion tests, so a change here shows in all three. The
// fields hold the edge cases on purpose: vendor has no type and becomes a string, items has an
// empty description, date has none at all, and paid ends in a space.
AgentDefinition typed_agent() {
  auto o = minimal_agent();
  o["system_prompt"] = "  Čti účtenky.\nPečlivě.  ";
  o["extraction_schema"] = base::json_io::parse(R"([
      {"name": "vendor", "description": "Obchod", "required": true},
      {"name": "amount", "type": "number", "description": "Celkem"},
      {"name": "items", "type": "integer", "description": ""},
      {"name": "valid_to", "type": "date", "description": "Platnost do"},
      {"name": "date", "type": "date"},
      {"name": "paid", "type": "boolean", "description": "Zaplaceno "}])");
  return AgentDefinition::from_json(o);
}

TEST(AgentModelInput, SchemaForStructuredOutput) {
  auto schema = typed_agent().json_schema();
  // Every field is listed as required and also allows null, though only vendor is marked required
  // in the record: the model must name each field and answer null for what it cannot read. A date
  // travels as a string with its format added to the description. The space after "Zaplaceno" is
  // trimmed here.
  EXPECT_EQ(
      base::json_io::write(schema),
      R"x({"type":"object","properties":{)x"
      R"x("vendor":{"type":["string","null"],"description":"Obchod"},)x"
      R"x("amount":{"type":["number","null"],"description":"Celkem"},)x"
      R"x("items":{"type":["integer","null"],"description":""},)x"
      R"x("valid_to":{"type":["string","null"],"description":"Platnost do (formát RRRR-MM-DD)"},)x"
      R"x("date":{"type":["string","null"],"description":"(formát RRRR-MM-DD)"},)x"
      R"x("paid":{"type":["boolean","null"],"description":"Zaplaceno"}},)x"
      R"x("required":["vendor","amount","items","valid_to","date","paid"]})x");
  // Without fields both containers are still written, empty.
  EXPECT_EQ(base::json_io::write(AgentDefinition::from_json(minimal_agent()).json_schema()),
            R"({"type":"object","properties":{},"required":[]})");
}

TEST(AgentModelInput, SystemPrompt) {
  // The agent's own prompt loses its outer spaces but keeps its inner line break. Field lines show
  // the record's type, so valid_to is a date here and a string in the schema, and the description
  // of paid keeps its trailing space.
  EXPECT_EQ(typed_agent().build_system_prompt(),
            "Čti účtenky.\nPečlivě.\n"
            "\n"
            "Pravidla odpovědi:\n"
            "- Odpověz výhradně jedním JSON objektem podle zadaného schématu.\n"
            "- Používej jen to, co je na obrázku vidět. Co nelze přečíst, vrať null. Nic si "
            "nedomýšlej.\n"
            "- Data piš ve formátu RRRR-MM-DD, čísla bez měny a bez mezer (např. 1250.50).\n"
            "Pole k vyplnění:\n"
            "- vendor (string, povinné): Obchod\n"
            "- amount (number): Celkem\n"
            "- items (integer): \n"
            "- valid_to (date): Platnost do\n"
            "- date (date): \n"
            "- paid (boolean): Zaplaceno ");
  // With no fields the text ends in the heading and its line break, while a prompt with fields
  // ends without one.
  auto bare = AgentDefinition::from_json(minimal_agent()).build_system_prompt();
  EXPECT_TRUE(bare.ends_with("Pole k vyplnění:\n")) << bare;
}

TEST(Conversions, ToNumber) {
  struct Case {
    json::value v;
    std::optional<double> n;
  };
  // Spaces and the currency are ignored and a comma is the decimal mark, so "1 250,50 Kč" gives
  // 1250.5. A text with both a point and a comma, such as "1.250,50", gives no value rather than a
  // guess. Booleans are not taken as 0 or 1.
  for (const auto& [v, n] : std::vector<Case>{
           {"1 250,50 Kč", 1250.5},
           {"CZK 99", 99.0},
           {"5", 5.0},
           {"5.", 5.0},
           {".5", 0.5},
           {"-0.5", -0.5},
           {"-.5", -0.5},
           {"\u2212"
            "42",
            42.0},
           {"1.250,50", std::nullopt},
           {"12-3", std::nullopt},
           {"", std::nullopt},
           {"-", std::nullopt},
           {".", std::nullopt},
           {"Kč", std::nullopt},
           {true, std::nullopt},
           {nullptr, std::nullopt},
           {json::array{1}, std::nullopt},
           {7, 7.0},
           {2.5, 2.5},
       })
    EXPECT_EQ(_to_number(v), n) << base::json_io::write(v);
}

TEST(Conversions, ToDate) {
  using namespace std::chrono;
  struct Case {
    json::value v;
    std::optional<year_month_day> d;
  };
  // Two forms are read: year-month-day with hyphens and day.month.year with points. White space
  // may follow both points or neither, so "31. 1. 2025" passes and "31. 1.2025" does not. The year
  // needs exactly four digits and may not be 0000, and the day must exist, which rules out
  // 31.2.2025. A time after the date makes the whole text unreadable.
  for (const auto& [v, d] : std::vector<Case>{
           {"2025-01-31", 2025y / January / 31},
           {"2025-1-5", 2025y / January / 5},
           {" 31.1.2025 ", 2025y / January / 31},
           {"31. 1. 2025", 2025y / January / 31},
           {"05.\u00a0 01.\t2025", 2025y / January / 5},
           {"31.2.2025", std::nullopt},
           {"31 .1.2025", std::nullopt},
           {"31. 1.2025", std::nullopt},
           {"2025-01-31T10:00", std::nullopt},
           {"5. ledna 2025", std::nullopt},
           {"5.1.25", std::nullopt},
           {"02025-01-01", std::nullopt},
           {"0000-01-01", std::nullopt},
           {"2025-001-01", std::nullopt},
           {20250131, std::nullopt},
       })
    EXPECT_EQ(_to_date(v), d) << base::json_io::write(v);
}

TEST(Conversions, CoerceResultTable) {
  auto agent = typed_agent();
  // One answer takes several paths: "12,9" is read as 12.9 and cut to 12, "5.1.2025" is rewritten
  // as 2025-01-05, the date with a time becomes null, and the undeclared member "extra" is
  // dropped.
  auto raw = base::json_io::parse_object(R"({"vendor": "  Albert  ", "amount": "1 250,50",
      "items": "12,9", "valid_to": "5.1.2025", "date": "2025-01-05 10:00", "paid": "Ano",
      "extra": 1})");
  EXPECT_EQ(base::json_io::write(coerce_result(agent, raw)),
            R"({"vendor":"Albert","amount":1250.5,"items":12,"valid_to":"2025-01-05",)"
            R"("date":null,"paid":true})");

  struct Case {
    std::string field;
    json::value in;
    std::string out;
  };
  // An empty vendor is null, but one of blanks is trimmed to an empty string. Amounts come out as
  // floating-point numbers even from an integer, and items are cut towards zero, so -2.9 gives -2.
  // For paid, the integer 1 means yes and the double 1.0 does not.
  for (const auto& c : std::vector<Case>{
           {"vendor", 42, R"("42")"},
           {"vendor", 1250.0, R"("1250.0")"},
           {"vendor", true, R"("True")"},
           {"vendor", "", "null"},
           {"vendor", "   ", R"("")"},
           {"amount", 1250, "1250.0"},
           {"amount", "abc", "null"},
           {"amount", false, "null"},
           {"items", -2.9, "-2"},
           {"items", 2.9, "2"},
           {"paid", "ne", "false"},
           {"paid", 1.0, "false"},
           {"paid", 1, "true"},
           {"paid", " TRUE ", "true"},
           {"paid", false, "false"},
           {"paid", "", "null"},
           {"paid", nullptr, "null"},
       }) {
    json::object r{{c.field, c.in}};
    EXPECT_EQ(base::json_io::write(coerce_result(agent, r).at(c.field)), c.out)
        << c.field << " " << base::json_io::write(c.in);
  }
  // An empty answer still yields all six declared fields as null, so a reader of the result can
  // use at() for each of them.
  auto missing = coerce_result(agent, {});
  EXPECT_EQ(missing.size(), 6u);
  EXPECT_TRUE(missing.at("vendor").is_null());
}

TEST(AgentFolders, RelativeAbsoluteEmptyAndFallback) {
  test_support::TempAgentHome home;
  AppConfig cfg;
  auto agent = AgentDefinition::from_json(minimal_agent());
  EXPECT_EQ(agent_folder(cfg, &agent), home.user_home() / "Zentadok" / "Paragony");
  EXPECT_EQ(agent_folder(cfg, nullptr), home.user_home() / "Zentadok" / "Ostatni");
  cfg.base_folder = "/data/docs";
  EXPECT_EQ(agent_folder(cfg, &agent), std::filesystem::path("/data/docs/Paragony"));
  // Set directly on the struct, so from_json does not check these values. An absolute folder
  // replaces the base folder instead of being joined to it.
  agent.target_local_folder = "/abs/folder";
  EXPECT_EQ(agent_folder(cfg, &agent), std::filesystem::path("/abs/folder"));
  // An empty folder means the base folder itself, without a trailing separator, which would make
  // the two paths compare unequal.
  agent.target_local_folder = "";
  EXPECT_EQ(agent_folder(cfg, &agent), std::filesystem::path("/data/docs"));
  agent.target_local_folder = "../x";
  EXPECT_EQ(agent_folder(cfg, &agent), std::filesystem::path("/data/docs/../x"));
}

TEST(AgentsFile, CreatedFromDefaultsOnceAndLoadedInOrder) {
  test_support::TempAgentHome home;
  // The first load finds no file, writes the defaults and returns what they hold. The comparison
  // below expects an exact copy of the resource, formatting included.
  auto agents = load_agents();
  EXPECT_EQ(test_support::read_text(agents_path()),
            test_support::read_text(resource_dir() / "desktop_agent" / "default_agents.json"));
  // ASSERT ends the test here on a short list, before agents[0] is read.
  ASSERT_GE(agents.size(), 5u);
  EXPECT_EQ(agents[0].id, "paragon");
  std::vector<std::string> ids;
  for (const auto& a : agents) ids.push_back(a.id);
  for (auto id : {"smlouva-pojistka", "lekarska-zprava"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;

  // A file that lists no agents is respected: the result is empty and the text on disk stays as it
  // was. Defaults replace a missing file, not an empty list, so a user who removed every agent
  // does not get them back.
  for (std::string text : {R"({"agents": []})", "{}", R"({"agents": [], "x": 1})"}) {
    test_support::write_text(agents_path(), text);
    EXPECT_TRUE(load_agents().empty()) << text;
    EXPECT_EQ(test_support::read_text(agents_path()), text);
  }
  // Valid JSON, but not an object at the top, and that is reported as a parse error.
  test_support::write_text(agents_path(), "[]");
  EXPECT_THROW(load_agents(), base::JsonParseError);
  test_support::write_text(
      agents_path(),
      R"({"agents": [{"id": "ok", "name": "a", "target_local_folder": "a", "system_prompt": "a"},
                     {"id": "Bad", "name": "b", "target_local_folder": "b", "system_prompt": "b"}]})");
  // One bad record fails the whole load; the valid "ok" agent is not returned alone.
  EXPECT_THROW(load_agents(), base::ValidationError);
}

TEST(AgentsFile, MissingDefaultsFailWithTheFileSystemError) {
  test_support::TempAgentHome home;
  // An agent home that cannot be created (a file stands where its folder would be).
  test_support::write_text(home.root() / "blocker", "x");
  test_support::ScopedEnv env("ZENTADOK_AGENT_HOME", (home.root() / "blocker" / "home").string());
  EXPECT_THROW(load_agents(), std::filesystem::filesystem_error);
}

}  // namespace
