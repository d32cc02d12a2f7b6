#include "desktop_agent/processor.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/async.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "desktop_agent/alerts.hpp"
#include "desktop_agent/imaging.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"

namespace desktop_agent {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// can_read once per extension and listing: the capability checks are not free, and a folder
// holds only a few kinds of file.
class ReadableCache {
 public:
  explicit ReadableCache(const ReadableCheck& check) : check_(check) {}
  bool operator()(const std::string& ext) {
    for (const auto& [known, readable] : known_)
      if (known == ext) return readable;
    bool readable = check_ ? check_(ext) : can_read(ext);
    known_.emplace_back(ext, readable);
    return readable;
  }

 private:
  const ReadableCheck& check_;
  std::vector<std::pair<std::string, bool>> known_;
};

// The chosen names as paths in the folder, in code point order (case ignored on Windows).
std::vector<fs::path> in_folder(const fs::path& folder, std::vector<std::string_view> names) {
  std::vector<fs::path> out;
  out.reserve(names.size());
  if (platform::FILE_NAMES_IGNORE_CASE) {
    std::stable_sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
      return base::text::lower(a) < base::text::lower(b);
    });
    for (auto n : names) out.push_back(folder / base::path_from_utf8(n));
    return out;
  }
  // Byte order of UTF-8 is code point order. The first eight bytes, as one big-endian number,
  // decide most comparisons without a call to memcmp.
  struct Keyed {
    std::uint64_t head;
    std::string_view name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (auto n : names) {
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i)
      head = (head << 8) | (i < n.size() ? static_cast<unsigned char>(n[i]) : 0u);
    keyed.push_back({head, n});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.head != b.head ? a.head < b.head : a.name < b.name;
  });
  // Each path from one finished string: `folder / name` would copy the folder's parsed
  // components every time.
  // Names are compared as bytes only where a path is its bytes, so the text is the path.
  std::string text = base::to_utf8(folder);
  if (!text.empty() && text.back() != '/') text += '/';
  const std::size_t prefix = text.size();
  for (const auto& k : keyed) {
    text.resize(prefix);
    text.append(k.name);
    out.emplace_back(text);
  }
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
  fs::path sidecar = document;
  sidecar += SIDECAR_SUFFIX;
  return sidecar;
}

void FolderListing::add(std::string_view name, bool regular, bool present) {
  items_.push_back({static_cast<std::uint32_t>(names_.size()),
                    static_cast<std::uint16_t>(name.size()), regular, present});
  names_.append(name);
}

FolderListing list_folder(const fs::path& folder) {
  FolderListing listing;
  platform::list_directory(folder, [&listing](const platform::DirectoryEntry& e) {
    listing.add(e.name, e.type == platform::EntryType::regular,
                e.type != platform::EntryType::missing);
  });
  return listing;
}

namespace {

// Names of the pending documents of one listing, in listing order.
std::vector<std::string_view> pending_names(const FolderListing& listing,
                                            const ReadableCheck& check) {
  // The documents that have a sidecar, known from the sidecars' own names in the listing.
  std::unordered_set<std::string_view> analysed;
  for (const auto& item : listing.items()) {
    auto name = listing.name(item);
    if (name.size() > SIDECAR_SUFFIX.size() && name.ends_with(SIDECAR_SUFFIX))
      analysed.insert(name.substr(0, name.size() - SIDECAR_SUFFIX.size()));
  }
  ReadableCache readable(check);
  std::vector<std::string_view> names;
  for (const auto& item : listing.items()) {
    auto name = listing.name(item);
    if (item.regular && readable(extension_of(name)) && !analysed.count(name))
      names.push_back(name);
  }
  return names;
}

}  // namespace

std::vector<fs::path> find_pending_images(const fs::path& folder, const ReadableCheck& check) {
  const FolderListing listing = list_folder(folder);
  return in_folder(folder, pending_names(listing, check));
}

std::size_t count_pending_images(const fs::path& folder) {
  return pending_names(list_folder(folder), {}).size();
}

std::vector<fs::path> find_unsupported(const fs::path& folder, const ReadableCheck& check) {
  const FolderListing listing = list_folder(folder);
  ReadableCache readable(check);
  std::vector<std::string_view> names;
  for (const auto& item : listing.items()) {
    if (!item.regular) continue;
    auto name = listing.name(item);
    auto ext = extension_of(name);
    if (std::find(CONVERT_EXT.begin(), CONVERT_EXT.end(), ext) != CONVERT_EXT.end() &&
        !readable(ext))
      names.push_back(name);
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
    auto prepare = [document, limit = context.max_document_bytes] {
      return prepare_for_model(document, limit);
    };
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
  add_failure(summary, base::to_utf8(document.filename()), *failure);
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
  platform::replace_file(target, base::json_io::write(sidecar, base::json_io::FILE_2));
}

}  // namespace

asio::awaitable<json::object> process_folder(const AgentDefinition& agent, const fs::path& folder,
                                             OllamaClient& client, const std::string& model,
                                             const PassContext& context) {
  json::object summary = new_summary(agent);
  // Listed once: documents that arrive during the pass wait for the next one.
  auto list = [&folder] { return find_pending_images(folder); };
  auto listing = base::run_on(context.workers, std::move(list));
  const std::vector<fs::path> pending = co_await std::move(listing);
  for (const fs::path& document : pending) {
    auto read = co_await read_document(agent, document, client, model, context, summary);
    if (!read) continue;
    auto today = context.today ? context.today() : platform::local_today();
    auto alerts = evaluate_alerts(agent, read->second, today);
    auto write = [&, data = std::move(read->second)]() mutable {
      write_sidecar(agent, document, model, read->first, std::move(data), alerts);
    };
    auto writing = base::run_on(context.workers, std::move(write));
    co_await std::move(writing);
    summary["processed"] = summary["processed"].as_int64() + 1;
    auto& list = summary["alerts"].as_array();
    for (const auto& a : alerts)
      list.emplace_back(json::object{{"file", base::to_utf8(document.filename())},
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
  PassContext limited = context;
  constexpr std::uint64_t MIB = 1024 * 1024;
  const auto mb = static_cast<std::uint64_t>(std::max<std::int64_t>(cfg.max_download_mb, 0));
  limited.max_document_bytes =
      mb > std::numeric_limits<std::uint64_t>::max() / MIB ? mb * 0 - 1 : mb * MIB;
  json::array summaries;
  for (const auto& agent : agents)
    summaries.emplace_back(
        co_await process_folder(agent, agent_folder(cfg, &agent), client, model, limited));
  json::object result;
  result["model"] = model;
  result["agents"] = std::move(summaries);
  co_return result;
}

}  // namespace desktop_agent
