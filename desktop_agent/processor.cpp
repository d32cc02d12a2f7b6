#include "desktop_agent/processor.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/async.hpp"
#include "base/files.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "desktop_agent/alerts.hpp"
#include "desktop_agent/imaging.hpp"

namespace desktop_agent {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string name;
  bool regular;
};

// One scan of the folder: names and whether each is a regular file. The entry type comes from
// the listing itself; only links are followed with a stat of their own.
std::vector<Entry> scan(const fs::path& folder) {
  std::vector<Entry> entries;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return entries;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    bool regular = it->is_regular_file(type_ec);
    entries.push_back({it->path().filename().string(), regular && !type_ec});
  }
  return entries;
}

// The file name's extension with its dot, lower-cased; "" for none (".bashrc", "a.").
std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return base::text::lower(name.substr(dot));
}

// Code point order of the names; on Windows case is ignored.
void sort_names(std::vector<std::string>& names) {
#ifdef _WIN32
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return base::text::lower(a) < base::text::lower(b);
  });
#else
  std::sort(names.begin(), names.end());
#endif
}

// can_read once per extension and listing: the capability checks are not free.
class ReadableCache {
 public:
  explicit ReadableCache(const ReadableCheck& check) : check_(check) {}
  bool operator()(const std::string& ext) {
    auto it = known_.find(ext);
    if (it == known_.end()) it = known_.emplace(ext, check_ ? check_(ext) : can_read(ext)).first;
    return it->second;
  }

 private:
  const ReadableCheck& check_;
  std::map<std::string, bool> known_;
};

std::vector<fs::path> in_folder(const fs::path& folder, std::vector<std::string> names) {
  sort_names(names);
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back(folder / n);
  return out;
}

json::object new_summary(const AgentDefinition& agent) {
  json::object s;
  s["agent"] = agent.id;
  s["processed"] = 0;
  s["failed"] = 0;
  s["alerts"] = json::array();
  return s;
}

void add_failure(json::object& summary, const std::string& file, const std::string& message) {
  summary["failed"] = summary["failed"].as_int64() + 1;
  if (!summary.contains("errors")) summary["errors"] = json::array();
  summary["errors"].as_array().emplace_back(file + ": " + message);
}

}  // namespace

fs::path sidecar_path(const fs::path& document) {
  return document.parent_path() / (document.filename().string() + std::string(SIDECAR_SUFFIX));
}

std::vector<fs::path> find_pending_images(const fs::path& folder, const ReadableCheck& check) {
  auto entries = scan(folder);
  std::unordered_set<std::string_view> present;
  present.reserve(entries.size());
  for (const auto& e : entries) present.insert(e.name);
  ReadableCache readable(check);
  std::vector<std::string> names;
  std::string sidecar;
  for (const auto& e : entries) {
    if (!e.regular || !readable(extension_of(e.name))) continue;
    sidecar.assign(e.name).append(SIDECAR_SUFFIX);
    if (!present.count(sidecar)) names.push_back(e.name);
  }
  return in_folder(folder, std::move(names));
}

std::vector<fs::path> find_unsupported(const fs::path& folder, const ReadableCheck& check) {
  ReadableCache readable(check);
  std::vector<std::string> names;
  for (const auto& e : scan(folder)) {
    if (!e.regular) continue;
    auto ext = extension_of(e.name);
    if (std::find(CONVERT_EXT.begin(), CONVERT_EXT.end(), ext) != CONVERT_EXT.end() &&
        !readable(ext))
      names.push_back(e.name);
  }
  return in_folder(folder, std::move(names));
}

namespace {

// Prepares and reads one document; nothing when it failed, which `summary` then records.
// OllamaUnavailable passes to the caller.
asio::awaitable<std::optional<std::pair<Prepared, json::object>>> read_document(
    const AgentDefinition& agent, const fs::path& document, OllamaClient& client,
    const std::string& model, const PassContext& context, json::object& summary) {
  std::optional<std::string> failure;
  try {
    // Named rather than a temporary of the co_await expression: GCC 12 destroys a lambda
    // temporary there twice.
    auto prepare = [document] { return prepare_for_model(document); };
    auto preparing = base::run_on(context.workers, std::move(prepare));
    Prepared prepared = co_await std::move(preparing);
    json::object data = co_await client.analyze_image(agent, prepared.data, model);
    co_return std::make_pair(std::move(prepared), std::move(data));
  } catch (const OllamaUnavailable&) {
    throw;
  } catch (const ImagingError& e) {
    failure = e.what();
  } catch (const OllamaError& e) {
    failure = e.what();
  }
  add_failure(summary, document.filename().string(), *failure);
  co_return std::nullopt;
}

void write_sidecar(const AgentDefinition& agent, const fs::path& document, const std::string& model,
                   const Prepared& prepared, json::object data, const std::vector<Alert>& alerts) {
  bool needs_review = std::any_of(data.begin(), data.end(),
                                  [](const auto& member) { return member.value().is_null(); });
  json::array alert_list;
  for (const auto& a : alerts) alert_list.emplace_back(a.to_json());
  json::object sidecar;
  sidecar["agent"] = agent.id;
  sidecar["model"] = model;
  sidecar["processed_at"] = base::now_iso();
  sidecar["data"] = std::move(data);
  sidecar["alerts"] = std::move(alert_list);
  sidecar["needs_review"] = needs_review;
  if (prepared.pages) {
    sidecar["pages"] = *prepared.pages;
    sidecar["first_page_only"] = *prepared.pages > 1;
  }
  auto target = sidecar_path(document);
  // Written whole and renamed into place: a half-written sidecar would mark the document as
  // analysed for ever while nobody could read its data.
  base::replace_file(target, base::json_io::write(sidecar, base::json_io::FILE_2), std::nullopt,
                     fs::path(target.string() + ".tmp"));
}

}  // namespace

asio::awaitable<json::object> process_folder(const AgentDefinition& agent, const fs::path& folder,
                                             OllamaClient& client, const std::string& model,
                                             const PassContext& context) {
  json::object summary = new_summary(agent);
  // Listed once: documents that arrive during the pass wait for the next one.
  const std::vector<fs::path> pending = find_pending_images(folder);
  for (const fs::path& document : pending) {
    auto read = co_await read_document(agent, document, client, model, context, summary);
    if (!read) continue;
    auto today = context.today ? context.today() : base::local_today();
    auto alerts = evaluate_alerts(agent, read->second, today);
    write_sidecar(agent, document, model, read->first, std::move(read->second), alerts);
    summary["processed"] = summary["processed"].as_int64() + 1;
    auto& list = summary["alerts"].as_array();
    for (const auto& a : alerts)
      list.emplace_back(json::object{{"file", document.filename().string()},
                                     {"level", a.level},
                                     {"field", a.field},
                                     {"message", a.message}});
  }
  co_return summary;
}

asio::awaitable<json::object> process_all(const AppConfig& cfg,
                                          const std::vector<AgentDefinition>& agents,
                                          OllamaClient& client, const PassContext& context) {
  auto detection = co_await client.detect();
  auto message = [&] {
    const auto& m = detection.at("message");
    return m.is_string() ? std::string(m.get_string()) : std::string();
  };
  if (!detection.at("running").as_bool()) throw OllamaUnavailable(message());
  if (detection.at("vision_model").is_null()) throw OllamaError(message());
  std::string model(detection.at("vision_model").as_string());
  json::array summaries;
  for (const auto& agent : agents)
    summaries.emplace_back(
        co_await process_folder(agent, agent_folder(cfg, &agent), client, model, context));
  json::object result;
  result["model"] = model;
  result["agents"] = std::move(summaries);
  co_return result;
}

}  // namespace desktop_agent
