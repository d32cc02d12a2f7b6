/*
 * Reads agent definitions from JSON, describes their fields to a model and turns the model's raw
 * answer into typed values. Loading goes from ensure_default_agents through load_agents to
 * from_json, which collects the problems of single members in one shared list and checks links
 * between members after that list has proved empty. From a loaded definition, json_schema and
 * build_system_prompt state what the model should return, and coerce_result converts the answer
 * field by field with _to_number and _to_date. A value that cannot be converted becomes null
 * instead of an error, whereas a broken definition throws.
 */
#include "desktop_agent/agent_schemas.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>

#include "base/crypto.hpp"
#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/thread_checks.hpp"
#include "base/time.hpp"
#include "desktop_agent/config_paths.hpp"
#include "platform/files.hpp"

namespace desktop_agent {

namespace json = boost::json;

namespace {

// These lists serve both the check and the error text, which quotes them in this order.
constexpr std::string_view FIELD_TYPES[] = {"string", "number", "integer", "date", "boolean"};
constexpr std::string_view OPERATORS[] = {
    "gt", "gte", "lt", "lte", "eq", "contains", "empty", "days_until_lt", "days_since_gt"};
constexpr std::string_view LEVELS[] = {"info", "warning", "high"};

bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One lower-case letter and up to 40 more characters. The empty test has to come first because
// s[0] is read after it.
bool valid_field_name(std::string_view s) {
  if (s.empty() || s.size() > 41 || !is_lower_ascii(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return is_lower_ascii(c) || is_digit(c) || c == '_'; });
}

// Looser than a field name: "2024-tax" is a valid id, but as a field name it fails on both the
// leading digit and the hyphen.
bool valid_agent_id(std::string_view s) {
  if (s.empty() || s.size() > 41 || !(is_lower_ascii(s[0]) || is_digit(s[0]))) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return is_lower_ascii(c) || is_digit(c) || c == '_' || c == '-';
  });
}

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

template <std::size_t N>
std::string joined(const std::string_view (&set)[N]) {
  std::string out;
  for (auto s : set) out += (out.empty() ? "" : ", ") + std::string(s);
  return out;
}

// Collects the member-level problems of one record, each prefixed by where it is.
class Checker {
 public:
  // Keeps a reference to the object, which must outlive the checker.
  explicit Checker(const json::object& o, std::string prefix = "")
      : o_(o), prefix_(std::move(prefix)) {}

  std::vector<std::string>& problems() { return *problems_; }
  // Sends problems to the caller's list, so that nested records report together with their parent.
  // Call it before the first check, since problems found earlier stay in the checker's own list;
  // the sink must outlive the checker.
  void share(std::vector<std::string>& sink) { problems_ = &sink; }

  void fail(std::string_view member, std::string_view message) {
    problems_->push_back(fmt::format("{}{}: {}", prefix_, member, message));
  }

  // A member that is present with the value null counts as found, so a required text given as null
  // fails on its type and not as missing.
  const json::value* get(std::string_view member, bool required) {
    auto* v = o_.if_contains(member);
    if (!v && required) fail(member, "chybí povinná hodnota.");
    return v;
  }

  // On absence or a wrong type `out` is left alone, so the default of the target member survives.
  void text(std::string_view member, std::string& out, bool required) {
    if (auto* v = get(member, required)) {
      if (v->is_string())
        out = std::string(v->get_string());
      else
        fail(member, "musí být text.");
    }
  }

  // An explicit null clears the value, while an absent member leaves it as it was.
  void text_or_null(std::string_view member, std::optional<std::string>& out) {
    if (auto* v = get(member, false)) {
      if (v->is_string())
        out = std::string(v->get_string());
      else if (v->is_null())
        out.reset();
      else
        fail(member, "musí být text nebo null.");
    }
  }

  void boolean(std::string_view member, bool& out) {
    if (auto* v = get(member, false)) {
      if (v->is_bool())
        out = v->get_bool();
      else
        fail(member, "musí být true nebo false.");
    }
  }

  template <std::size_t N>
  void choice(std::string_view member, std::string& out, bool required,
              const std::string_view (&set)[N], std::string_view what) {
    std::string value = out;
    // text() reports a missing or mistyped member itself; a grown list tells that it did, so the
    // same member is not reported a second time as an unknown value.
    std::size_t before = problems_->size();
    text(member, value, required);
    // An absent optional member keeps its default, which is not checked against the set.
    if (problems_->size() != before || !o_.contains(member)) return;
    if (one_of(value, set))
      out = value;
    else
      fail(member, fmt::format("neznámá hodnota '{}' ({}: {}).", value, what, joined(set)));
  }

  // Absent and mistyped both give null, so callers just skip the list; the second case has been
  // reported by then.
  const json::array* array(std::string_view member) {
    auto* v = get(member, false);
    if (!v) return nullptr;
    if (!v->is_array()) {
      fail(member, "musí být seznam.");
      return nullptr;
    }
    return &v->get_array();
  }

  const std::string& prefix() const { return prefix_; }

 private:
  const json::object& o_;
  std::string prefix_;
  std::vector<std::string> own_;
  // Points into this same object until share() redirects it, so a Checker is used in place and not
  // copied.
  std::vector<std::string>* problems_ = &own_;
};

// Returns the field even when it has problems, filled as far as it was readable; from_json throws
// before such a field is used. `where` gives messages like "extraction_schema[2].name: chybí
// povinná hodnota."
ExtractionField field_from(const json::value& v, const std::string& where,
                           std::vector<std::string>& problems) {
  ExtractionField f;
  if (!v.is_object()) {
    problems.push_back(where + ": musí být objekt.");
    return f;
  }
  Checker c(v.get_object(), where + ".");
  c.share(problems);
  std::size_t before = problems.size();
  c.text("name", f.name, true);
  // The form is checked only if the text was read, otherwise a name of the wrong type would be
  // reported twice.
  if (problems.size() == before && v.get_object().contains("name") && !valid_field_name(f.name))
    c.fail("name", "Název pole: malá písmena, číslice a podtržítko, začíná písmenem.");
  c.choice("type", f.type, false, FIELD_TYPES, "typ pole");
  c.text("description", f.description, false);
  c.boolean("required", f.required);
  return f;
}

AlertRule rule_from(const json::value& v, const std::string& where,
                    std::vector<std::string>& problems) {
  AlertRule r;
  if (!v.is_object()) {
    problems.push_back(where + ": musí být objekt.");
    return r;
  }
  Checker c(v.get_object(), where + ".");
  c.share(problems);
  c.text("field", r.field, true);
  c.choice("op", r.op, true, OPERATORS, "operátor");
  // The value may have any JSON type here; it is not compared with the operator or with the type
  // of the field.
  if (auto* value = v.get_object().if_contains("value")) r.value = *value;
  c.choice("level", r.level, false, LEVELS, "úroveň");
  c.text("message", r.message, false);
  return r;
}

}  // namespace

// Checks in two stages: single members first, with their problems gathered into one error, then
// duplicate names and rule references, where the first problem found throws.
AgentDefinition AgentDefinition::from_json(const json::value& v) {
  if (!v.is_object()) throw base::ValidationError("Agent musí být JSON objekt.");
  const auto& o = v.get_object();
  AgentDefinition a;
  std::vector<std::string> problems;
  Checker c(o);
  c.share(problems);

  std::size_t before = problems.size();
  c.text("id", a.id, true);
  if (problems.size() == before && o.contains("id") && !valid_agent_id(a.id))
    c.fail("id", "id: malá písmena, číslice, pomlčka nebo podtržítko.");
  c.text("name", a.name, true);
  c.text("icon", a.icon, false);
  if (auto* list = c.array("category_names")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      // A bad entry is reported with its index and the loop goes on, so one pass finds them all.
      if ((*list)[i].is_string())
        a.category_names.emplace_back((*list)[i].get_string());
      else
        c.fail(fmt::format("category_names[{}]", i), "musí být text.");
    }
  }
  c.text_or_null("target_email", a.target_email);
  c.text("email_subject_template", a.email_subject_template, false);
  c.text("target_local_folder", a.target_local_folder, true);
  c.text("system_prompt", a.system_prompt, true);
  if (auto* list = c.array("extraction_schema"))
    for (std::size_t i = 0; i < list->size(); ++i)
      a.extraction_schema.push_back(
          field_from((*list)[i], fmt::format("extraction_schema[{}]", i), problems));
  if (auto* list = c.array("alert_rules"))
    for (std::size_t i = 0; i < list->size(); ++i)
      a.alert_rules.push_back(rule_from((*list)[i], fmt::format("alert_rules[{}]", i), problems));
  c.boolean("is_public", a.is_public);
  c.text_or_null("share_token", a.share_token);

  // Builds one line such as "Neplatný agent 'faktury': ..." from the messages; the error also
  // carries them as a separate list.
  auto describe = [&](const std::vector<std::string>& messages) {
    std::string who = a.id.empty() ? std::string("bez id") : "'" + a.id + "'";
    std::string text = fmt::format("Neplatný agent {}:", who);
    for (const auto& m : messages) text += " " + m;
    return text;
  };
  // The checks below rely on names and rules that were read correctly, so they must not run after
  // a problem.
  if (!problems.empty()) throw base::ValidationError(describe(problems), problems);

  // The views point into a.extraction_schema, which must not change while this set is in use.
  std::set<std::string_view> names;
  for (const auto& f : a.extraction_schema) {
    if (!names.insert(f.name).second) {
      std::vector<std::string> m{"Pole v extraction_schema se opakují."};
      throw base::ValidationError(describe(m), m);
    }
  }
  for (const auto& r : a.alert_rules) {
    // A rule must name a field of this agent's schema. Because the set is complete by now, the
    // order of members in the JSON does not matter.
    if (!names.count(r.field)) {
      std::vector<std::string> m{fmt::format("Pravidlo odkazuje na neznámé pole '{}'.", r.field)};
      throw base::ValidationError(describe(m), m);
    }
  }
  // A public agent needs a token, so a missing, null or empty one is replaced by a random one. It
  // exists only in the returned definition until a caller stores it; a token that is already there
  // is kept.
  if (a.is_public && (!a.share_token || a.share_token->empty()))
    a.share_token = base::crypto::random_token(16);
  return a;
}

// Writes the member names that from_json reads, with null for an absent optional, which
// text_or_null accepts again.
json::object AgentDefinition::to_json() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["icon"] = icon;
  json::array cats;
  for (const auto& c : category_names) cats.emplace_back(c);
  o["category_names"] = std::move(cats);
  o["target_email"] = target_email ? json::value(*target_email) : json::value(nullptr);
  o["email_subject_template"] = email_subject_template;
  o["target_local_folder"] = target_local_folder;
  o["system_prompt"] = system_prompt;
  json::array fields;
  for (const auto& f : extraction_schema)
    fields.emplace_back(json::object{{"name", f.name},
                                     {"type", f.type},
                                     {"description", f.description},
                                     {"required", f.required}});
  o["extraction_schema"] = std::move(fields);
  json::array rules;
  for (const auto& r : alert_rules)
    rules.emplace_back(json::object{{"field", r.field},
                                    {"op", r.op},
                                    {"value", r.value},
                                    {"level", r.level},
                                    {"message", r.message}});
  o["alert_rules"] = std::move(rules);
  o["is_public"] = is_public;
  o["share_token"] = share_token ? json::value(*share_token) : json::value(nullptr);
  return o;
}

// The pointer refers into extraction_schema and becomes invalid when that vector changes.
const ExtractionField* AgentDefinition::field(std::string_view field_name) const {
  for (const auto& f : extraction_schema)
    if (f.name == field_name) return &f;
  return nullptr;
}

// Each field is both nullable and listed as required: the model has to write every key and can
// answer null for what it cannot read. The field's own `required` flag does not appear here, only
// in the prompt.
json::object AgentDefinition::json_schema() const {
  json::object properties;
  json::array required;
  for (const auto& f : extraction_schema) {
    // JSON Schema has no date type, so a date is asked for as a string and its format goes into
    // the description. A date field thus gets the type ["string", "null"].
    std::string_view type = f.type == "date" ? "string" : std::string_view(f.type);
    std::string description = f.description;
    if (f.type == "date") description += " (formát RRRR-MM-DD)";
    properties[f.name] = json::object{{"type", json::array{json::string(type), "null"}},
                                      {"description", base::text::trim(description)}};
    required.emplace_back(f.name);
  }
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

// The rules in the text match the rest of the chain: null is allowed by json_schema, and the date
// and number forms are ones that _to_date and _to_number read.
std::string AgentDefinition::build_system_prompt() const {
  std::string out = base::text::trim(system_prompt);
  out +=
      "\n\n"
      "Pravidla odpovědi:\n"
      "- Odpověz výhradně jedním JSON objektem podle zadaného schématu.\n"
      "- Používej jen to, co je na obrázku vidět. Co nelze přečíst, vrať null. Nic si "
      "nedomýšlej.\n"
      "- Data piš ve formátu RRRR-MM-DD, čísla bez měny a bez mezer (např. 1250.50).\n"
      "Pole k vyplnění:\n";
  for (std::size_t i = 0; i < extraction_schema.size(); ++i) {
    const auto& f = extraction_schema[i];
    if (i > 0) out += "\n";
    // For a required number this gives a line like "- total (number, povinné): Celkem".
    out += fmt::format("- {} ({}{}): {}", f.name, f.type, f.required ? ", povinné" : "",
                       f.description);
  }
  return out;
}

std::filesystem::path ensure_default_agents() {
  auto path = agents_path();
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing still counts as
  // present and is not replaced by the defaults.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
  // Requests on the worker pool may get here at once: one creates the file, the others find it.
  static std::mutex creating;
  std::lock_guard lock(creating);
  // Asked again under the lock: another thread may have created the file, and the user's copy must
  // not be overwritten.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path;
  auto data = platform::read_file(resource_dir() / "desktop_agent" / "default_agents.json");
  std::filesystem::create_directories(agent_home());
  platform::replace_file(path, data);
  return path;
}

std::vector<AgentDefinition> load_agents() {
  base::assert_may_block("the agents load");
  auto path = ensure_default_agents();
  auto root = base::json_io::parse_object(platform::read_file(path));
  std::vector<AgentDefinition> agents;
  // A file without "agents" is a valid empty list, but a value of another type is an error.
  auto* list = root.if_contains("agents");
  if (!list) return agents;
  if (!list->is_array()) throw base::ValidationError("agents.json: \"agents\" musí být seznam.");
  // One invalid agent makes the whole load throw; no partial list is returned.
  for (const auto& item : list->get_array()) agents.push_back(AgentDefinition::from_json(item));
  return agents;
}

// ---- conversions ----

std::optional<double> _to_number(const json::value& v) {
  // A boolean is not a number here: true gives no value instead of 1.
  if (v.is_bool()) return std::nullopt;
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  if (!v.is_string()) return std::nullopt;
  // Drops currency, spaces and other text: "1 250,50 Kč" becomes "1250.50". With a point for
  // thousands, "1.250,50" becomes "1.250.50" and is refused below for its two points.
  std::string kept;
  for (char c : v.get_string()) {
    if (c == ',') c = '.';
    if (is_digit(c) || c == '.' || c == '-') kept += c;
  }
  // An optional leading "-", then digits with at most one "." and at least one digit.
  std::string_view body(kept);
  // The sign is removed for the check alone; from_chars below parses `kept` with the sign. A minus
  // elsewhere, as in "5-3", fails the digit test.
  if (!body.empty() && body.front() == '-') body.remove_prefix(1);
  if (body.empty() || std::count(body.begin(), body.end(), '.') > 1 ||
      !std::all_of(body.begin(), body.end(), [](char c) { return is_digit(c) || c == '.'; }) ||
      body == ".")
    return std::nullopt;
  double out = 0;
  auto [end, ec] = std::from_chars(kept.data(), kept.data() + kept.size(), out);
  // Refuses a number too large for a double as well as a parse that stops before the end.
  if (ec != std::errc{} || end != kept.data() + kept.size() || !std::isfinite(out))
    return std::nullopt;
  return out;
}

namespace {

// Reads 1..max_len ASCII digits at `pos`; -1 when there are none or too many.
int read_digits(std::string_view s, std::size_t& pos, std::size_t min_len, std::size_t max_len) {
  // The loop may read one digit more than max_len, which is how a run that is too long shows:
  // "123" with a limit of 2 is refused instead of being read as 12.
  std::size_t start = pos;
  while (pos < s.size() && is_digit(s[pos]) && pos - start < max_len + 1) ++pos;
  std::size_t len = pos - start;
  if (len < min_len || len > max_len) return -1;
  int v = 0;
  for (std::size_t i = start; i < pos; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// Moves `pos` only on a match.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// One or more white-space characters.
bool spaces(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size()) {
    std::size_t next = pos;
    // next_code_point moves the copy `next`; `pos` follows only past white space, so it ends on
    // the first other character.
    if (!base::text::is_space(base::text::next_code_point(s, next))) break;
    pos = next;
  }
  return pos > start;
}

// ok() refuses days that do not exist, such as 2024-02-30, and month or day zero. The failure
// value -1 is refused before the casts to unsigned.
std::optional<std::chrono::year_month_day> make_date(int y, int m, int d) {
  if (y < 1 || m < 0 || d < 0) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(m)),
                                  std::chrono::day(unsigned(d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Takes "2024-05-01" and "2024-5-1". The whole text must be used up, so "2024-05-01T10:00" does
// not match.
std::optional<std::chrono::year_month_day> ymd_form(std::string_view s) {
  std::size_t p = 0;
  int y = read_digits(s, p, 4, 4);
  if (y < 0 || !expect(s, p, '-')) return std::nullopt;
  int m = read_digits(s, p, 1, 2);
  if (m < 0 || !expect(s, p, '-')) return std::nullopt;
  int d = read_digits(s, p, 1, 2);
  if (d < 0 || p != s.size()) return std::nullopt;
  return make_date(y, m, d);
}

// With `spaced`, white space is demanded after both points: "1. 5. 2024" matches that form and
// "1.5.2024" the other, while the mixed "1. 5.2024" matches neither.
std::optional<std::chrono::year_month_day> dmy_form(std::string_view s, bool spaced) {
  std::size_t p = 0;
  int d = read_digits(s, p, 1, 2);
  if (d < 0 || !expect(s, p, '.') || (spaced && !spaces(s, p))) return std::nullopt;
  int m = read_digits(s, p, 1, 2);
  if (m < 0 || !expect(s, p, '.') || (spaced && !spaces(s, p))) return std::nullopt;
  int y = read_digits(s, p, 4, 4);
  if (y < 0 || p != s.size()) return std::nullopt;
  return make_date(y, m, d);
}

}  // namespace

std::optional<std::chrono::year_month_day> _to_date(const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  std::string s = base::text::trim(v.get_string());
  // At most one form can match a given text, so the order of the attempts does not affect the
  // result.
  if (auto d = ymd_form(s)) return d;
  if (auto d = dmy_form(s, false)) return d;
  return dmy_form(s, true);
}

// The result has exactly the fields of the schema: keys the model added are dropped, and a missing
// field is null, the same as one that could not be converted.
json::object coerce_result(const AgentDefinition& agent, const json::object& raw) {
  json::object out;
  for (const auto& f : agent.extraction_schema) {
    const json::value* found = raw.if_contains(f.name);
    json::value v = found ? *found : json::value(nullptr);
    // Handled before the types, so an empty string in a boolean field gives null and not false.
    if (v.is_null() || (v.is_string() && v.get_string().empty())) {
      out[f.name] = nullptr;
      continue;
    }
    json::value typed = nullptr;
    if (f.type == "number") {
      if (auto n = _to_number(v)) typed = *n;
    } else if (f.type == "integer") {
      // The bound keeps the value inside the range of int64, since converting a larger double is
      // undefined. trunc cuts toward zero: 12.9 gives 12 and -12.9 gives -12.
      if (auto n = _to_number(v); n && std::abs(*n) < 9.2e18)
        typed = static_cast<std::int64_t>(std::trunc(*n));
    } else if (f.type == "date") {
      if (auto d = _to_date(v)) typed = base::date_text(*d);
    } else if (f.type == "boolean") {
      if (v.is_bool()) {
        typed = v;
      } else {
        std::string t = base::text::lower(base::text::trim(base::json_io::text_form(v)));
        // Any other text, "ne" as well as an unclear answer, becomes false.
        typed = t == "true" || t == "ano" || t == "1";
      }
    } else {
      typed = base::text::trim(base::json_io::text_form(v));
    }
    out[f.name] = std::move(typed);
  }
  return out;
}

std::filesystem::path agent_folder(const AppConfig& cfg, const AgentDefinition* agent) {
  if (!agent) return cfg.base_path() / FALLBACK_AGENT_FOLDER;
  // Returned as it is, because appending an empty path would add a trailing separator.
  if (agent->target_local_folder.empty()) return cfg.base_path();
  std::filesystem::path p = base::path_from_utf8(agent->target_local_folder);
  if (p.is_absolute()) return p;
  return cfg.base_path() / p;
}

}  // namespace desktop_agent
