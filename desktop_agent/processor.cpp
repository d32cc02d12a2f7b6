#include "desktop_agent/processor.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/async.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "desktop_agent/alerts.hpp"
#include "desktop_agent/documents.hpp"
#include "desktop_agent/done_marks.hpp"
#include "desktop_agent/failures.hpp"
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

// The chosen names as paths in the folder, in file-name order.
std::vector<fs::path> in_folder(const fs::path& folder, std::vector<std::string_view> names) {
  sort_file_names(names);
  std::vector<fs::path> out;
  out.reserve(names.size());
  if (platform::FILE_NAMES_IGNORE_CASE) {
    for (auto n : names) out.push_back(folder / base::path_from_utf8(n));
    return out;
  }
  // Each path from one finished string: `folder / name` would copy the folder's parsed
  // components every time.
  // Names are compared as bytes only where a path is its bytes, so the text is the path.
  std::string text = base::to_utf8(folder);
  if (!text.empty() && text.back() != '/') text += '/';
  const std::size_t prefix = text.size();
  for (auto n : names) {
    text.resize(prefix);
    text.append(n);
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
  const auto analysed = documents_with_sidecars(listing);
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

// A later document's preparation, started while the model server reads the current one.
base::Started<Prepared> prepare_ahead(const fs::path& document, const PassContext& context,
                                      const asio::any_io_executor& home) {
  return base::Started<Prepared>::start(context.workers, home,
                                        [document, limit = context.max_document_bytes] {
                                          return prepare_for_model(document, limit);
                                        });
}

// A wake-up from one coroutine to another on the same event loop: wait() returns after the next
// notify(), or at once when one came since the last wait.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& home)
      : timer_(home, asio::steady_timer::time_point::max()) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (!pending_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    pending_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

// The sidecars of one folder. Each is written whole and renamed into place, since a
// half-written sidecar would mark its document as analysed for ever while nobody could read
// its data. The costly part, the synced temporary file, runs on the pool for several sidecars
// at once (with a model that answers at once the pass would otherwise wait on the disk for
// each document); the renames follow strictly in document order, a batch at a time with one
// sync of the folder, so sidecars appear in the order they always did. After the first failure
// nothing more is renamed.
class SidecarWriter {
 public:
  // A sidecar on disk, for the folder summary.
  struct Written {
    std::string file;
    std::vector<Alert> alerts;
    std::string original;  // the file a copy took its reading from; empty for one read itself
  };

  SidecarWriter(asio::any_io_executor workers, const asio::any_io_executor& home, fs::path folder)
      : state_(std::make_shared<State>(std::move(workers), home, std::move(folder))) {
    // On its own: a pass that stops (or is cancelled) leaves the sidecars already analysed to
    // be written, in order.
    asio::co_spawn(home, run(state_), asio::detached);
  }
  SidecarWriter(const SidecarWriter&) = delete;
  SidecarWriter& operator=(const SidecarWriter&) = delete;
  ~SidecarWriter() {
    state_->closed = true;
    state_->work.notify();
  }

  // Whether a sidecar could not be written; the pass then stops (finish gives the failure).
  bool failed() const { return state_->failure != nullptr; }

  // Starts writing `text()` to `target` once fewer than IN_FLIGHT sidecars are unfinished.
  asio::awaitable<void> add(fs::path target, std::function<std::string()> text, Written written) {
    auto state = state_;
    while (state->unfinished >= IN_FLIGHT && !state->failure) {
      co_await state->room.wait();
      co_await stop_if_cancelled();
    }
    auto prepare = [target = std::move(target), text = std::move(text)] {
      return platform::prepare_replace(target, text());
    };
    state->queue.push_back(Item{base::Started<platform::PreparedReplace>::start(
                                    state->workers, state->home, std::move(prepare)),
                                std::move(written)});
    ++state->unfinished;
    state->work.notify();
  }

  // Waits until every sidecar added is in place, then gives them in document order; or fails
  // with the first failure, after which nothing was renamed.
  asio::awaitable<std::vector<Written>> finish() {
    auto state = state_;
    state->closed = true;
    state->work.notify();
    while (!state->finished) {
      co_await state->done.wait();
      co_await stop_if_cancelled();
    }
    if (state->failure) std::rethrow_exception(state->failure);
    co_return std::move(state->written);
  }

 private:
  // Sidecars whose rename has not happened yet, at most.
  static constexpr std::size_t IN_FLIGHT = 16;

  struct Item {
    base::Started<platform::PreparedReplace> preparing;
    Written written;
  };

  // Shared with the writing coroutine, which may outlive the pass. Touched on the event loop
  // only.
  struct State {
    State(asio::any_io_executor w, const asio::any_io_executor& h, fs::path f)
        : workers(std::move(w)), home(h), folder(std::move(f)), work(h), room(h), done(h) {}
    asio::any_io_executor workers;
    asio::any_io_executor home;
    fs::path folder;
    std::deque<Item> queue;
    std::size_t unfinished = 0;
    bool closed = false;
    bool finished = false;
    std::exception_ptr failure;
    std::vector<Written> written;
    Signal work;  // an item was added, or the pass ended
    Signal room;  // items were settled
    Signal done;  // the writer has ended
  };

  static asio::awaitable<void> stop_if_cancelled() {
    asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

  static asio::awaitable<void> run(std::shared_ptr<State> state) {
    while (true) {
      while (state->queue.empty() && !state->closed) co_await state->work.wait();
      if (state->queue.empty()) break;
      std::vector<Item> batch(std::make_move_iterator(state->queue.begin()),
                              std::make_move_iterator(state->queue.end()));
      state->queue.clear();
      // Every temporary file is awaited, also after a failure, so that it is removed on the
      // pool and not left behind.
      std::vector<platform::PreparedReplace> files;
      std::size_t usable = 0;
      for (auto& item : batch) {
        try {
          files.push_back(co_await item.preparing.get());
          if (!state->failure) ++usable;
        } catch (...) {
          if (!state->failure) state->failure = std::current_exception();
        }
      }
      if (!files.empty()) {
        struct Committed {
          std::size_t count = 0;
          std::exception_ptr failure;
        };
        auto commit = [files = std::move(files), usable, folder = state->folder]() mutable {
          Committed done;
          try {
            for (; done.count < usable; ++done.count) files[done.count].commit();
          } catch (...) {
            done.failure = std::current_exception();
          }
          if (done.count > 0) platform::sync_folder(folder);
          files.clear();
          return done;
        };
        auto committing = base::run_on(state->workers, std::move(commit));
        const Committed committed = co_await std::move(committing);
        for (std::size_t i = 0; i < committed.count; ++i)
          state->written.push_back(std::move(batch[i].written));
        if (committed.failure && !state->failure) state->failure = committed.failure;
      }
      state->unfinished -= batch.size();
      state->room.notify();
    }
    state->finished = true;
    state->done.notify();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

asio::awaitable<json::object> process_folder(const AgentDefinition& agent, const fs::path& folder,
                                             OllamaClient& client, const std::string& model,
                                             const PassContext& context) {
  json::object summary = new_summary(agent);
  // Listed once: documents that arrive during the pass wait for the next one. A file that
  // failed MAX_ATTEMPTS times as it still is waits until it changes or the user retries it.
  const FailureLog failures(context.failures_file);
  struct Listed {
    std::vector<fs::path> pending;
    std::unordered_set<std::string> recorded;  // documents with a failure record
  };
  auto list = [&folder, &failures, &agent, &context, record = !context.failures_file.empty()] {
    Listed out;
    std::unordered_map<std::string, FailureRecord> known;
    if (record)
      for (auto& r : failures.read()) known.emplace(r.path, std::move(r));
    for (auto& document : find_pending_images(folder)) {
      auto it = known.find(base::to_utf8(document));
      if (it != known.end()) {
        if (it->second.waiting(stamp_of(document))) continue;
        out.recorded.insert(it->first);
      }
      out.pending.push_back(std::move(document));
    }
    // Once per folder, and only when something is to be read: the sidecars' hashes.
    if (context.copies && !out.pending.empty()) context.copies->load(agent.id, folder);
    return out;
  };
  auto listing = base::run_on(context.workers, std::move(list));
  const Listed listed = co_await std::move(listing);
  const std::vector<fs::path>& pending = listed.pending;
  auto home = co_await asio::this_coro::executor;

  // One model request at a time, in document order; preparations and waits overlap. Sidecars are
  // written while the next documents are with the model server, and their alerts join the summary
  // once they are on disk.
  SidecarWriter writer(context.workers, home, folder);
  auto settle = [&]() -> asio::awaitable<void> {
    auto finishing = writer.finish();
    auto written = co_await std::move(finishing);
    summary["processed"] = static_cast<std::int64_t>(written.size());
    auto& list = summary["alerts"].as_array();
    json::array copies;
    for (const auto& w : written) {
      for (const auto& a : w.alerts)
        list.emplace_back(json::object{
            {"file", w.file}, {"level", a.level}, {"field", a.field}, {"message", a.message}});
      if (!w.original.empty())
        copies.emplace_back(json::object{{"file", w.file}, {"original", w.original}});
    }
    if (!copies.empty()) summary["copies"] = std::move(copies);
  };

  // The readings of this pass by hash: their sidecars may not be on disk yet when a copy
  // follows.
  struct Reading {
    std::string file;
    std::string model;
    json::object data;
  };
  std::unordered_map<std::string, Reading> read_here;
  // The reading of the document this one is a byte copy of: recorded in the index, the same
  // size, and its sidecar still holding the same hash. A record that no longer holds is dropped.
  auto original_of = [&](const Prepared& p,
                         const std::string& file) -> asio::awaitable<std::optional<Reading>> {
    if (!context.copies || p.sha256.empty()) co_return std::nullopt;
    auto hit = context.copies->find(agent.id, folder, p.sha256);
    if (!hit || *hit == file) co_return std::nullopt;
    if (auto here = read_here.find(p.sha256); here != read_here.end() && here->second.file == *hit)
      co_return here->second;
    auto check = [&folder, name = *hit, sha256 = p.sha256,
                  size = p.size]() -> std::optional<Reading> {
      const fs::path original = folder / base::path_from_utf8(name);
      std::error_code ec;
      if (fs::file_size(original, ec) != size || ec) return std::nullopt;
      auto stored = read_sidecar(sidecar_path(original));
      if (!stored || stored->sha256 != sha256 || !stored->duplicate_of.empty() ||
          !stored->data_object())
        return std::nullopt;
      return Reading{name, stored->model.is_string() ? std::string(stored->model.get_string()) : "",
                     *stored->data_object()};
    };
    auto checking = base::run_on(context.workers, std::move(check));
    std::optional<Reading> found = co_await std::move(checking);
    if (!found) context.copies->forget(agent.id, folder, p.sha256, *hit);
    co_return found;
  };

  // Up to two documents are prepared ahead of the one with the model server: preparing a large
  // photo is bound by its decoder, which works serially, so a model quicker than that waits for
  // one preparation at a time otherwise.
  constexpr std::size_t PREPARED_AHEAD = 2;
  std::deque<base::Started<Prepared>> ahead;
  std::size_t started = 0;
  auto prepare_more = [&] {
    while (started < pending.size() && ahead.size() < PREPARED_AHEAD)
      ahead.push_back(prepare_ahead(pending[started++], context, home));
  };
  prepare_more();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const fs::path& document = pending[i];
    const std::string file = base::to_utf8(document.filename());
    if (context.progress) {
      // Documents that arrived after the pass counted them still show as part of it.
      const std::size_t done = context.done_before + i;
      context.progress(done, std::max(context.pass_total, context.done_before + pending.size()),
                       file);
    }
    base::Started<Prepared> preparing = std::move(ahead.front());
    ahead.pop_front();
    std::optional<Prepared> prepared;
    std::optional<json::object> data;
    std::optional<std::string> failure;
    std::exception_ptr stop;
    try {
      prepared = co_await preparing.get();
    } catch (const ImagingError& e) {
      failure = e.what();
    }
    // Another preparation starts once this one has ended and runs while the model reads.
    prepare_more();
    std::optional<Reading> original;
    if (prepared) {
      auto looking = original_of(*prepared, file);
      original = co_await std::move(looking);
    }
    if (prepared && original) {
      data = original->data;
    } else if (prepared) {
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
    // A sidecar that could not be written stops the pass too. The sidecars before are settled
    // first: a write's failure is the earlier one, and nothing of this document is written
    // once the pass has to stop.
    if (stop || writer.failed()) {
      co_await settle();
      if (stop) std::rethrow_exception(stop);
    }
    if (failure) {
      add_failure(summary, file, *failure);
      if (!context.failures_file.empty()) {
        auto keep = [&failures, document, reason = *failure] {
          if (auto stamp = stamp_of(document))
            failures.record(document, *stamp, reason, base::now_iso());
        };
        auto keeping = base::run_on(context.workers, std::move(keep));
        co_await std::move(keeping);
      }
      continue;
    }
    if (listed.recorded.contains(base::to_utf8(document))) {
      auto forget = [&failures, document] { failures.clear(document); };
      auto forgetting = base::run_on(context.workers, std::move(forget));
      co_await std::move(forgetting);
    }
    auto today = context.today ? context.today() : platform::local_today();
    auto alerts = evaluate_alerts(agent, *data, today);
    SidecarContent content{agent.id, model, {}, {}, alerts, prepared->pages};
    content.sha256 = prepared->sha256;
    std::string copied_from;
    if (original) {
      // The reading is the original's, so is the model that made it.
      if (!original->model.empty()) content.model = original->model;
      content.duplicate_of = document_id(agent.id, original->file);
      copied_from = std::move(original->file);
    } else if (context.copies && !prepared->sha256.empty()) {
      context.copies->add(agent.id, folder, prepared->sha256, file);
      read_here.insert_or_assign(prepared->sha256, Reading{file, model, *data});
    }
    content.data = std::move(*data);
    // Everything by value: the text is made on the pool, when the pass may have moved on.
    // "processed_at" is taken when the text is made.
    auto text = [content = std::move(content), carry = context.done_carry_file,
                 document]() mutable {
      content.processed_at = base::now_iso();
      std::vector<std::string> done;
      if (!carry.empty()) done = DoneCarry(carry).carried(document, content.alerts);
      return sidecar_text(std::move(content), std::move(done));
    };
    auto adding =
        writer.add(sidecar_path(document), std::move(text),
                   SidecarWriter::Written{file, std::move(alerts), std::move(copied_from)});
    co_await std::move(adding);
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
  if (limited.progress) {
    std::vector<fs::path> folders;
    for (const auto& agent : agents) folders.push_back(agent_folder(cfg, &agent));
    auto count = [folders = std::move(folders)] {
      std::size_t total = 0;
      for (const auto& folder : folders) total += count_pending_images(folder);
      return total;
    };
    auto counting = base::run_on(context.workers, std::move(count));
    limited.pass_total = co_await std::move(counting);
  }
  json::array summaries;
  std::exception_ptr failure;
  try {
    for (const auto& agent : agents) {
      auto summary =
          co_await process_folder(agent, agent_folder(cfg, &agent), client, model, limited);
      limited.done_before += static_cast<std::size_t>(summary.at("processed").as_int64() +
                                                      summary.at("failed").as_int64());
      summaries.emplace_back(std::move(summary));
    }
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
