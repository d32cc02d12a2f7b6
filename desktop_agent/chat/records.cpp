/*
 * Turns the stored sidecars of the agents' folders into chat records, and formats field names and
 * values for answers. The loading coroutine takes one snapshot per folder, looks in the memory for
 * a part already made from it, builds the missing parts on the worker pool and joins the parts in
 * agent order. Folders, snapshots, keys and parts are parallel vectors sharing the agent's index.
 * Records hold their values through shared pointers into the sidecars, so they outlive the
 * snapshots they came from. The rest builds the field catalog and renders text, where a value that
 * cannot be read as its declared type falls back to its plain text form.
 */
#include "desktop_agent/chat/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/async.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "desktop_agent/sidecar.hpp"
#include "desktop_agent/sidecar_cache.hpp"
#include "platform/files.hpp"

namespace desktop_agent::chat {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Two bytes in UTF-8, so it is appended as a string and can't be a single char.
constexpr std::string_view NBSP = "\u00A0";

// ---- loading ----

// The record of a folder's `i`th sidecar, when it has a "data" object.
bool usable(const SidecarFolder& folder, std::size_t i) {
  // A slot may hold no sidecar, so the pointer is tested before its data is asked for.
  const auto& sidecar = folder.sidecar(i);
  return sidecar && sidecar->stored.data_object();
}

// Call only for an index that `usable` accepts: the sidecar is dereferenced here without a test,
// and its data object becomes the record's never-null `data`.
DocRecord record_of(const SidecarFolder& folder, std::size_t i, const fs::path& folder_path,
                    const std::string& folder_text, const AgentDefinition& agent) {
  const StoredSidecar& sidecar = folder.sidecar(i)->stored;
  DocRecord r;
  r.file = std::string(folder.document(i));
  r.path = base::to_utf8(folder_path / base::path_from_utf8(r.file));
  r.folder = folder_text;
  r.agent_id = agent.id;
  r.agent_name = agent.name;
  // Aliasing pointer: it points at the data object inside the sidecar but shares ownership of the
  // whole sidecar, so the values stay alive without being copied.
  r.data = std::shared_ptr<const json::object>(folder.sidecar(i), sidecar.data_object());
  r.needs_review = base::json_io::truthy(sidecar.needs_review);
  r.first_page_only = sidecar.first_page_only;
  r.sha256 = sidecar.sha256;
  return r;
}

std::vector<fs::path> folders_of(const AppConfig& cfg, const std::vector<AgentDefinition>& agents) {
  std::vector<fs::path> out;
  out.reserve(agents.size());
  for (const auto& agent : agents) out.push_back(agent_folder(cfg, &agent));
  return out;
}

// ---- numbers ----

// Inserts U+00A0 between groups of three digits.
std::string group_thousands(std::string_view digits) {
  std::string out;
  // The first group takes the odd digits: "1234567" has 7 % 3 = 1, giving "1", "234", "567". A
  // length divisible by three gives 0, and is set to 3 so that "123456" does not start with a
  // separator.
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
  // Room for any finite double: the largest has 309 digits before the point, so with a sign, the
  // point and the two decimals used here it needs 313 characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

}  // namespace

// ---- records and catalog ----

const std::shared_ptr<const json::object>& no_data() {
  static const auto empty = std::make_shared<const json::object>();
  return empty;
}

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
  // Local to this call, so nothing read for an earlier question can be reused.
  SidecarCache fresh;
  std::vector<DocRecord> out;
  for (std::size_t a = 0; a < agents.size(); ++a) {
    const fs::path folder = agent_folder(cfg, &agents[a]);
    const std::string folder_text = base::to_utf8(folder);
    const auto snapshot = fresh.snapshot(folder);
    for (std::size_t i = 0; i < snapshot->size(); ++i)
      if (usable(*snapshot, i))
        out.push_back(record_of(*snapshot, i, folder, folder_text, agents[a]));
  }
  return out;
}

// An empty owner with a raw pointer: the part refers to the caller's vector without owning or
// freeing it, so that vector must outlive this object and its copies.
Records::Records(const std::vector<DocRecord>& borrowed) { add(Part(Part(), &borrowed)); }

void Records::add(Part part) {
  // Counted before the move below, which leaves `part` null.
  size_ += part->size();
  parts_.push_back(std::move(part));
}

asio::awaitable<Records> load_record_set(AppConfig cfg, std::vector<AgentDefinition> agents,
                                         asio::any_io_executor workers,
                                         std::shared_ptr<SidecarCache> cache,
                                         std::shared_ptr<RecordMemory> memory) {
  if (!cache) cache = std::make_shared<SidecarCache>();
  if (!memory) memory = std::make_shared<RecordMemory>();
  const std::vector<fs::path> folders = folders_of(cfg, agents);
  auto reading = cache->snapshots(folders, workers);
  std::vector<std::shared_ptr<const SidecarFolder>> snapshots = co_await std::move(reading);

  // The parts of changed folders are made on the pool, many records at once, and the snapshots
  // let go there: ten thousand records are milliseconds of the loop. The work is named rather
  // than a temporary of the co_await expression: GCC 12 destroys a lambda temporary there twice.
  struct Job {
    std::uint32_t agent;
    std::uint32_t sidecar;
    DocRecord* into;
  };
  std::vector<std::string> folder_texts, keys;
  // A part stays null until it is found in the memory or made below.
  std::vector<Records::Part> parts(agents.size());
  std::vector<std::shared_ptr<std::vector<DocRecord>>> made(agents.size());
  std::vector<Job> jobs;
  auto prepare = [&] {
    for (std::size_t a = 0; a < agents.size(); ++a) {
      folder_texts.push_back(base::to_utf8(folders[a]));
      // The NUL separators keep different triples apart: without them "ab" + "c" and "a" + "bc"
      // would give the same key. The id and name are included because they are written into the
      // records, so a renamed agent gets new ones.
      keys.push_back(folder_texts[a] + '\0' + agents[a].id + '\0' + agents[a].name);
      // On a hit `made[a]` stays null, which later tells that this part needs neither building nor
      // keeping.
      if ((parts[a] = memory->find(keys[a], snapshots[a]))) continue;
      const SidecarFolder& snapshot = *snapshots[a];
      std::size_t count = 0;
      // Counted first so the vector gets its final size at once. The jobs hold raw pointers into
      // it, which a reallocation would leave dangling.
      for (std::size_t i = 0; i < snapshot.size(); ++i) count += usable(snapshot, i);
      made[a] = std::make_shared<std::vector<DocRecord>>(count);
      DocRecord* next = made[a]->data();
      for (std::size_t i = 0; i < snapshot.size(); ++i)
        if (usable(snapshot, i))
          jobs.push_back(Job{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(i), next++});
    }
  };
  auto preparing = base::run_on(workers, std::move(prepare));
  co_await std::move(preparing);
  // Each job writes only its own preassigned slot, so the tasks need no lock and the document
  // order holds whichever finishes first.
  auto make_one = [&](std::size_t j) {
    const Job& job = jobs[j];
    *job.into = record_of(*snapshots[job.agent], job.sidecar, folders[job.agent],
                          folder_texts[job.agent], agents[job.agent]);
  };
  co_await base::parallel_for(workers, jobs.size(), std::move(make_one), base::large_read_tasks());
  Records out;
  for (std::size_t a = 0; a < agents.size(); ++a) {
    // Done only after every job has finished, so the memory never hands out a half-filled part.
    // The snapshot is stored with it for the comparison at the next lookup.
    if (made[a]) parts[a] = memory->keep(keys[a], snapshots[a], std::move(made[a]));
    out.add(std::move(parts[a]));
  }
  auto release = [&] {
    // The records are unaffected: each one holds its own share of its sidecar.
    snapshots = {};
    jobs = {};
  };
  auto releasing = base::run_on(workers, std::move(release));
  co_await std::move(releasing);
  co_return out;
}

asio::awaitable<std::vector<DocRecord>> load_records(AppConfig cfg,
                                                     std::vector<AgentDefinition> agents,
                                                     asio::any_io_executor workers,
                                                     std::shared_ptr<SidecarCache> cache) {
  // With no memory given, the parts are made anew on each call, though a cache passed in still
  // spares reading unchanged sidecars.
  auto loading =
      load_record_set(std::move(cfg), std::move(agents), workers, std::move(cache), nullptr);
  const Records records = co_await std::move(loading);
  // Borrows `records`, which lives in this coroutine's frame until the work has been awaited. The
  // copied records still share their data objects.
  auto flatten = [&records] {
    std::vector<DocRecord> out;
    out.reserve(records.size());
    for (const auto& part : records.parts()) out.insert(out.end(), part->begin(), part->end());
    return out;
  };
  auto flattening = base::run_on(workers, std::move(flatten));
  co_return co_await std::move(flattening);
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
  // A schema that names the same field twice lists its agent only once.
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
  // `emplace` leaves an existing key alone, so among agents with the same id the first wins.
  for (const auto& a : agents) out.emplace(a.id, a);
  return out;
}

std::string FieldInfo::label() const {
  for (auto [key, friendly] : FRIENDLY_LABELS)
    if (key == name) return std::string(friendly);
  std::string_view s = description.empty() ? std::string_view(name) : std::string_view(description);
  // Each stop cuts what the previous one left, so the earliest of the three decides: "Total, incl.
  // tax (CZK)" becomes "Total, incl" at the dot, then "Total" at the comma. A missing stop gives
  // npos, which keeps the whole text.
  for (char stop : {'.', ',', '('}) s = s.substr(0, s.find(stop));
  std::string out = base::text::cut(base::text::trim(s), 40);
  // A description that starts with a stop, such as "(optional)", leaves nothing, so the field name
  // is used.
  return out.empty() ? name : out;
}

// ---- text functions ----

std::string norm(std::string_view text) {
  // Decomposition must come first: it splits "č" into "c" and a combining caron, which can then be
  // dropped, so "Částka " and "castka" compare equal.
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
  // Handled apart because the code below expects digits and a point. Without a point, `find` gives
  // npos and npos + 1 wraps to 0, so "inf" would come out as "inf,inf".
  if (!std::isfinite(value)) {
    std::string text = std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    return money ? text + std::string(NBSP) + "Kč" : text;
  }
  // Whole numbers that are not money show no decimals: 1234567.0 becomes "1 234 567".
  if (!money && value == std::trunc(value)) {
    if (value == 0) return "0";  // also -0.0
    std::string digits = fixed(value, 0);
    bool negative = digits.front() == '-';
    std::string out = negative ? "-" : "";
    out += group_thousands(std::string_view(digits).substr(negative));
    return out;
  }
  // For -1234.5 the text is "-1234.50": the sign is set aside so it is not counted as a digit,
  // "1234" is grouped to "1 234", and the result is "-1 234,50".
  std::string text = fixed(value, 2);
  bool negative = text.front() == '-';
  std::string_view body = std::string_view(text).substr(negative);
  auto point = body.find('.');
  std::string out = negative ? "-" : "";
  out += group_thousands(body.substr(0, point));
  out += ',';
  out += body.substr(point + 1);
  if (money) {
    // Dropped before the currency is added, while the decimals are still at the end: 1234 as money
    // goes from "1 234,00" to "1 234 Kč".
    if (out.ends_with(",00")) out.resize(out.size() - 3);
    out += NBSP;
    out += "Kč";
  }
  return out;
}

bool is_money(std::string_view field_name) {
  // The hints are lower-case and match anywhere in the name, so "Unit_Price" counts as money
  // through "price".
  std::string name = base::text::lower(field_name);
  return std::any_of(MONEY_HINTS.begin(), MONEY_HINTS.end(),
                     [&](std::string_view hint) { return name.find(hint) != std::string::npos; });
}

// A date or number that cannot be converted is not an error: it falls through to the last line and
// is shown as its text form.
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
  // Optional text fields are considered only when the schema has no required one. If required ones
  // exist but are blank in this record, the title is the file name.
  if (candidates.empty())
    for (const auto& f : schema)
      if (f.type == "string") candidates.push_back(&f);
  for (const auto* f : candidates) {
    const json::value* v = record.data->if_contains(f->name);
    if (v && v->is_string()) {
      std::string t = base::text::trim(v->get_string());
      if (!t.empty()) return t;
    }
  }
  return record.file;
}

}  // namespace desktop_agent::chat
