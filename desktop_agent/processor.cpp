#include "desktop_agent/processor.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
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
#include "platform/memory.hpp"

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

DocumentCounts count_documents(const fs::path& folder, const ReadableCheck& check) {
  const FolderListing listing = list_folder(folder);
  DocumentCounts counts;
  counts.pending = pending_names(listing, check).size();
  ReadableCache readable(check);
  for (const auto& item : listing.items()) {
    if (!item.regular) continue;
    auto ext = extension_of(listing.name(item));
    if (std::find(CONVERT_EXT.begin(), CONVERT_EXT.end(), ext) != CONVERT_EXT.end() &&
        !readable(ext))
      ++counts.unsupported;
  }
  return counts;
}

DocumentCounts DocumentCountCache::count(const fs::path& folder) {
  std::error_code ec;
  const auto before = fs::last_write_time(folder, ec);
  if (ec) return count_documents(folder);
  {
    std::lock_guard lock(mutex_);
    if (auto known = entries_.find(folder.native());
        known != entries_.end() && known->second.modified == before)
      return known->second.counts;
  }
  const auto started = fs::file_time_type::clock::now();
  DocumentCounts counts = count_documents(folder);
  const auto after = fs::last_write_time(folder, ec);
  if (!ec && after == before && before < started - std::chrono::seconds(2)) {
    std::lock_guard lock(mutex_);
    entries_[folder.native()] = Entry{before, counts};
  }
  return counts;
}

namespace {

// The next document's preparation, started while the model server reads the current one.
base::Started<Prepared> prepare_ahead(const fs::path& document, const PassContext& context,
                                      const asio::any_io_executor& home) {
  return base::Started<Prepared>::start(context.workers, home,
                                        [document, limit = context.max_document_bytes] {
                                          return prepare_for_model(document, limit);
                                        });
}

void write_sidecar(const std::string& agent_id, const fs::path& document, const std::string& model,
                   std::optional<int> pages, json::object data, const std::vector<Alert>& alerts) {
  bool needs_review = std::any_of(data.begin(), data.end(),
                                  [](const auto& member) { return member.value().is_null(); });
  json::array alert_list;
  for (const auto& a : alerts) alert_list.emplace_back(a.to_json());
  json::object sidecar;
  sidecar["agent"] = agent_id;
  sidecar["model"] = model;
  sidecar["processed_at"] = base::now_iso();
  sidecar["data"] = std::move(data);
  sidecar["alerts"] = std::move(alert_list);
  sidecar["needs_review"] = needs_review;
  if (pages) {
    sidecar["pages"] = *pages;
    sidecar["first_page_only"] = *pages > 1;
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
  auto home = co_await asio::this_coro::executor;

  // Still one preparation and one model request at a time, in document order; only the waits
  // overlap. The sidecar of a document is written while the next one is with the model
  // server, and its alerts join the summary once it is on disk.
  struct Written {
    base::Started<void> writing;
    std::string file;
    std::vector<Alert> alerts;
  };
  std::optional<Written> written;
  auto settle = [&]() -> asio::awaitable<void> {
    if (!written) co_return;
    Written w = std::move(*written);
    written.reset();
    co_await w.writing.get();
    summary["processed"] = summary["processed"].as_int64() + 1;
    auto& list = summary["alerts"].as_array();
    for (const auto& a : w.alerts)
      list.emplace_back(json::object{
          {"file", w.file}, {"level", a.level}, {"field", a.field}, {"message", a.message}});
  };

  std::optional<base::Started<Prepared>> next;
  if (!pending.empty()) next = prepare_ahead(pending.front(), context, home);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const fs::path& document = pending[i];
    const std::string file = base::to_utf8(document.filename());
    base::Started<Prepared> preparing = std::move(*next);
    next.reset();
    std::optional<Prepared> prepared;
    std::optional<json::object> data;
    std::optional<std::string> failure;
    std::exception_ptr stop;
    try {
      prepared = co_await preparing.get();
    } catch (const ImagingError& e) {
      failure = e.what();
    }
    // The next preparation starts once this one has ended and runs while the model reads.
    if (i + 1 < pending.size()) next = prepare_ahead(pending[i + 1], context, home);
    if (prepared) {
      try {
        data = co_await client.analyze_image(agent, prepared->data, model);
      } catch (const OllamaUnavailable&) {
        stop = std::current_exception();
      } catch (const OllamaError& e) {
        failure = e.what();
      } catch (...) {
        stop = std::current_exception();
      }
    }
    // The previous sidecar is settled first: its failure is the earlier one, and nothing of
    // this document is written after the pass has to stop.
    co_await settle();
    if (stop) std::rethrow_exception(stop);
    if (failure) {
      add_failure(summary, file, *failure);
      continue;
    }
    auto today = context.today ? context.today() : platform::local_today();
    auto alerts = evaluate_alerts(agent, *data, today);
    // Everything by value: a pass that stops (or is cancelled) leaves the write running alone.
    auto write = [agent_id = agent.id, document, model, pages = prepared->pages,
                  data = std::move(*data), alerts]() mutable {
      write_sidecar(agent_id, document, model, pages, std::move(data), alerts);
    };
    written = Written{base::Started<void>::start(context.workers, home, std::move(write)), file,
                      std::move(alerts)};
  }
  co_await settle();
  co_return summary;
}

void release_free_memory() {
  // Decoding large photos leaves tens of megabytes free inside the allocator's arenas, one per
  // pool thread; the program then idles for the poll interval holding them.
  platform::return_free_memory();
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
  std::exception_ptr failure;
  try {
    for (const auto& agent : agents)
      summaries.emplace_back(
          co_await process_folder(agent, agent_folder(cfg, &agent), client, model, limited));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !base::is_cancellation(failure)) {
    auto release = [] { release_free_memory(); };
    auto releasing = base::run_on(context.workers, std::move(release));
    co_await std::move(releasing);
  }
  if (failure) std::rethrow_exception(failure);
  json::object result;
  result["model"] = model;
  result["agents"] = std::move(summaries);
  co_return result;
}

}  // namespace desktop_agent
