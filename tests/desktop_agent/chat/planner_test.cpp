/*
 * Checks both ends of the exchange with the language model that turns a question into a structured
 * query. On the way out, the JSON schema and the prompt are compared as exact text, the prompt
 * being built from the agents, their field catalog and a given day. On the way back, build_plan
 * receives the model's raw JSON together with the question, and either repairs it into a complete
 * plan or throws a ChatError whose message is meant for the user. The agents passed to a call and
 * the catalog passed with them come from the same list in each test.
 */
#include "desktop_agent/chat/planner.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "desktop_agent/chat/errors.hpp"
#include "tests/support/chat_fixtures.hpp"

using namespace desktop_agent;
using namespace desktop_agent::chat;
namespace json = boost::json;
using std::chrono::year;
using test_support::agent_from;

namespace {

// Fixed so that the prompt's date line and the relative periods have known results: "minulý měsíc"
// is 2025-02-01 to 2025-02-28 and "letos" is the whole of 2025.
const std::chrono::year_month_day TODAY = year(2025) / 3 / 15;

// The order of agents and fields matters, because the catalog and the default fields follow it.
// vendor occurs in the first two agents with different descriptions, while each agent has its own
// date field and its own numeric fields. That lets a case tell whether a default came from the
// chosen agent: premium and valid_to for smlouva-pojistka, amount and date when no agent is named.
std::vector<AgentDefinition> household() {
  return {agent_from(R"({"id": "paragon", "name": "Účtenky", "target_local_folder": "P",
              "system_prompt": "x", "extraction_schema": [
                {"name": "vendor", "description": "Obchod"},
                {"name": "date", "type": "date", "description": "Datum nákupu"},
                {"name": "amount", "type": "number", "description": "Částka v Kč"},
                {"name": "vat_amount", "type": "number"}]})"),
          agent_from(R"({"id": "smlouva-pojistka", "name": "Smlouvy", "target_local_folder": "S",
              "system_prompt": "x", "extraction_schema": [
                {"name": "vendor", "description": "Pojišťovna"},
                {"name": "valid_to", "type": "date", "description": "Konec platnosti"},
                {"name": "premium", "type": "number"}]})"),
          agent_from(R"({"id": "auto", "name": "Auto", "target_local_folder": "A",
              "system_prompt": "x", "extraction_schema": [
                {"name": "odometer_km", "type": "integer"},
                {"name": "stk_date", "type": "date"}]})")};
}

// Has numeric fields but no sum of money: neither odometer_km nor vat_rate may be picked as the
// default for a sum. A plan that names odometer_km itself is still accepted, which separates a
// missing default from a missing numeric field.
std::vector<AgentDefinition> garage_only() {
  return {agent_from(R"({"id": "servis", "name": "Servis", "target_local_folder": "S",
      "system_prompt": "x", "extraction_schema": [
        {"name": "odometer_km", "type": "integer"}, {"name": "vat_rate", "type": "number"},
        {"name": "date", "type": "date"}]})")};
}

// Compared as serialized text, so the order of members counts as well as their content. Only
// operation and unanswerable are required; the other members may be left out, and those with a
// null type may also be null, which is why build_plan has to supply defaults for them.
TEST(PlanSchema, MembersInTheirOrder) {
  EXPECT_EQ(
      base::json_io::write(PLAN_SCHEMA),
      R"({"type":"object","properties":{)"
      R"("operation":{"type":"string","enum":["sum","count","max","min","avg","list","lookup"]},)"
      R"("field":{"type":["string","null"]},"agent":{"type":["string","null"]},)"
      R"("date_field":{"type":["string","null"]},"date_from":{"type":["string","null"]},)"
      R"("date_to":{"type":["string","null"]},)"
      R"("filters":{"type":"array","items":{"type":"object","properties":{)"
      R"("field":{"type":"string"},"op":{"type":"string","enum":["eq","contains","gte","lte"]},)"
      R"("value":{"type":"string"}},"required":["field","op","value"]}},)"
      R"("order":{"type":["string","null"],"enum":["asc","desc",null]},)"
      R"("limit":{"type":["integer","null"]},"unanswerable":{"type":"boolean"}},)"
      R"("required":["operation","unanswerable"]})");
}

// Any change to a space or a line break in the prompt fails here, so a deliberate change of
// wording must be made in both places. The field list has one line per name: vendor lists both of
// its agents but keeps the description of the first, "Obchod". A field without a description still
// ends in a colon and a space, as vat_amount does.
TEST(PlannerPrompt, ExactText) {
  // Drops the third agent and adds one without an extraction schema, which has to appear among the
  // agents yet contribute no line to the fields.
  auto agents = household();
  agents.resize(2);
  agents.push_back(agent_from(R"({"id": "prazdny", "name": "Bez polí",
      "target_local_folder": "X", "system_prompt": "x"})"));
  // The agent and field lists vary with the input, but the rules below them do not: stk_date is
  // mentioned there although the agent that defines it was dropped above.
  std::string expected =
      "Převádíš českou otázku uživatele na strukturovaný dotaz nad jeho uloženými doklady. "
      "Doklady NEVIDÍŠ a na otázku neodpovídáš, jen vyplníš dotaz v JSON.\n"
      "Dnešní datum: 2025-03-15.\n"
      "\n"
      "Agenti (druhy dokladů):\n"
      "- paragon: Účtenky\n"
      "- smlouva-pojistka: Smlouvy\n"
      "- prazdny: Bez polí\n"
      "\n"
      "Pole:\n"
      "- vendor (string; agenti: paragon, smlouva-pojistka): Obchod\n"
      "- date (date; agenti: paragon): Datum nákupu\n"
      "- amount (number; agenti: paragon): Částka v Kč\n"
      "- vat_amount (number; agenti: paragon): \n"
      "- valid_to (date; agenti: smlouva-pojistka): Konec platnosti\n"
      "- premium (number; agenti: smlouva-pojistka): \n"
      "\n"
      "Pravidla:\n"
      "- operation: sum (součet), avg (průměr), count (počet dokladů), max (největší), min "
      "(nejmenší), list (vypiš doklady), lookup (najdi hodnotu pole u dokladu).\n"
      "- Používej jen názvy polí a agentů z výše uvedených seznamů. Nic jiného nevymýšlej.\n"
      "- sum, avg, max, min vyžadují číselné pole (utracené peníze = amount).\n"
      "- Časový rozsah dej do date_from a date_to ve tvaru RRRR-MM-DD a pole podle kterého se "
      "filtruje do date_field (u nákupů a servisu date, u pojistek valid_to, u STK stk_date).\n"
      "- Jméno obchodníka, SPZ, lékaře apod. dej do filters (op contains).\n"
      "- Když se otázka netýká uložených dokladů, nebo jí nerozumíš, nastav unanswerable na "
      "true.\n"
      "\n"
      "Příklady:\n"
      "Otázka: \"Kolik jsem utratil v Albertu?\" -> {\"operation\":\"sum\",\"field\":\"amount\","
      "\"agent\":\"paragon\",\"filters\":[{\"field\":\"vendor\",\"op\":\"contains\",\"value\":"
      "\"Albert\"}],\"unanswerable\":false}\n"
      "Otázka: \"Kdy mi končí pojistka?\" -> {\"operation\":\"lookup\",\"field\":\"valid_to\","
      "\"agent\":\"smlouva-pojistka\",\"order\":\"asc\",\"unanswerable\":false}\n"
      "Otázka: \"Kolik mám dokladů od lékaře?\" -> {\"operation\":\"count\",\"agent\":"
      "\"lekarska-zprava\",\"unanswerable\":false}\n"
      "Otázka: \"Jaké je počasí?\" -> {\"operation\":\"count\",\"unanswerable\":true}";
  EXPECT_EQ(planner_prompt(agents, build_catalog(agents), TODAY), expected);
  // The question travels separately from the prompt and gets the same "Otázka: " prefix that the
  // prompt's examples use, though without their quotation marks.
  EXPECT_EQ(planner_question("Kolik?"), "Otázka: Kolik?");
}

// An empty list must leave just its heading, followed by the one blank line that separates the
// sections. Joining an empty list with an extra newline would show up as a second blank line. The
// second case has an agent but no fields, so the two lists are seen to behave independently.
TEST(PlannerPrompt, EmptyListsLeaveNoEmptyLine) {
  struct Case {
    std::vector<AgentDefinition> agents;
    std::string_view middle;  // from the agents' heading to the rules' heading
  };
  for (const auto& [agents, middle] : std::vector<Case>{
           {{}, "Agenti (druhy dokladů):\n\nPole:\n\nPravidla:"},
           {{agent_from(R"({"id": "prazdny", "name": "Bez polí", "target_local_folder": "X",
                "system_prompt": "x"})")},
            "Agenti (druhy dokladů):\n- prazdny: Bez polí\n\nPole:\n\nPravidla:"},
       }) {
    std::string prompt = planner_prompt(agents, build_catalog(agents), TODAY);
    auto from = prompt.find("Agenti");
    auto to = prompt.find("Pravidla:");
    // Without this stop, a missing heading would make the length below wrap around and the
    // comparison would report something misleading.
    ASSERT_NE(to, std::string::npos);
    // The 9 is the length of "Pravidla:" in bytes, so the cut ends just after that heading and
    // includes it, as the expected text does.
    EXPECT_EQ(prompt.substr(from, to + 9 - from), middle);
  }
}

// One answer of the model with the question it belongs to. The views are not owned, so the text
// behind them must outlive the table; the long filter text is therefore a named local in the test
// and not a temporary.
struct PlanCase {
  std::string_view raw;
  std::string_view question;
  // as_dict() in compact JSON and the period label, or the refusal's message.
  std::string expected;
  // Stays empty both for refusals and for plans without a period; the comparison then adds no
  // trailing space.
  std::string label = "";
  // Selects garage_only instead of household. It comes after label, so a case that sets it has to
  // spell out an empty label first.
  bool garage = false;
};

// Brings success and refusal to the same form, a string, so that one table covers both. Only
// ChatError is turned into text; any other exception escapes and fails the test instead of passing
// for a refusal.
std::string outcome(const PlanCase& c) {
  auto agents = c.garage ? garage_only() : household();
  // Integers are read exactly so that one beyond 64 bits is still an integer when the plan is
  // checked: a limit of 100000000000000000000 is cut to 20, and the same number as a filter value
  // keeps all its digits.
  try {
    // Read as the model client reads a plan.
    Plan plan = build_plan(base::json_io::parse_object(c.raw, base::json_io::BigIntegers::exact),
                           c.question, agents, build_catalog(agents), TODAY);
    // The label is not part of what as_dict returns, so it is appended after a space to be
    // compared too.
    return base::json_io::write(plan.as_dict()) +
           (plan.period_label ? " " + *plan.period_label : "");
  } catch (const ChatError& e) {
    return e.what();
  }
}

// Members of as_dict() after the operation, by default.
std::string dict(std::string_view operation, std::string_view rest = "") {
  // These are the values build_plan fills in when the model gives only an operation: newest or
  // largest first by the order "desc", and at most 10 documents.
  std::string members = R"("field":null,"agent":null,"date_field":null,"date_from":null,)"
                        R"("date_to":null,"filters":[],"order":"desc","limit":10)";
  json::object o = base::json_io::parse_object(std::string("{\"operation\":\"") +
                                               std::string(operation) + "\"," + members + "}");
  // Assigning to a key that exists replaces its value without moving it, so the text keeps the
  // member order of as_dict. For example, rest with field set to "amount" changes the null in
  // second place, and the result can be compared as text.
  if (!rest.empty())
    for (const auto& m : base::json_io::parse_object(std::string("{") + std::string(rest) + "}"))
      o[m.key()] = m.value();
  return base::json_io::write(o);
}

// A truthy unanswerable refuses the plan, so "ano" does and 0 does not. For sum, avg, max and min
// a field that is missing or not numeric is replaced by a default, while count and list keep a
// text or date field. A period found in the question beats the model's own dates: "minulý měsíc"
// gives February 2025 although the model sent all of 2024. Otherwise the model's dates are used,
// swapped when reversed and dropped when unreadable, which leaves that end open and shown as "…"
// in the label.
TEST(BuildPlan, ValidationOfTheModelsAnswer) {
  // Expected for a sum over garage_only without a field. The refusal is preferred to adding up
  // kilometres or tax rates, which would give a number without meaning.
  const std::string no_number = "Nerozuměl jsem, které číslo mám počítat. Zkuste to upřesnit.";
  // A value of 150 characters, which the plan must shorten to the first 100.
  const std::string filters_150 =
      R"({"operation":"count","filters":[{"field":"vendor","op":"contains","value":")" +
      std::string(150, 'x') + R"("}]})";
  // An integer limit is held between 1 and 20, so 0 and -3 become 1 and 50 becomes 20; 5.0, "5"
  // and 1e20 are not integers and fall back to 10. An order other than the exact "asc" ends as
  // "desc". Filters are dropped one by one without refusing the plan: an unknown field, an unknown
  // operator, or a blank, null or missing value. What remains is trimmed and turned into text, so
  // " Albert " becomes "Albert", 100 becomes "100" and false becomes "False".
  for (const auto& c : std::vector<PlanCase>{
           // Refusals.
           {R"({"operation":"count","unanswerable":true})", "Jaké je počasí?",
            "Na tuhle otázku z vašich dokladů neumím odpovědět. Nevím."},
           {R"({"operation":"count","unanswerable":"ano"})", "",
            "Na tuhle otázku z vašich dokladů neumím odpovědět. Nevím."},
           {R"({"operation":"count","unanswerable":0})", "", dict("count")},
           {R"({"operation":"delete"})", "",
            "Nerozuměl jsem otázce. Zkuste ji prosím přeformulovat."},
           {R"({"operation":["sum"]})", "",
            "Nerozuměl jsem otázce. Zkuste ji prosím přeformulovat."},
           {R"({})", "", "Nerozuměl jsem otázce. Zkuste ji prosím přeformulovat."},
           {R"({"operation":"lookup"})", "",
            "Nerozuměl jsem, jakou hodnotu hledáte. Zkuste to upřesnit."},
           {R"({"operation":"lookup","field":"barva"})", "",
            "Nerozuměl jsem, jakou hodnotu hledáte. Zkuste to upřesnit."},
           // Numeric fields.
           {R"({"operation":"sum","unanswerable":false})", "", dict("sum", R"("field":"amount")")},
           {R"({"operation":"avg","field":"vendor"})", "", dict("avg", R"("field":"amount")")},
           {R"({"operation":"max","agent":"smlouva-pojistka"})", "",
            dict("max", R"("field":"premium","agent":"smlouva-pojistka")")},
           {R"({"operation":"sum"})", "", no_number, "", true},
           {R"({"operation":"min","field":"odometer_km"})", "",
            dict("min", R"("field":"odometer_km")"), "", true},
           // A numeric field of another agent wins over the agent.
           {R"({"operation":"sum","field":"odometer_km","agent":"paragon"})", "",
            dict("sum", R"("field":"odometer_km")")},
           {R"({"operation":"count","field":"vendor"})", "", dict("count", R"("field":"vendor")")},
           {R"({"operation":"list","agent":"paragon","field":"valid_to"})", "",
            dict("list", R"("field":"valid_to")")},
           {R"({"operation":"list","agent":"neznamy","field":"neznamy"})", "", dict("list")},
           // Order and limit.
           {R"({"operation":"list","order":"asc","limit":0})", "",
            dict("list", R"("order":"asc","limit":1)")},
           {R"({"operation":"list","order":"ASC","limit":50})", "", dict("list", R"("limit":20)")},
           {R"({"operation":"list","limit":5.0})", "", dict("list")},
           {R"({"operation":"list","limit":-3})", "", dict("list", R"("limit":1)")},
           {R"({"operation":"list","limit":"5"})", "", dict("list")},
           {R"({"operation":"list","limit":null,"order":null})", "", dict("list")},
           {R"({"operation":"list","limit":7})", "", dict("list", R"("limit":7)")},
           {R"({"operation":"list","limit":100000000000000000000})", "",
            dict("list", R"("limit":20)")},
           {R"({"operation":"list","limit":-100000000000000000000})", "",
            dict("list", R"("limit":1)")},
           {R"({"operation":"list","limit":1e20})", "", dict("list")},
           {R"({"operation":"count","filters":[{"field":"amount","op":"gte",)"
            R"("value":100000000000000000000}]})",
            "",
            dict("count",
                 R"("filters":[{"field":"amount","op":"gte","value":"100000000000000000000"}])")},
           // Filters: only the first five entries are looked at.
           {R"({"operation":"count","filters":[{"field":"barva","op":"eq","value":"a"},
                {"field":"vendor","op":"contains","value":" Albert "},
                {"field":"amount","op":"gte","value":100},
                {"field":"vendor","op":"like","value":"x"},
                {"field":"vendor","op":"eq","value":"b"},
                {"field":"vendor","op":"eq","value":"sixth"},
                {"field":"vendor","op":"eq","value":"seventh"}]})",
            "",
            dict("count", R"("filters":[{"field":"vendor","op":"contains","value":"Albert"},)"
                          R"({"field":"amount","op":"gte","value":"100"},)"
                          R"({"field":"vendor","op":"eq","value":"b"}])")},
           {R"({"operation":"count","filters":[{"field":"vendor","op":"eq","value":"   "},
                {"field":"vendor","op":"eq","value":null}, {"field":"vendor","op":"eq"},
                "vendor", {"field":"vendor","op":"eq","value":false}]})",
            "", dict("count", R"("filters":[{"field":"vendor","op":"eq","value":"False"}])")},
           {filters_150, "",
            dict("count", R"("filters":[{"field":"vendor","op":"contains","value":")" +
                              std::string(100, 'x') + "\"}]")},
           {R"({"operation":"count","filters":{"field":"vendor"}})", "", dict("count")},
           // Dates, date fields and periods.
           {R"({"operation":"sum","date_from":"2025-03-31","date_to":"2025-03-01"})", "Kolik?",
            dict("sum", R"("field":"amount","date_field":"date","date_from":"2025-03-01",)"
                        R"("date_to":"2025-03-31")"),
            "1. 3. 2025 – 31. 3. 2025"},
           {R"({"operation":"sum","date_from":"2024-01-01","date_to":"2024-12-31"})",
            "Kolik minulý měsíc?",
            dict("sum", R"("field":"amount","date_field":"date","date_from":"2025-02-01",)"
                        R"("date_to":"2025-02-28")"),
            "minulý měsíc"},
           {R"({"operation":"count","date_to":"31. 12. 2024"})", "",
            dict("count", R"("date_field":"date","date_to":"2024-12-31")"), "… – 31. 12. 2024"},
           {R"({"operation":"count","date_from":"2025-01-01","date_to":"zítra"})", "",
            dict("count", R"("date_field":"date","date_from":"2025-01-01")"), "1. 1. 2025 – …"},
           {R"({"operation":"count","agent":"smlouva-pojistka","date_from":"2025-01-01"})", "",
            dict("count", R"("agent":"smlouva-pojistka","date_field":"valid_to",)"
                          R"("date_from":"2025-01-01")"),
            "1. 1. 2025 – …"},
           {R"({"operation":"count","agent":"auto"})", "letos",
            dict("count", R"("agent":"auto","date_field":"stk_date","date_from":"2025-01-01",)"
                          R"("date_to":"2025-12-31")"),
            "2025"},
           {R"({"operation":"count","agent":"paragon","date_field":"valid_to"})", "dnes",
            dict("count", R"("agent":"paragon","date_field":"valid_to","date_from":"2025-03-15",)"
                          R"("date_to":"2025-03-15")"),
            "dnes"},
           {R"({"operation":"count","date_field":"vendor"})", "", dict("count")},
           {R"({"operation":"count","date_field":"date"})", "",
            dict("count", R"("date_field":"date")")},
       })
    EXPECT_EQ(outcome(c), c.expected + (c.label.empty() ? "" : " " + c.label)) << c.raw;
}

}  // namespace
