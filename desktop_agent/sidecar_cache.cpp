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

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string search_fold(std::string_view text) {
  return base::text::lower(base::text::drop_combining(base::text::nfkd(text)));
}

const std::shared_ptr<const CachedSidecar>& SidecarFolder::find(std::string_view document) const {
  static const std::shared_ptr<const CachedSidecar> NONE;
  auto it = shape_->index.find(document);
  return it == shape_->index.end() ? NONE : read_[it->second];
}

struct SidecarCache::Plan {
  fs::path folder;
  std::shared_ptr<const SidecarFolder> before;
  std::shared_ptr<const SidecarFolder::Shape> shape;
  // What the last snapshot held for each document of `shape->order`, or null.
  std::vector<const std::shared_ptr<const CachedSidecar>*> known;
};

SidecarCache::Plan SidecarCache::plan(const fs::path& folder) {
  Plan plan;
  plan.folder = folder;
  FolderListing listing = list_folder(folder);
  {
    std::lock_guard lock(mutex_);
    if (auto it = folders_.find(folder.native()); it != folders_.end()) plan.before = it->second;
  }
  const SidecarFolder* before = plan.before.get();
  if (before && same_listing(before->shape_->listing, listing)) {
    // Nothing was added, removed or renamed: the order stands, each entry is looked at again.
    plan.shape = before->shape_;
    plan.known.reserve(before->read_.size());
    for (const auto& read : before->read_) plan.known.push_back(&read);
    return plan;
  }
  auto shape = std::make_shared<SidecarFolder::Shape>();
  // The views below point into the listing where it stays.
  shape->listing = std::move(listing);
  const FolderListing& kept = shape->listing;
  shape->documents = agent_documents(kept);
  std::unordered_set<std::string_view> present;
  present.reserve(kept.items().size());
  for (const auto& item : kept.items())
    if (item.present) present.insert(kept.name(item));
  std::vector<std::pair<std::string, std::string_view>> keyed;
  for (const auto& item : kept.items()) {
    const std::string_view name = kept.name(item);
    const auto document = sidecar_document(name);
    if (document && present.contains(*document)) keyed.emplace_back(base::text::lower(name), name);
  }
  std::sort(keyed.begin(), keyed.end());
  shape->order.reserve(keyed.size());
  shape->index.reserve(keyed.size());
  for (const auto& [key, name] : keyed) {
    shape->index.emplace(*sidecar_document(name), shape->order.size());
    shape->order.push_back(*sidecar_document(name));
  }
  plan.known.reserve(shape->order.size());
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

std::shared_ptr<const CachedSidecar> SidecarCache::look(const Plan& plan, std::size_t i,
                                                        std::int64_t started_ns) {
  const std::string_view document = plan.shape->order[i];
  std::string name(document);
  name += SIDECAR_SUFFIX;
  const fs::path path = plan.folder / base::path_from_utf8(name);
  const auto look = platform::look_at_file(path);
  if (!look) return nullptr;
  if (const auto* known = plan.known[i]; known && *known) {
    const CachedSidecar& was = **known;
    if (was.settled && was.look == *look) return *known;
  }
  auto read = read_sidecar(path);
  if (!read) return nullptr;
  auto fresh = std::make_shared<CachedSidecar>();
  fresh->look = *look;
  fresh->settled = std::max(look->modified_ns, look->changed_ns) < started_ns - CLOCK_STEP_NS;
  fresh->stored = std::move(*read);
  fresh->search = search_fold(document);
  if (const auto* data = fresh->stored.data_object())
    for (const auto& member : *data) {
      if (member.value().is_null()) continue;
      fresh->search += ' ';
      fresh->search += search_fold(base::json_io::text_form(member.value()));
    }
  return fresh;
}

std::shared_ptr<const SidecarFolder> SidecarCache::keep(
    Plan& plan, std::vector<std::shared_ptr<const CachedSidecar>> read) {
  std::shared_ptr<const SidecarFolder> out;
  if (plan.before && plan.before->shape_ == plan.shape && plan.before->read_ == read) {
    out = plan.before;
  } else {
    auto made = std::make_shared<SidecarFolder>();
    made->shape_ = plan.shape;
    made->read_ = std::move(read);
    out = std::move(made);
  }
  std::shared_ptr<const SidecarFolder> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = folders_[plan.folder.native()];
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
  Plan p = plan(folder);
  std::vector<std::shared_ptr<const CachedSidecar>> read(p.shape->order.size());
  for (std::size_t i = 0; i < read.size(); ++i) read[i] = look(p, i, started);
  return keep(p, std::move(read));
}

asio::awaitable<std::vector<std::shared_ptr<const SidecarFolder>>> SidecarCache::snapshots(
    std::vector<fs::path> folders, asio::any_io_executor workers) {
  // The steps are named rather than temporaries of the co_await expressions: GCC 12 destroys
  // a lambda temporary there twice.
  const std::int64_t started = now_ns();
  std::vector<Plan> plans(folders.size());
  auto plan_one = [&](std::size_t f) { plans[f] = plan(folders[f]); };
  co_await base::parallel_for(workers, folders.size(), std::move(plan_one));

  std::vector<std::vector<std::shared_ptr<const CachedSidecar>>> read(folders.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> jobs;  // (folder, document)
  for (std::size_t f = 0; f < plans.size(); ++f) {
    const auto n = plans[f].shape->order.size();
    read[f].resize(n);
    for (std::size_t i = 0; i < n; ++i)
      jobs.emplace_back(static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(i));
  }
  auto look_one = [&](std::size_t j) {
    const auto [f, i] = jobs[j];
    read[f][i] = look(plans[f], i, started);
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
