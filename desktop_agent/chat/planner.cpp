/*
 * Builds the prompt and JSON schema that ask a language model to restate a Czech question as a
 * query, then turns its reply into a checked Plan. The prompt lists the agents and catalog fields
 * that build_plan later tests the reply against, so both need the same agents and catalog. Names,
 * filters and limits that fail a check are dropped, defaulted or clamped, while a reply that
 * leaves the operation or its field unclear ends in ChatError. Dates the question itself expresses
 * take precedence over the model's.
 */
#include "desktop_agent/chat/planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "desktop_agent/chat/errors.hpp"
#include "desktop_agent/chat/period.hpp"

namespace desktop_agent::chat {

namespace json = boost::json;

namespace {

// Passed through fmt, so braces here are placeholders and a literal one would have to be doubled.
// The format string goes in as fmt::runtime, so a misspelt placeholder fails only when the prompt
// is built.
constexpr std::string_view PROMPT_HEAD =
    "Převádíš českou otázku uživatele na strukturovaný dotaz nad jeho uloženými doklady. "
    "Doklady NEVIDÍŠ a na otázku neodpovídáš, jen vyplníš dotaz v JSON.\n"
    "Dnešní datum: {today}.\n"
    "\n"
    "Agenti (druhy dokladů):";

constexpr std::string_view PROMPT_FIELDS = "\n\nPole:";

// Appended as plain text, never formatted, which is why the JSON examples can use single braces.
// The examples name agents and fields literally, so they have to be kept in step with the catalog
// by hand.
constexpr std::string_view PROMPT_RULES =
    "\n"
    "\n"
    "Pravidla:\n"
    "- operation: sum (součet), avg (průměr), count (počet dokladů), max (největší), min "
    "(nejmenší), list (vypiš doklady), lookup (najdi hodnotu pole u dokladu).\n"
    "- Používej jen názvy polí a agentů z výše uvedených seznamů. Nic jiného nevymýšlej.\n"
    "- sum, avg, max, min vyžadují číselné pole (utracené peníze = amount).\n"
    "- Časový rozsah dej do date_from a date_to ve tvaru RRRR-MM-DD a pole podle kterého se "
    "filtruje do date_field (u nákupů a servisu date, u pojistek valid_to, u STK stk_date).\n"
    "- Jméno obchodníka, SPZ, lékaře apod. dej do filters (op contains).\n"
    "- Když se otázka netýká uložených dokladů, nebo jí nerozumíš, nastav unanswerable na true.\n"
    "\n"
    "Příklady:\n"
    "Otázka: \"Kolik jsem utratil v Albertu?\" -> "
    "{\"operation\":\"sum\",\"field\":\"amount\",\"agent\":\"paragon\",\"filters\":[{\"field\":"
    "\"vendor\",\"op\":\"contains\",\"value\":\"Albert\"}],\"unanswerable\":false}\n"
    "Otázka: \"Kdy mi končí pojistka?\" -> "
    "{\"operation\":\"lookup\",\"field\":\"valid_to\",\"agent\":\"smlouva-pojistka\",\"order\":"
    "\"asc\",\"unanswerable\":false}\n"
    "Otázka: \"Kolik mám dokladů od lékaře?\" -> "
    "{\"operation\":\"count\",\"agent\":\"lekarska-zprava\",\"unanswerable\":false}\n"
    "Otázka: \"Jaké je počasí?\" -> {\"operation\":\"count\",\"unanswerable\":true}";

// Counts entries examined, not filters accepted: after five unusable entries a good sixth one is
// not reached.
constexpr int MAX_FILTERS_LOOKED_AT = 5;
constexpr std::size_t MAX_FILTER_VALUE = 100;
constexpr int DEFAULT_LIMIT = 10;

json::array names(auto list) {
  json::array out;
  for (auto name : list) out.emplace_back(name);
  return out;
}

// Lets the model write null for a value it doesn't have; text_member treats that the same as a
// missing member.
json::object nullable(std::string_view type) {
  return json::object{{"type", json::array{type, "null"}}};
}

json::object make_plan_schema() {
  json::object properties;
  properties["operation"] = json::object{{"type", "string"}, {"enum", names(OPERATIONS)}};
  for (auto name : {"field", "agent", "date_field", "date_from", "date_to"})
    properties[name] = nullable("string");
  json::object filter_properties;
  filter_properties["field"] = json::object{{"type", "string"}};
  filter_properties["op"] = json::object{{"type", "string"}, {"enum", names(OPS)}};
  filter_properties["value"] = json::object{{"type", "string"}};
  json::object item;
  item["type"] = "object";
  item["properties"] = std::move(filter_properties);
  item["required"] = json::array{"field", "op", "value"};
  properties["filters"] = json::object{{"type", "array"}, {"items", std::move(item)}};
  // Null has to appear in the enum as well as in the type, because a JSON Schema value must
  // satisfy both keywords.
  properties["order"] = json::object{{"type", json::array{"string", "null"}},
                                     {"enum", json::array{"asc", "desc", nullptr}}};
  properties["limit"] = nullable("integer");
  properties["unanswerable"] = json::object{{"type", "boolean"}};
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // The rest may be left out: build_plan has a default or an empty value for each.
  schema["required"] = json::array{"operation", "unanswerable"};
  return schema;
}

template <class List>
bool one_of(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The member as text when it is a JSON string.
std::optional<std::string_view> text_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// Without a chosen agent every field qualifies.
bool belongs(const FieldInfo& info, const std::optional<std::string>& agent) {
  return !agent || one_of(info.agents, *agent);
}

bool is_numeric(const FieldInfo& info) { return info.type == "number" || info.type == "integer"; }

std::optional<std::chrono::year_month_day> date_member(const json::object& o,
                                                       std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? _to_date(*v) : std::nullopt;
}

// Clamps in 64 bits before narrowing to int, so a huge number can't wrap round. A limit of 0 or -3
// becomes 1, and a missing one becomes 10.
int limit_of(const json::object& raw) {
  const json::value* v = raw.if_contains("limit");
  if (!v) return DEFAULT_LIMIT;
  if (v->is_int64()) return int(std::clamp<std::int64_t>(v->get_int64(), 1, MAX_LIST));
  if (v->is_uint64()) return MAX_LIST;  // above every int64, so above the maximum
  // Beyond 64 bits only the sign matters for the clamp.
  if (auto digits = base::json_io::big_integer(*v)) return digits->starts_with('-') ? 1 : MAX_LIST;
  return DEFAULT_LIMIT;
}

// Keeps the usable filters in the model's order and silently skips the others, so one bad entry
// doesn't spoil the plan. A field only has to exist in the catalog; it is not compared with the
// plan's agent.
std::vector<Filter> filters_of(const json::object& raw, const FieldCatalog& catalog) {
  std::vector<Filter> out;
  const json::value* v = raw.if_contains("filters");
  if (!v || !v->is_array()) return out;
  const auto& list = v->get_array();
  for (std::size_t i = 0; i < list.size() && i < MAX_FILTERS_LOOKED_AT; ++i) {
    if (!list[i].is_object()) continue;
    const auto& f = list[i].get_object();
    auto field = text_member(f, "field");
    auto op = text_member(f, "op");
    if (!field || !catalog.contains(*field) || !op || !one_of(OPS, *op)) continue;
    const json::value* value = f.if_contains("value");
    if (!value || value->is_null()) continue;
    // Trimming comes first, so a value of nothing but spaces counts as empty and the length cut
    // applies to the trimmed text.
    std::string text = base::text::trim(base::json_io::text_form(*value));
    if (text.empty()) continue;
    out.push_back(
        Filter{std::string(*field), std::string(*op), base::text::cut(text, MAX_FILTER_VALUE)});
  }
  return out;
}

// The field a numeric operation counts with, when the model gave none that is numeric.
std::string numeric_fallback(const FieldCatalog& catalog, const std::optional<std::string>& agent) {
  std::vector<const FieldInfo*> candidates;
  for (const auto& info : catalog)
    if (is_numeric(info) && belongs(info, agent)) candidates.push_back(&info);
  // "amount" wins over any other candidate. Failing that, a single candidate is unambiguous and is
  // taken; with none, or with two or more, guessing could compute the wrong number, so the user is
  // asked to be more precise.
  for (const auto* c : candidates)
    if (c->name == "amount") return c->name;
  if (candidates.size() == 1) return candidates.front()->name;
  throw ChatError("Nerozuměl jsem, které číslo mám počítat. Zkuste to upřesnit.");
}

// Prefers "date" when the agent has it, otherwise the first date field in catalog order, so
// reordering the catalog can change which date a period filters by.
std::optional<std::string> default_date_field(const FieldCatalog& catalog,
                                              const std::optional<std::string>& agent) {
  if (const auto* date = catalog.find("date"); date && belongs(*date, agent)) return date->name;
  for (const auto& info : catalog)
    if (info.type == "date" && belongs(info, agent)) return info.name;
  return std::nullopt;
}

}  // namespace

const json::object PLAN_SCHEMA = make_plan_schema();

// Unset optional members are written as null rather than left out, so the keys are the same for
// every plan. The period label is not included.
json::object Plan::as_dict() const {
  auto text = [](const std::optional<std::string>& s) {
    return s ? json::value(*s) : json::value(nullptr);
  };
  auto date = [](const std::optional<std::chrono::year_month_day>& d) {
    return d ? json::value(base::date_text(*d)) : json::value(nullptr);
  };
  json::array list;
  for (const auto& f : filters)
    list.emplace_back(json::object{{"field", f.field}, {"op", f.op}, {"value", f.value}});
  json::object out;
  out["operation"] = operation;
  out["field"] = text(field);
  out["agent"] = text(agent);
  out["date_field"] = text(date_field);
  out["date_from"] = date(date_from);
  out["date_to"] = date(date_to);
  out["filters"] = std::move(list);
  out["order"] = order;
  out["limit"] = limit;
  return out;
}

std::string planner_prompt(const std::vector<AgentDefinition>& agents, const FieldCatalog& catalog,
                           std::chrono::year_month_day today) {
  std::string out =
      fmt::format(fmt::runtime(PROMPT_HEAD), fmt::arg("today", base::date_text(today)));
  // Each list line opens with its own line feed: an empty list leaves no empty line of its
  // own, so its heading is followed only by the blank line before the next heading.
  for (const auto& agent : agents) out += fmt::format("\n- {}: {}", agent.id, agent.name);
  out += PROMPT_FIELDS;
  for (const auto& info : catalog)
    out += fmt::format("\n- {} ({}; agenti: {}): {}", info.name, info.type,
                       fmt::join(info.agents, ", "), info.description);
  out += PROMPT_RULES;
  return out;
}

// Uses the same "Otázka:" prefix as the examples in the prompt.
std::string planner_question(std::string_view question) {
  return fmt::format("Otázka: {}", question);
}

// The order of steps matters: the agent narrows the choice of a numeric field, the field may then
// cancel the agent, and the default date field depends on the agent that remains.
Plan build_plan(const json::object& raw, std::string_view question,
                const std::vector<AgentDefinition>& agents, const FieldCatalog& catalog,
                std::chrono::year_month_day today) {
  // Tested before the operation because the schema demands an operation even for an unanswerable
  // question; the weather example in the prompt carries "count".
  if (const json::value* u = raw.if_contains("unanswerable"); u && base::json_io::truthy(*u))
    throw ChatError("Na tuhle otázku z vašich dokladů neumím odpovědět. Nevím.");
  auto operation = text_member(raw, "operation");
  if (!operation || !one_of(OPERATIONS, *operation))
    throw ChatError("Nerozuměl jsem otázce. Zkuste ji prosím přeformulovat.");

  // An unknown agent id is ignored, which leaves the plan without an agent instead of failing.
  std::optional<std::string> agent;
  if (auto a = text_member(raw, "agent"))
    if (std::any_of(agents.begin(), agents.end(), [&](const auto& x) { return x.id == *a; }))
      agent = std::string(*a);
  std::optional<std::string> field;
  if (auto f = text_member(raw, "field"); f && catalog.contains(*f)) field = std::string(*f);

  // These operations need a number, so a text field such as "vendor" is replaced too, not just a
  // missing one. The other operations keep whatever catalog field was named.
  if (one_of(std::array<std::string_view, 4>{"sum", "avg", "max", "min"}, *operation)) {
    if (!field || !is_numeric(*catalog.find(*field))) field = numeric_fallback(catalog, agent);
  }
  // On a conflict the field wins and the agent is dropped. A field from numeric_fallback already
  // belongs to the agent, so this affects only fields the model named.
  if (field && agent && !one_of(catalog.find(*field)->agents, *agent)) agent.reset();

  Plan plan;
  plan.operation = std::string(*operation);
  plan.field = field;
  plan.agent = agent;
  if (auto order = text_member(raw, "order"); order && (*order == "asc" || *order == "desc"))
    plan.order = std::string(*order);
  plan.limit = limit_of(raw);
  plan.filters = filters_of(raw, catalog);
  if (auto df = text_member(raw, "date_field"))
    if (const auto* info = catalog.find(*df); info && info->type == "date")
      plan.date_field = info->name;
  plan.date_from = date_member(raw, "date_from");
  plan.date_to = date_member(raw, "date_to");

  // Replaces both ends, even if the model gave only one. With today 2025-03-10, "minulý měsíc"
  // yields 2025-02-01 to 2025-02-28 whatever the model proposed; its date field is kept.
  if (auto period = resolve_period(question, today)) {
    plan.date_from = period->from;
    plan.date_to = period->to;
    plan.period_label = std::move(period->label);
  }
  // Resolved periods are already in order, so this only turns round a reversed pair from the
  // model. It must come before the label is built from the two ends.
  if (plan.date_from && plan.date_to && *plan.date_from > *plan.date_to)
    std::swap(plan.date_from, plan.date_to);
  // One end is enough to need a date field. If the catalog has no suitable one, it stays unset.
  if ((plan.date_from || plan.date_to) && !plan.date_field)
    plan.date_field = default_date_field(catalog, plan.agent);

  // Unlike the numeric operations, a lookup has no fallback field.
  if (plan.operation == "lookup" && !plan.field)
    throw ChatError("Nerozuměl jsem, jakou hodnotu hledáte. Zkuste to upřesnit.");

  // Reached with dates from the model only, since a resolved period brings its own label. An open
  // end is shown as "…".
  if (!plan.period_label && (plan.date_from || plan.date_to)) {
    auto side = [](const std::optional<std::chrono::year_month_day>& d) {
      return d ? fmt_date(*d) : std::string("…");
    };
    plan.period_label = side(plan.date_from) + " – " + side(plan.date_to);
  }
  return plan;
}

}  // namespace desktop_agent::chat
