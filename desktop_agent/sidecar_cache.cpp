/*
 * Builds snapshots of agent folders and reads again just those sidecars whose files may have
 * changed. A request goes through three steps: plan settles which documents the folder has and
 * what the last snapshot knew of them, look fills one slot for each document, and keep publishes
 * the result as the folder's last snapshot. The steps share one start time, taken before any file
 * is looked at, against which file times are judged old enough to rely on. The mutex guards the
 * map of last snapshots alone, so disk work runs outside it. Two requests for one folder may do
 * the same work; the later one to finish stays in the map.
 */
#include "desktop_agent/sidecar_cache.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "base/async.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace desktop_agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Longer than any step of a file system's clock (FAT keeps two seconds; Linux stamps files
// from a clock that moves in ticks of a few milliseconds).
constexpr std::int64_t CLOCK_STEP_NS = 2'000'000'000;

// Sidecars looked at by one task of the pool in one go: the folder is found once for them.
constexpr std::size_t LOOKS_PER_JOB = 256;

// Compares entry by entry in listing order. The same entries listed in another order count as
// different, which costs a rebuild of the shape but gives no wrong result.
bool same_listing(const FolderListing& a, const FolderListing& b) {
  const auto& x = a.items();
  const auto& y = b.items();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i].regular != y[i].regular || x[i].present != y[i].present ||
        a.name(x[i]) != b.name(y[i]))
      return false;
  return true;
}

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What base::text::lower gives, without its Unicode tables for the plain ASCII most names are.
std::string lower(std::string_view text) {
  return ascii(text) ? base::text::ascii_lower(text) : base::text::lower(text);
}

}  // namespace

SidecarCache::SidecarCache(Clock now)
    : now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

std::int64_t SidecarCache::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
}

std::string search_fold(std::string_view text) {
  // Plain ASCII has nothing to decompose and no combining marks.
  if (ascii(text)) return lower(text);
  // Decomposing comes first: it splits a letter such as "Š" into "S" and a combining mark, which
  // can then be dropped, and lower-casing leaves "s".
  return base::text::lower(base::text::drop_combining(base::text::nfkd(text)));
}

const std::shared_ptr<const CachedSidecar>& SidecarFolder::find(std::string_view document) const {
  // Static because the function returns a reference, which must stay valid after the call when
  // there is no such document.
  static const std::shared_ptr<const CachedSidecar> NONE;
  auto it = shape_->index.find(document);
  return it == shape_->index.end() ? NONE : read_[it->second];
}

// What plan hands to look and keep. The pointers in `known` point into the sidecar list of
// `before`, so `before` must be held as long as they are used.
struct SidecarCache::Plan {
  fs::path folder;
  std::optional<platform::FileLook> folder_look;
  bool trusted = false;
  std::shared_ptr<const SidecarFolder> before;
  std::shared_ptr<const SidecarFolder::Shape> shape;
  // What the last snapshot held for each document of `shape->order`, or null.
  std::vector<const std::shared_ptr<const CachedSidecar>*> known;
};

SidecarCache::Plan SidecarCache::plan(const fs::path& folder, std::int64_t started_ns) {
  Plan plan;
  plan.folder = folder;
  {
    std::lock_guard lock(mutex_);
    if (auto it = folders_.find(folder.native()); it != folders_.end()) plan.before = it->second;
  }
  const SidecarFolder* before = plan.before.get();
  // Looked at before the listing, never after: an entry added in between then shows as a changed
  // folder at the next request. A later look would already include that change and hide it.
  plan.folder_look = platform::look_at_file(folder);
  auto reuse = [&plan, before] {
    plan.shape = before->shape_;
    plan.known.reserve(before->read_.size());
    for (const auto& read : before->read_) plan.known.push_back(&read);
  };
  // The one path without a listing. It vouches for the names alone; rewriting a sidecar's content
  // need not touch the folder's times, so look still checks each file.
  if (before && before->trusted_ && plan.folder_look && before->folder_ == plan.folder_look) {
    plan.trusted = true;
    reuse();
    return plan;
  }
  bool links = false;
  FolderListing listing = list_folder(folder, &links);
  // A folder last changed 5 seconds before the start can be trusted; one changed 1 second before
  // cannot, as another change might leave the same time stamp. The next request then lists it
  // again.
  plan.trusted = plan.folder_look && !links &&
                 std::max(plan.folder_look->modified_ns, plan.folder_look->changed_ns) <
                     started_ns - CLOCK_STEP_NS;
  if (before && same_listing(before->shape_->listing, listing)) {
    // Nothing was added, removed or renamed: the order stands, each entry is looked at again.
    reuse();
    return plan;
  }
  // The listing is moved to its final place on the heap before any view is taken. Moving it later
  // could leave the views dangling, as a short string carries its characters inside itself.
  auto shape = std::make_shared<SidecarFolder::Shape>();
  // The views below point into the listing where it stays.
  shape->listing = std::move(listing);
  const FolderListing& kept = shape->listing;
  shape->documents = agent_documents(kept);
  // A sidecar whose document is gone is left out of the order. The document has to be present but
  // need not be a regular file.
  std::unordered_set<std::string_view> present;
  present.reserve(kept.items().size());
  for (const auto& item : kept.items())
    if (item.present) present.insert(kept.name(item));
  std::vector<std::pair<std::string, std::string_view>> keyed;
  for (const auto& item : kept.items()) {
    const std::string_view name = kept.name(item);
    const auto document = sidecar_document(name);
    if (document && present.contains(*document)) keyed.emplace_back(lower(name), name);
  }
  // Pairs compare by the lower-cased name and then by the name as it stands, so the order does not
  // depend on how the folder was listed.
  std::sort(keyed.begin(), keyed.end());
  shape->order.reserve(keyed.size());
  shape->index.reserve(keyed.size());
  for (const auto& [key, name] : keyed) {
    // The index takes the size before the push, which is the position the document is about to
    // get. The same position addresses its slot in the list of read sidecars.
    shape->index.emplace(*sidecar_document(name), shape->order.size());
    shape->order.push_back(*sidecar_document(name));
  }
  plan.known.reserve(shape->order.size());
  // Matched by name, since positions shift when documents come or go: one new document does not
  // make the others be read again.
  for (auto document : shape->order) {
    const std::shared_ptr<const CachedSidecar>* known = nullptr;
    if (before)
      if (auto it = before->shape_->index.find(document); it != before->shape_->index.end())
        known = &before->read_[it->second];
    plan.known.push_back(known);
  }
  plan.shape = std::move(shape);
  return plan;
}

void SidecarCache::look(const Plan& plan, std::size_t begin, std::size_t end,
                        std::int64_t started_ns, Read& read) {
  std::vector<std::string> names;
  names.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    names.emplace_back(plan.shape->order[i]);
    names.back() += SIDECAR_SUFFIX;
  }
  const auto looks = platform::look_at_files(plan.folder, names);
  for (std::size_t i = begin; i < end; ++i) {
    // `looks` starts at zero for each job: in a job that begins at 256, document 256 has looks[0].
    // A sidecar that can no longer be looked at keeps its null slot.
    const auto& look = looks[i - begin];
    if (!look) continue;
    // Null in two ways: the document is new to the cache, or its sidecar could not be read last
    // time. Both lead to a fresh read.
    if (const auto* known = plan.known[i]; known && *known) {
      const CachedSidecar& was = **known;
      if (was.settled && was.look == *look) {
        read[i] = *known;
        continue;
      }
    }
    // Read after the look, so a write between the two leaves an older look beside newer content,
    // and the next request sees a difference and reads again.
    auto stored = read_sidecar(plan.folder / base::path_from_utf8(names[i - begin]));
    if (!stored) continue;
    auto fresh = std::make_shared<CachedSidecar>();
    fresh->look = *look;
    fresh->settled = std::max(look->modified_ns, look->changed_ns) < started_ns - CLOCK_STEP_NS;
    fresh->stored = std::move(*stored);
    fresh->search = search_fold(plan.shape->order[i]);
    if (const auto* data = fresh->stored.data_object())
      for (const auto& member : *data) {
        if (member.value().is_null()) continue;
        // The space keeps the end of one value and the start of the next from forming a word that
        // neither holds.
        fresh->search += ' ';
        fresh->search += search_fold(base::json_io::text_form(member.value()));
      }
    read[i] = std::move(fresh);
  }
}

std::shared_ptr<const SidecarFolder> SidecarCache::keep(Plan& plan, Read read) {
  std::shared_ptr<const SidecarFolder> out;
  // Slots are compared as pointers, which look carries over for unchanged files. Giving back the
  // old snapshot itself matters: SnapshotMemo recognises an unchanged folder by that very pointer.
  if (plan.before && plan.before->shape_ == plan.shape && plan.before->read_ == read &&
      plan.before->folder_ == plan.folder_look && plan.before->trusted_ == plan.trusted) {
    out = plan.before;
  } else {
    auto made = std::make_shared<SidecarFolder>();
    made->shape_ = plan.shape;
    made->read_ = std::move(read);
    made->folder_ = plan.folder_look;
    made->trusted_ = plan.trusted;
    out = std::move(made);
  }
  std::shared_ptr<const SidecarFolder> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = folders_[plan.folder.native()];
    // Moved out instead of overwritten, so that the old snapshot is not destroyed while the mutex
    // is held.
    replaced = std::move(slot);
    slot = out;
  }
  // What no snapshot holds any more is freed here, off any lock (and off the event loop: the
  // callers keep on the pool).
  plan = {};
  replaced.reset();
  return out;
}

std::shared_ptr<const SidecarFolder> SidecarCache::snapshot(const fs::path& folder) {
  const std::int64_t started = now_ns();
  Plan p = plan(folder, started);
  // Starts with null in each slot; look fills those it can.
  Read read(p.shape->order.size());
  look(p, 0, read.size(), started, read);
  return keep(p, std::move(read));
}

asio::awaitable<std::vector<std::shared_ptr<const SidecarFolder>>> SidecarCache::snapshots(
    std::vector<fs::path> folders, asio::any_io_executor workers) {
  // The steps are named rather than temporaries of the co_await expressions: GCC 12 destroys
  // a lambda temporary there twice.
  const std::int64_t started = now_ns();
  // Sized up front, so that each parallel call writes to its own element and the vector never
  // moves under the others.
  std::vector<Plan> plans(folders.size());
  auto plan_one = [&](std::size_t f) { plans[f] = plan(folders[f], started); };
  co_await base::parallel_for(workers, folders.size(), std::move(plan_one));

  std::vector<Read> read(folders.size());
  struct Job {
    std::size_t folder, begin, end;
  };
  std::vector<Job> jobs;
  for (std::size_t f = 0; f < plans.size(); ++f) {
    const auto n = plans[f].shape->order.size();
    read[f].resize(n);
    // 600 documents make the jobs 0-256, 256-512 and 512-600. Their ranges do not overlap, so jobs
    // of one folder can write to the same vector without a lock. An empty folder makes no job but
    // still gets its snapshot below.
    for (std::size_t i = 0; i < n; i += LOOKS_PER_JOB)
      jobs.push_back({f, i, std::min(n, i + LOOKS_PER_JOB)});
  }
  auto look_one = [&](std::size_t j) {
    const Job& job = jobs[j];
    look(plans[job.folder], job.begin, job.end, started, read[job.folder]);
  };
  co_await base::parallel_for(workers, jobs.size(), std::move(look_one), base::large_read_tasks());

  // Kept on the pool: what the new snapshots no longer hold is freed there.
  auto keep_all = [&] {
    std::vector<std::shared_ptr<const SidecarFolder>> out;
    out.reserve(plans.size());
    for (std::size_t f = 0; f < plans.size(); ++f)
      out.push_back(keep(plans[f], std::move(read[f])));
    plans = {};
    read = {};
    jobs = {};
    return out;
  };
  auto keeping = base::run_on(workers, std::move(keep_all));
  co_return co_await std::move(keeping);
}

}  // namespace desktop_agent
