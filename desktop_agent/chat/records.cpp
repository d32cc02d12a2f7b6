#include "desktop_agent/chat/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/async.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "desktop_agent/sidecar.hpp"
#include "platform/files.hpp"

namespace desktop_agent::chat {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view NBSP = "\u00A0";

// ---- loading ----

struct Sidecar {
  std::size_t agent;     // index into the agents
  std::string folder;    // the agent folder as text
  std::string name;      // the sidecar's file name
  std::string file;      // the document's file name
  fs::path folder_path;  // the agent folder
};

// The sidecars of one folder whose document is there, ordered by lower-cased name. Presence of
// the documents comes from the same listing; a link whose target has gone counts as missing.
std::vector<Sidecar> list_sidecars(std::size_t agent, const fs::path& folder) {
  std::vector<Sidecar> out;
  const FolderListing listing = list_folder(folder);
  std::unordered_set<std::string_view> present;
  std::vector<std::string_view> sidecars;
  for (const auto& item : listing.items()) {
    std::string_view name = listing.name(item);
    if (item.present) present.insert(name);
    if (sidecar_document(name)) sidecars.push_back(name);
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(sidecars.size());
  for (auto name : sidecars) {
    if (!present.contains(*sidecar_document(name))) continue;
    keyed.emplace_back(base::text::lower(name), std::string(name));
  }
  // Names that differ only in case keep a fixed order between them.
  std::sort(keyed.begin(), keyed.end());
  std::string folder_text = base::to_utf8(folder);
  out.reserve(keyed.size());
  for (auto& [key, name] : keyed) {
    std::string file = name.substr(0, name.size() - SIDECAR_SUFFIX.size());
    out.push_back(Sidecar{agent, folder_text, std::move(name), std::move(file), folder});
  }
  return out;
}

std::optional<DocRecord> read_record(const Sidecar& s, const AgentDefinition& agent) {
  auto sidecar = read_sidecar(s.folder_path / base::path_from_utf8(s.name));
  if (!sidecar || !sidecar->data_object()) return std::nullopt;
  DocRecord r;
  r.file = s.file;
  r.path = base::to_utf8(s.folder_path / base::path_from_utf8(s.file));
  r.folder = s.folder;
  r.agent_id = agent.id;
  r.agent_name = agent.name;
  r.data = std::move(sidecar->data->get_object());
  r.needs_review = base::json_io::truthy(sidecar->needs_review);
  r.first_page_only = sidecar->first_page_only;
  r.sha256 = std::move(sidecar->sha256);
  return r;
}

// ---- numbers ----

// Inserts U+00A0 between groups of three digits.
std::string group_thousands(std::string_view digits) {
  std::string out;
  std::size_t first = digits.size() % 3;
  if (first == 0) first = 3;
  out.append(digits.substr(0, first));
  for (std::size_t i = first; i < digits.size(); i += 3) {
    out += NBSP;
    out.append(digits.substr(i, 3));
  }
  return out;
}

std::string fixed(double value, int decimals) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

}  // namespace

// ---- records and catalog ----

json::object DocRecord::source() const {
  json::object out;
  out.reserve(6);
  out.emplace("file", file);
  out.emplace("path", path);
  out.emplace("folder", folder);
  out.emplace("agent", agent_id);
  out.emplace("agent_name", agent_name);
  out.emplace("needs_review", needs_review);
  return out;
}

std::vector<DocRecord> load_records(const AppConfig& cfg,
                                    const std::vector<AgentDefinition>& agents) {
  std::vector<DocRecord> out;
  for (std::size_t a = 0; a < agents.size(); ++a) {
    for (const auto& s : list_sidecars(a, agent_folder(cfg, &agents[a])))
      if (auto r = read_record(s, agents[a])) out.push_back(std::move(*r));
  }
  return out;
}

asio::awaitable<std::vector<DocRecord>> load_records(AppConfig cfg,
                                                     std::vector<AgentDefinition> agents,
                                                     asio::any_io_executor workers) {
  // The work is named rather than a temporary of the co_await expression: GCC 12 destroys a
  // lambda temporary there twice.
  std::vector<std::vector<Sidecar>> listings(agents.size());
  auto list_one = [&](std::size_t a) {
    listings[a] = list_sidecars(a, agent_folder(cfg, &agents[a]));
  };
  co_await base::parallel_for(workers, agents.size(), std::move(list_one));
  std::vector<Sidecar> sidecars;
  for (auto& listing : listings)
    std::move(listing.begin(), listing.end(), std::back_inserter(sidecars));

  std::vector<std::optional<DocRecord>> slots(sidecars.size());
  auto read_one = [&](std::size_t i) {
    slots[i] = read_record(sidecars[i], agents[sidecars[i].agent]);
  };
  // Half the hardware threads: a question's reads would otherwise take every core from the
  // event loop, and the window's requests wait tens of milliseconds for one.
  const std::size_t readers = std::max(1u, std::thread::hardware_concurrency() / 2);
  co_await base::parallel_for(workers, sidecars.size(), std::move(read_one), readers);
  // Gathered and freed on the pool too: ten thousand records are milliseconds of the loop.
  auto gather = [&] {
    std::vector<DocRecord> out;
    out.reserve(slots.size());
    for (auto& slot : slots)
      if (slot) out.push_back(std::move(*slot));
    slots = {};
    sidecars = {};
    return out;
  };
  auto gathering = base::run_on(workers, std::move(gather));
  co_return co_await std::move(gathering);
}

const FieldInfo* FieldCatalog::find(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

void FieldCatalog::add(const ExtractionField& field, const std::string& agent_id) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const FieldInfo& e) { return e.name == field.name; });
  if (it == entries_.end()) {
    entries_.push_back(FieldInfo{field.name, field.type, field.description, {}});
    it = std::prev(entries_.end());
  }
  if (std::find(it->agents.begin(), it->agents.end(), agent_id) == it->agents.end())
    it->agents.push_back(agent_id);
}

FieldCatalog build_catalog(const std::vector<AgentDefinition>& agents) {
  FieldCatalog catalog;
  for (const auto& agent : agents)
    for (const auto& field : agent.extraction_schema) catalog.add(field, agent.id);
  return catalog;
}

AgentsById agents_by_id(const std::vector<AgentDefinition>& agents) {
  AgentsById out;
  for (const auto& a : agents) out.emplace(a.id, a);
  return out;
}

std::string FieldInfo::label() const {
  for (auto [key, friendly] : FRIENDLY_LABELS)
    if (key == name) return std::string(friendly);
  std::string_view s = description.empty() ? std::string_view(name) : std::string_view(description);
  for (char stop : {'.', ',', '('}) s = s.substr(0, s.find(stop));
  std::string out = base::text::cut(base::text::trim(s), 40);
  return out.empty() ? name : out;
}

// ---- text functions ----

std::string norm(std::string_view text) {
  return base::text::trim(base::text::lower(base::text::drop_combining(base::text::nfkd(text))));
}

std::string norm(const json::value& value) {
  if (!base::json_io::truthy(value)) return "";
  if (value.is_string()) return norm(std::string_view(value.get_string()));
  return norm(base::json_io::text_form(value));
}

std::string fmt_date(std::chrono::year_month_day date) {
  return fmt::format("{}. {}. {}", unsigned(date.day()), unsigned(date.month()), int(date.year()));
}

std::string fmt_number(double value, bool money) {
  if (!std::isfinite(value)) {
    std::string text = std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    return money ? text + std::string(NBSP) + "Kč" : text;
  }
  if (!money && value == std::trunc(value)) {
    if (value == 0) return "0";  // also -0.0
    std::string digits = fixed(value, 0);
    bool negative = digits.front() == '-';
    std::string out = negative ? "-" : "";
    out += group_thousands(std::string_view(digits).substr(negative));
    return out;
  }
  std::string text = fixed(value, 2);
  bool negative = text.front() == '-';
  std::string_view body = std::string_view(text).substr(negative);
  auto point = body.find('.');
  std::string out = negative ? "-" : "";
  out += group_thousands(body.substr(0, point));
  out += ',';
  out += body.substr(point + 1);
  if (money) {
    if (out.ends_with(",00")) out.resize(out.size() - 3);
    out += NBSP;
    out += "Kč";
  }
  return out;
}

bool is_money(std::string_view field_name) {
  std::string name = base::text::lower(field_name);
  return std::any_of(MONEY_HINTS.begin(), MONEY_HINTS.end(),
                     [&](std::string_view hint) { return name.find(hint) != std::string::npos; });
}

std::string _fmt_value(const json::value& value, const FieldInfo* info) {
  if (value.is_null()) return "neuvedeno";
  if (info && info->type == "date") {
    if (auto d = _to_date(value)) return fmt_date(*d);
  } else if (info && (info->type == "number" || info->type == "integer")) {
    if (auto n = _to_number(value)) return fmt_number(*n, is_money(info->name));
  }
  return base::json_io::text_form(value);
}

std::string title_of(const DocRecord& record, const AgentsById& agents_by_id) {
  auto it = agents_by_id.find(record.agent_id);
  if (it == agents_by_id.end()) return record.file;
  const auto& schema = it->second.extraction_schema;
  std::vector<const ExtractionField*> candidates;
  for (const auto& f : schema)
    if (f.type == "string" && f.required) candidates.push_back(&f);
  if (candidates.empty())
    for (const auto& f : schema)
      if (f.type == "string") candidates.push_back(&f);
  for (const auto* f : candidates) {
    const json::value* v = record.data.if_contains(f->name);
    if (v && v->is_string()) {
      std::string t = base::text::trim(v->get_string());
      if (!t.empty()) return t;
    }
  }
  return record.file;
}

}  // namespace desktop_agent::chat
