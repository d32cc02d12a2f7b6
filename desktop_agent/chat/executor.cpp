/*
 * Runs the plan of a question over the document records and builds the JSON answer: Czech text,
 * source records, warnings, a verify flag and a count. execute first calls select_records, which
 * narrows the records by agent, filters and period and then drops copies; the plan's operation
 * works on what remains, and the closing warnings come mostly from the sources that operation
 * used. Records travel as pointers, so they must stay in place until the answer is built.
 * describe_plan stands apart: it words the same plan as a sentence without reading a record.
 */
#include "desktop_agent/chat/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "base/json_io.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"

namespace desktop_agent::chat {

namespace json = boost::json;

namespace {

// value_of returns a reference, so a missing field needs a null that outlives the call.
const json::value NULL_VALUE;

// The record's value of a field; null when the field is missing.
const json::value& value_of(const DocRecord& record, std::string_view field) {
  const json::value* v = record.data->if_contains(field);
  return v ? *v : NULL_VALUE;
}

// One filter with its own side read once, for testing many records.
class FilterTest {
 public:
  // Text operators normalise the wanted value once, here. For the others the field's catalog type
  // decides how the bound is read; an unknown field, another type or an unreadable bound leaves
  // nothing to compare with, and the test then rejects every record.
  FilterTest(const Filter& filter, const FieldCatalog& catalog)
      : field_(filter.field), op_(filter.op) {
    if (op_ == "eq" || op_ == "contains") {
      text_ = norm(std::string_view(filter.value));
      return;
    }
    const FieldInfo* info = catalog.find(filter.field);
    json::value own(filter.value);
    if (!info) return;
    if (info->type == "number" || info->type == "integer") {
      kind_ = Kind::number;
      if (auto n = _to_number(own)) bound_ = *n;
    } else if (info->type == "date") {
      kind_ = Kind::date;
      if (auto d = _to_date(own)) bound_ = *d;
    }
  }

  bool operator()(const DocRecord& record) const {
    const json::value& v = value_of(record, field_);
    // A record without the value fails whatever the operator, so "contains" with an empty text
    // still skips it.
    if (v.is_null()) return false;
    if (op_ == "eq") return norm(v) == text_;
    if (op_ == "contains") return norm(v).find(text_) != std::string::npos;
    if (kind_ == Kind::number) {
      auto n = _to_number(v);
      auto* bound = std::get_if<double>(&bound_);
      return n && bound && compare(*n, *bound);
    }
    if (kind_ == Kind::date) {
      auto d = _to_date(v);
      auto* bound = std::get_if<std::chrono::year_month_day>(&bound_);
      return d && bound && compare(*d, *bound);
    }
    return false;
  }

 private:
  enum class Kind { none, number, date };

  template <class T>
  bool compare(const T& mine, const T& bound) const {
    // Any operator other than "gte" is taken as "lte". Both bounds are inclusive, written with <
    // alone: for "gte" and a bound of 100, a value of 100 passes because 100 < 100 is false.
    return op_ == "gte" ? !(mine < bound) : !(bound < mine);
  }

  std::string field_;
  std::string op_;
  std::string text_;
  Kind kind_ = Kind::none;
  std::variant<std::monostate, double, std::chrono::year_month_day> bound_;
};

// Compensated (Neumaier) summation; the correction is dropped once it is no longer finite.
double neumaier_sum(const std::vector<double>& values) {
  // c collects the low-order part lost in each addition, taken from whichever operand is smaller
  // in magnitude. For 1e16, 1, -1e16 the plain sum is 0, since the 1 vanishes in 1e16; c keeps
  // that 1 and the result is 1.
  double sum = 0.0, c = 0.0;
  for (double x : values) {
    double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x))
      c += (sum - t) + x;
    else
      c += (x - t) + sum;
    sum = t;
  }
  // If the sum overflows to infinity, c becomes infinite or NaN; adding it could turn the infinity
  // into NaN, so sum is returned alone.
  return c != 0.0 && std::isfinite(c) ? sum + c : sum;
}

// ---- ordering of listings ----

// A key that reads: a date, a number, or the stored value itself (text or boolean fields).
using Key = std::variant<std::chrono::year_month_day, double, const json::value*>;

// Stored values compare within their kind: texts by code points, false before true, numbers
// by value. Kind 0 compares with nothing.
int raw_kind(const json::value& v) {
  if (v.is_string()) return 1;
  if (v.is_bool()) return 2;
  if (v.is_number()) return 3;
  return 0;
}

bool key_less(const Key& a, const Key& b) {
  // Keys of different kinds count as equal, which would not be a valid ordering across a mixed
  // list; comparable therefore runs before the sort.
  if (a.index() != b.index()) return false;
  if (auto* d = std::get_if<std::chrono::year_month_day>(&a))
    return *d < std::get<std::chrono::year_month_day>(b);
  if (auto* n = std::get_if<double>(&a)) return *n < std::get<double>(b);
  const json::value& x = *std::get<const json::value*>(a);
  const json::value& y = *std::get<const json::value*>(b);
  switch (raw_kind(x)) {
    case 1:
      return std::string_view(x.get_string()) < std::string_view(y.get_string());
    case 2:
      return !x.get_bool() && y.get_bool();
    case 3:
      return x.to_number<double>() < y.to_number<double>();
    default:
      return false;
  }
}

// All keys of one kind, so that any two of them can be compared.
bool comparable(const std::vector<std::pair<const DocRecord*, Key>>& keyed) {
  if (keyed.size() < 2) return true;
  auto kind_of = [](const Key& k) {
    // Stored values get numbers from 10 up so that they cannot collide with the variant index of a
    // date (0) or a number (1). 10 itself means a value without an order, such as an array or
    // object.
    if (auto* raw = std::get_if<const json::value*>(&k)) return 10 + raw_kind(**raw);
    return int(k.index());
  };
  int first = kind_of(keyed.front().second);
  if (first == 10) return false;
  return std::all_of(keyed.begin(), keyed.end(),
                     [&](const auto& k) { return kind_of(k.second) == first; });
}

// Readable keys in the plan's order; keys that do not read before them (descending) or after
// them (ascending); records without a value last. Keys that cannot be compared leave the
// selection order as it is.
std::vector<const DocRecord*> ordered(const std::vector<const DocRecord*>& selected,
                                      const std::string& key_field, const FieldInfo* key_info,
                                      bool descending) {
  std::string type = key_info ? key_info->type : "";
  std::vector<std::pair<const DocRecord*, Key>> keyed;
  std::vector<const DocRecord*> unreadable, empty;
  for (const DocRecord* r : selected) {
    const json::value& v = value_of(*r, key_field);
    if (v.is_null()) {
      empty.push_back(r);
    } else if (type == "date") {
      if (auto d = _to_date(v))
        keyed.emplace_back(r, *d);
      else
        unreadable.push_back(r);
    } else if (type == "number" || type == "integer") {
      if (auto n = _to_number(v))
        keyed.emplace_back(r, *n);
      else
        unreadable.push_back(r);
    } else {
      keyed.emplace_back(r, &v);
    }
  }
  // One odd key, such as a number among texts, is enough to give up sorting; the empty and
  // unreadable groups are then not moved either.
  if (!comparable(keyed)) return selected;
  // Descending swaps the arguments instead of reversing the result, so with a stable sort records
  // of equal key keep their selection order in both directions.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return descending ? key_less(b.second, a.second) : key_less(a.second, b.second);
  });
  std::vector<const DocRecord*> out;
  out.reserve(selected.size());
  if (descending) out.insert(out.end(), unreadable.begin(), unreadable.end());
  for (const auto& [r, key] : keyed) out.push_back(r);
  if (!descending) out.insert(out.end(), unreadable.begin(), unreadable.end());
  out.insert(out.end(), empty.begin(), empty.end());
  return out;
}

// The date and the amount are the first matching fields in the agent's schema order. A missing
// date is still printed, through _fmt_value, while a missing amount is left out. A record whose
// agent is unknown shows its title alone.
std::string list_line(const DocRecord& r, const FieldCatalog& catalog, const AgentsById& agents) {
  std::vector<std::string> parts{title_of(r, agents)};
  auto agent = agents.find(r.agent_id);
  if (agent != agents.end()) {
    const auto& schema = agent->second.extraction_schema;
    auto date = std::find_if(schema.begin(), schema.end(),
                             [](const ExtractionField& f) { return f.type == "date"; });
    if (date != schema.end())
      parts.push_back(_fmt_value(value_of(r, date->name), catalog.find(date->name)));
    auto money = std::find_if(schema.begin(), schema.end(), [](const ExtractionField& f) {
      return f.type == "number" && is_money(f.name);
    });
    if (money != schema.end()) {
      const json::value& v = value_of(r, money->name);
      if (!v.is_null()) parts.push_back(_fmt_value(v, catalog.find(money->name)));
    }
  }
  return fmt::format("• {}", fmt::join(parts, " · "));
}

std::string label_of(const std::string& field, const FieldCatalog& catalog) {
  const FieldInfo* info = catalog.find(field);
  return info ? info->label() : field;
}

bool sensitive_field(const std::optional<std::string>& field) {
  if (!field) return false;
  std::string name = base::text::lower(*field);
  return std::any_of(SENSITIVE_FIELD_HINTS.begin(), SENSITIVE_FIELD_HINTS.end(),
                     [&](std::string_view hint) { return name.find(hint) != std::string::npos; });
}

// An answer over ten years of receipts rests on a hundred thousand of them: their source
// records are made in a few parts at once and moved into one list in order.
json::array sources_of(const std::vector<const DocRecord*>& records) {
  const std::size_t count = base::parts_for(records.size());
  json::array out;
  out.reserve(records.size());
  if (count == 1) {
    for (const DocRecord* r : records) out.emplace_back(r->source());
    return out;
  }
  // Each part appends only to its own array, so the workers share no list and need no lock;
  // joining the parts by index afterwards restores the order of `records`.
  std::vector<json::array> parts(count);
  base::split_in_parts(records.size(), parts.size(),
                       [&](std::size_t part, std::size_t begin, std::size_t end) {
                         parts[part].reserve(end - begin);
                         for (std::size_t i = begin; i < end; ++i)
                           parts[part].emplace_back(records[i]->source());
                       });
  for (auto& part : parts)
    for (auto& source : part) out.push_back(std::move(source));
  return out;
}

// How many selected documents were left out as byte copies, in Czech with its plural.
std::string copies_warning(int n) {
  if (n == 1) return "1 doklad je kopie jiného dokladu, započítal jsem ho jednou.";
  if (n >= 2 && n <= 4)
    return fmt::format("{} doklady jsou kopie jiného dokladu, započítal jsem je jednou.", n);
  return fmt::format("{} dokladů je kopie jiného dokladu, započítal jsem je jednou.", n);
}

json::object result(std::string answer, const std::vector<const DocRecord*>& sources,
                    json::array warnings, bool verify, std::size_t count) {
  json::object out;
  out["answer"] = std::move(answer);
  out["sources"] = sources_of(sources);
  out["warnings"] = std::move(warnings);
  out["verify"] = verify;
  out["count"] = static_cast<std::int64_t>(count);
  return out;
}

}  // namespace

std::optional<std::chrono::year_month_day> _record_date(const DocRecord& record, const Plan& plan,
                                                        const FieldCatalog&) {
  // A plan without a date field yields no date, so with a period set select_records counts every
  // otherwise matching record as missing its date.
  if (!plan.date_field) return std::nullopt;
  return _to_date(value_of(record, *plan.date_field));
}

bool _matches_filter(const DocRecord& record, const Filter& filter, const FieldCatalog& catalog) {
  return FilterTest(filter, catalog)(record);
}

Selection select_records(const std::vector<DocRecord>& records, const Plan& plan,
                         const FieldCatalog& catalog) {
  return select_records(Records(records), plan, catalog);
}

Selection select_records(const Records& records, const Plan& plan, const FieldCatalog& catalog) {
  std::vector<FilterTest> tests;
  for (const auto& f : plan.filters) tests.emplace_back(f, catalog);
  const bool period = plan.date_from || plan.date_to;
  Selection out;
  // The same receipt photographed once but stored twice is one receipt.
  std::unordered_set<std::string_view> hashes;
  // The order of the checks gives the counters their meaning: missing_date counts only records
  // that passed the agent and the filters, and copies only those that also fell in the period. Of
  // several copies, the first match in record order is the one kept.
  for (const auto& part : records.parts())
    for (const DocRecord& r : *part) {
      if (plan.agent && r.agent_id != *plan.agent) continue;
      if (!std::all_of(tests.begin(), tests.end(), [&](const FilterTest& t) { return t(r); }))
        continue;
      if (period) {
        auto d = _record_date(r, plan, catalog);
        if (!d) {
          ++out.missing_date;
          continue;
        }
        // Both ends belong to the period: 1 March to 31 March includes a record dated 31 March. An
        // open end is not checked.
        if ((plan.date_from && *d < *plan.date_from) || (plan.date_to && *d > *plan.date_to))
          continue;
      }
      // Records without a hash are never taken as copies. The set holds views into the records'
      // own strings, which must stay in place during the loop.
      if (!r.sha256.empty() && !hashes.insert(r.sha256).second) {
        ++out.copies;
        continue;
      }
      out.records.push_back(&r);
    }
  return out;
}

json::object execute(const Plan& plan, const std::vector<DocRecord>& records,
                     const FieldCatalog& catalog, const std::vector<AgentDefinition>& agents) {
  return execute(plan, Records(records), catalog, agents);
}

json::object execute(const Plan& plan, const Records& records, const FieldCatalog& catalog,
                     const std::vector<AgentDefinition>& agents) {
  const Selection selection = select_records(records, plan, catalog);
  const auto& selected = selection.records;
  // n counts documents after copies are dropped, and it is the count returned even when a listing
  // shows fewer.
  const std::size_t n = selected.size();
  const FieldInfo* info = plan.field ? catalog.find(*plan.field) : nullptr;
  const bool money = info && is_money(info->name);
  const std::string label = info ? info->label() : "";
  const AgentsById by_id = agents_by_id(agents);

  json::array warnings;
  if (selection.missing_date != 0)
    warnings.emplace_back(fmt::format("U {} dokladů chybí datum, nezapočítal jsem je do období.",
                                      selection.missing_date));
  // Returned early, so the operations below may rely on at least one record; the warning about
  // missing dates still goes out, as it may explain the empty result.
  if (selected.empty())
    return result("Nenašel jsem žádný doklad, který by odpovídal. Nevím.", {}, std::move(warnings),
                  false, 0);

  std::string answer;
  std::vector<const DocRecord*> sources;
  const std::string& op = plan.operation;
  if (op == "count") {
    answer = fmt::format("Počet dokladů: {}.", n);
    sources = selected;
  } else if (op == "sum" || op == "avg" || op == "max" || op == "min") {
    std::vector<const DocRecord*> valued;
    std::vector<double> values;
    for (const DocRecord* r : selected) {
      if (!plan.field) break;
      // A field that is null or does not read as a number leaves the record out; valued and values
      // grow together, so index i means the same record in both.
      if (auto v = _to_number(value_of(*r, *plan.field))) {
        valued.push_back(r);
        values.push_back(*v);
      }
    }
    if (valued.empty()) {
      if (selection.copies != 0) warnings.emplace_back(copies_warning(selection.copies));
      return result(
          fmt::format("U nalezených dokladů ({}) není pole „{}“ vyplněné. Nevím.", n, label),
          selected, std::move(warnings), true, n);
    }
    // The average divides by k, the records that had a number, not by n: amounts 100 and 200 among
    // three documents give 150 from 2, with a warning that 1 lacks the field.
    const std::size_t k = valued.size();
    if (op == "sum" || op == "avg") {
      double total = neumaier_sum(values);
      answer = op == "sum" ? fmt::format("Součet pole „{}“: {} z {} dokladů.", label,
                                         fmt_number(total, money), k)
                           : fmt::format("Průměr pole „{}“: {} z {} dokladů.", label,
                                         fmt_number(total / double(k), money), k);
      sources = valued;
    } else {
      // Strict comparison keeps the first of equal values, in selection order, so one document is
      // named and is the only source.
      std::size_t best = 0;
      for (std::size_t i = 1; i < k; ++i)
        if (op == "max" ? values[i] > values[best] : values[i] < values[best]) best = i;
      answer = fmt::format("{} hodnota pole „{}“: {} ({}).", op == "max" ? "Největší" : "Nejmenší",
                           label, fmt_number(values[best], money), title_of(*valued[best], by_id));
      sources = {valued[best]};
    }
    if (k < n)
      warnings.emplace_back(
          fmt::format("U {} dokladů chybí „{}“, nezapočítal jsem je.", n - k, label));
  } else {
    const bool lookup = op == "lookup";
    const std::string key_field =
        lookup ? plan.field.value_or("") : plan.date_field.value_or("date");
    auto order = ordered(selected, key_field, catalog.find(key_field), plan.order == "desc");
    // A negative limit becomes 0 before the conversion to an unsigned size, where it would
    // otherwise turn into a huge number. With 25 matches and a limit of 10, 10 lines and sources
    // are given while the text and the count say 25.
    std::size_t shown = std::min<std::size_t>(order.size(), std::size_t(std::max(plan.limit, 0)));
    order.resize(shown);
    answer = fmt::format("Nalezeno dokladů: {}.", n);
    if (n > shown) answer += fmt::format(" Ukazuji prvních {}.", shown);
    for (const DocRecord* r : order) {
      answer += '\n';
      if (lookup)
        answer += fmt::format("• {}: {} {}", title_of(*r, by_id), label,
                              _fmt_value(value_of(*r, key_field), info));
      else
        answer += list_line(*r, catalog, by_id);
    }
    sources = std::move(order);
  }

  // The review and first-page warnings look at the sources, not the whole selection: a flagged
  // document beyond the limit or without the summed value raises none.
  auto review = std::count_if(sources.begin(), sources.end(),
                              [](const DocRecord* r) { return r->needs_review; });
  if (review > 0)
    warnings.emplace_back(fmt::format(
        "{} z použitých dokladů je označeno k ověření (u některých polí chybí údaj).", review));
  auto first_page = std::count_if(sources.begin(), sources.end(),
                                  [](const DocRecord* r) { return r->first_page_only; });
  if (first_page > 0)
    warnings.emplace_back(
        fmt::format("{} dokladů bylo čtených jen z první strany PDF.", first_page));
  bool verify = review > 0 || sensitive_field(plan.field) ||
                std::any_of(sources.begin(), sources.end(), [](const DocRecord* r) {
                  return std::find(SENSITIVE_AGENTS.begin(), SENSITIVE_AGENTS.end(), r->agent_id) !=
                         SENSITIVE_AGENTS.end();
                });
  if (verify) warnings.emplace_back("Ověřte v originále. Údaje čte model a může se splést.");
  if (selection.copies != 0) warnings.emplace_back(copies_warning(selection.copies));
  return result(std::move(answer), sources, std::move(warnings), verify, n);
}

std::string describe_plan(const Plan& plan, const FieldCatalog& catalog,
                          const AgentsById& agents_by_id) {
  static constexpr std::pair<std::string_view, std::string_view> VERBS[] = {
      {"sum", "Sečetl jsem"},
      {"avg", "Spočítal jsem průměr"},
      {"count", "Spočítal jsem doklady"},
      {"max", "Hledal jsem největší hodnotu"},
      {"min", "Hledal jsem nejmenší hodnotu"},
      {"list", "Vypsal jsem doklady"},
      {"lookup", "Vyhledal jsem hodnotu"},
  };
  static constexpr std::pair<std::string_view, std::string_view> SIGNS[] = {
      {"eq", "="}, {"contains", "obsahuje"}, {"gte", "≥"}, {"lte", "≤"}};
  // A key missing from the table is returned as it stands, so an unlisted operation or sign still
  // shows up in the sentence.
  auto lookup = [](const auto& table, std::string_view key) {
    for (auto [k, v] : table)
      if (k == key) return std::string(v);
    return std::string(key);
  };

  // Pieces are added in sentence order and joined by spaces. A sum over a field labelled „Celkem“
  // with the period label 2024 and no agent or filters gives "Sečetl jsem pole „Celkem“ za období
  // 2024." An agent not in the map is left out.
  std::vector<std::string> parts{lookup(VERBS, plan.operation)};
  if (plan.field && plan.operation != "count")
    parts.push_back(fmt::format("pole „{}“", label_of(*plan.field, catalog)));
  if (plan.agent) {
    if (auto it = agents_by_id.find(*plan.agent); it != agents_by_id.end())
      parts.push_back((plan.operation == "list" ? "typu " : "u dokladů typu ") + it->second.name);
  }
  for (const auto& f : plan.filters)
    parts.push_back(
        fmt::format("kde {} {} {}", label_of(f.field, catalog), lookup(SIGNS, f.op), f.value));
  if (plan.period_label) parts.push_back(fmt::format("za období {}", *plan.period_label));
  return fmt::format("{}.", fmt::join(parts, " "));
}

}  // namespace desktop_agent::chat
