/*
 * Lists, filters, sorts and exports the documents of the agents' folders, serves their pictures
 * and bytes, and applies the user's corrections. A listing takes a snapshot of each folder's
 * sidecars, sifts it into light entries that borrow from the agents, the folders and the
 * snapshots, and makes full items only for the entries it answers with. Calls for one document
 * first find it by its id; those that change something then write or remove the sidecar or clear a
 * failure, and build the answer from a new listing. Pictures and look-alikes are cached under keys
 * that stop matching when their source changes.
 */
#include "desktop_agent/documents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "desktop_agent/alerts.hpp"
#include "desktop_agent/chat/records.hpp"
#include "desktop_agent/done_marks.hpp"
#include "desktop_agent/sidecar.hpp"
#include "desktop_agent/sidecar_cache.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"

namespace desktop_agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

CorrectionRejected::CorrectionRejected(json::array problems)
    : base::Error("Opravené hodnoty nesouhlasí s typy polí.", base::ErrorKind::invalid),
      problems_(std::move(problems)) {}

namespace {

// Query words, names of unread files and vendor names all go through this one folding; they could
// not be compared if one of them were folded differently.
std::string fold(std::string_view text) { return search_fold(text); }

// Folds first and then splits on spaces, tabs and line feeds. Runs of them yield no empty words,
// and a blank query yields no words, which the caller takes as no text filter.
std::vector<std::string> words_of(std::string_view q) {
  std::vector<std::string> out;
  std::string folded = fold(q);
  std::size_t i = 0;
  while (i < folded.size()) {
    while (i < folded.size() && (folded[i] == ' ' || folded[i] == '\t' || folded[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < folded.size() && folded[i] != ' ' && folded[i] != '\t' && folded[i] != '\n') ++i;
    if (i > start) out.push_back(folded.substr(start, i - start));
  }
  return out;
}

// The agent's field the date range and the date order use: "date" when it has one, else its
// first date field.
const ExtractionField* date_field(const AgentDefinition& agent) {
  const ExtractionField* first = nullptr;
  for (const auto& f : agent.extraction_schema) {
    if (f.type != "date") continue;
    // Returns at once, so the name wins wherever it stands: of the date fields issued, due, date
    // it is date, and without that one it is issued.
    if (f.name == "date") return &f;
    if (!first) first = &f;
  }
  return first;
}

// "amount" when the agent has it, else its first number field.
const ExtractionField* amount_field(const AgentDefinition& agent) {
  const ExtractionField* first = nullptr;
  for (const auto& f : agent.extraction_schema) {
    // Both number types qualify, and the first of either in schema order is the fallback.
    if (f.type != "number" && f.type != "integer") continue;
    if (f.name == "amount") return &f;
    if (!first) first = &f;
  }
  return first;
}

// The agent's text field that names the shop or vendor: "vendor" when it has one, else the first
// text field whose name says so.
const ExtractionField* vendor_field(const AgentDefinition& agent) {
  static constexpr std::string_view HINTS[] = {"vendor", "shop",   "store",    "merchant",
                                               "seller", "obchod", "prodejce", "dodavatel"};
  const ExtractionField* first = nullptr;
  for (const auto& f : agent.extraction_schema) {
    if (f.type != "string") continue;
    if (f.name == "vendor") return &f;
    const std::string name = base::text::ascii_lower(f.name);
    // A hint may stand anywhere in the lowercased name, so Shop_Name fits through shop. Only the
    // first such field is remembered, while the loop goes on looking for an exact vendor.
    if (!first && std::any_of(std::begin(HINTS), std::end(HINTS), [&](std::string_view hint) {
          return name.find(hint) != std::string::npos;
        }))
      first = &f;
  }
  return first;
}

}  // namespace

std::string document_id(std::string_view agent, std::string_view file) {
  std::string key(agent);
  // The zero byte keeps the two parts apart: without it, agent ab with file c and agent a with
  // file bc would get the same id.
  key.push_back('\0');
  key.append(file);
  // The id is the first 20 hex digits, that is 80 bits, of the hash. It depends on the agent's id
  // and the file name alone, so it survives a change of content but not a rename.
  return base::crypto::sha1_hex(key).substr(0, 20);
}

std::string unsupported_reason(std::string_view file) {
  std::string ext = extension_of(file);
  return fmt::format("Tento typ souboru program nečte ({}).", ext.empty() ? "bez přípony" : ext);
}

bool is_work_file(std::string_view name) {
  // Names of files still being written. Listings, lookups by id and done marks all skip them, so
  // such a file has no document of its own.
  return base::is_temp_name(name) || base::text::ascii_lower(name).ends_with(".part");
}

json::object DocumentItem::to_json() const {
  json::object out;
  out["id"] = id;
  out["file"] = file;
  out["agent"] = agent;
  out["agent_name"] = agent_name;
  out["state"] = state;
  out["processed_at"] = processed_at;
  out["needs_review"] = needs_review;
  out["alerts"] = alerts;
  out["data"] = data;
  out["error"] = error;
  out["size"] = size;
  out["modified"] = modified;
  out["fields"] = fields;
  // An empty id means there is no such document and goes out as null, so a reader need not test
  // for an empty text.
  auto id_or_null = [](const std::string& id) {
    return id.empty() ? json::value() : json::value(id);
  };
  out["duplicate_of"] = id_or_null(duplicate_of);
  out["possible_duplicate_of"] = id_or_null(possible_duplicate_of);
  return out;
}

json::object DocumentPage::to_json() const {
  json::array list;
  list.reserve(items.size());
  for (const auto& item : items) list.emplace_back(item.to_json());
  // The total counts all documents that fit the query, not those on this page, so a client can
  // work out how many pages there are.
  return {{"total", total}, {"offset", offset}, {"limit", limit}, {"items", std::move(list)}};
}

// ---------------------------------------------------------------------------------------------
// The pictures as last made, while each document stays as it is, and the look-alikes.

struct Documents::Cache {
  struct Picture {
    std::string key;
    std::shared_ptr<const Preview> preview;
  };

  std::mutex mutex;
  std::list<Picture> pictures;  // most recently used first
  // The look-alikes of a folder (by folder and the agent's fields), while its snapshot stays.
  SnapshotMemo<Lookalikes> lookalikes;
  // The sum of the JPEG sizes in the list; it must change together with the list, under the same
  // lock.
  std::size_t picture_bytes = 0;

  std::shared_ptr<const Preview> picture(const std::string& key) {
    std::lock_guard lock(mutex);
    for (auto it = pictures.begin(); it != pictures.end(); ++it)
      if (it->key == key) {
        // Moving the node to the front keeps the iterator valid, so it can still be read on the
        // next line.
        pictures.splice(pictures.begin(), pictures, it);
        return it->preview;
      }
    return nullptr;
  }

  void keep_picture(std::string key, std::shared_ptr<const Preview> preview, std::size_t bound) {
    // A picture larger than the whole bound would push out all the others and then itself, so it
    // is not kept at all.
    if (preview->jpeg.size() > bound) return;
    std::lock_guard lock(mutex);
    // Two callers that made the same picture at once both store it. Each copy is counted, the
    // newer is found first, and the older one ages out.
    picture_bytes += preview->jpeg.size();
    pictures.push_front({std::move(key), std::move(preview)});
    // Drops the least recently used first. With a bound of 10 and pictures of 4 and 4, adding 5
    // makes 13, and dropping the oldest leaves 9. The new picture is at the front and fits the
    // bound, so it stays.
    while (picture_bytes > bound) {
      picture_bytes -= pictures.back().preview->jpeg.size();
      pictures.pop_back();
    }
  }
};

// One document found by its id.
struct Documents::Located {
  AgentDefinition agent;
  fs::path folder;
  std::string file;
  fs::path path;
  bool has_sidecar = false;
};

// One document that fits a query, with what it is sorted by; its item is made only when it is
// answered (most of a large archive is counted, not shown).
struct Documents::Entry {
  // The agent and the folder are borrowed from the vectors the entry was made from; those must
  // outlive it and must not be resized meanwhile.
  const AgentDefinition* agent = nullptr;
  const fs::path* folder = nullptr;
  std::string file;
  // A view of a string literal, so it needs no owner.
  std::string_view state;
  // Also keeps alive the text that the date and processed views below point into.
  std::shared_ptr<const CachedSidecar> sidecar;  // analysed only
  std::string error;                             // failed or unsupported
  std::optional<FileStamp> stamp;                // when already looked at
  std::optional<std::string_view> date;          // views into the sidecar
  std::optional<std::string_view> processed;
  std::optional<double> amount;
  // The look-alike's file name, in the folder's look-alikes held here.
  const std::string* possible = nullptr;
  // Held only so that the pointer above stays valid, even if the cache drops this map for a newer
  // snapshot.
  std::shared_ptr<const Documents::Lookalikes> lookalikes;
};

Documents::Documents(Collaborators collaborators)
    : c_(std::move(collaborators)), cache_(std::make_unique<Cache>()) {
  // Collaborators left empty get the program's own here, so the methods call them without a test.
  // The list of agents gets no default at this place.
  if (!c_.readable) c_.readable = [](std::string_view ext) { return can_read(ext); };
  if (!c_.today) c_.today = [] { return platform::local_today(); };
  if (!c_.now) c_.now = [] { return base::now_iso(); };
  if (!c_.sidecars) c_.sidecars = std::make_shared<SidecarCache>();
}

Documents::~Documents() = default;

// One agent folder as listed: its documents and the sidecars of those analysed.
struct Documents::Listed {
  std::shared_ptr<const SidecarFolder> folder;
};

namespace {

bool asked_for(const DocumentQuery& query, const AgentDefinition& agent) {
  return query.agent.empty() || agent.id == query.agent;
}

}  // namespace

std::vector<Documents::Entry> Documents::collect(const std::vector<fs::path>& folders,
                                                 const std::vector<AgentDefinition>& agents,
                                                 const DocumentQuery& query) const {
  // Runs parallel to the agents. The slots of agents not asked for stay null, and sifting must
  // skip them by the same test before it uses a slot.
  std::vector<Listed> listed(agents.size());
  for (std::size_t a = 0; a < agents.size(); ++a) {
    if (!asked_for(query, agents[a])) continue;
    listed[a].folder = c_.sidecars->snapshot(folders[a]);
  }
  return sift(folders, agents, query, listed);
}

// Groups the folder's analysed documents by equal date, amount and vendor, and maps each document
// of a group to another one in it. The result is kept for the snapshot it was made from, so paging
// through an unchanged folder does the grouping once.
std::shared_ptr<const Documents::Lookalikes> Documents::lookalikes_of(const AgentDefinition& agent,
                                                                      const fs::path& folder,
                                                                      const Listed& listed) const {
  // One shared empty map for agents that lack one of the three fields, so callers need not test
  // for null.
  static const auto NONE = std::make_shared<const Lookalikes>();
  const ExtractionField* dated = date_field(agent);
  const ExtractionField* amounted = amount_field(agent);
  const ExtractionField* vendored = vendor_field(agent);
  if (!dated || !amounted || !vendored) return NONE;
  // The field names are part of the key because editing the agent can change which fields are
  // compared while the folder's snapshot stays the same.
  const std::string key =
      base::to_utf8(folder) + '\0' + dated->name + '\0' + amounted->name + '\0' + vendored->name;
  if (auto kept = cache_->lookalikes.find(key, listed.folder)) return kept;
  auto made = std::make_shared<Lookalikes>();
  Lookalikes& out = *made;
  const SidecarFolder& snapshot = *listed.folder;
  struct Member {
    std::string_view file;
    std::string_view sha256;
  };
  // The dates, file names and hashes are views into the snapshot, which the caller holds
  // throughout; only the folded vendor is a string of its own.
  std::map<std::tuple<std::string_view, double, std::string>, std::vector<Member>> groups;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const auto& sidecar = snapshot.sidecar(i);
    if (!sidecar) continue;
    const std::string_view file = snapshot.document(i);
    const StoredSidecar& s = sidecar->stored;
    const auto* data = s.data_object();
    // A byte copy is shown as such; it is no look-alike of its original.
    if (!data || !s.duplicate_of.empty()) continue;
    const auto* date = data->if_contains(dated->name);
    const auto* amount = data->if_contains(amounted->name);
    const auto* vendor = data->if_contains(vendored->name);
    // All three values must be there: two documents that both lack a vendor or a date say nothing
    // about being the same purchase.
    if (!date || !date->is_string() || date->get_string().empty() || !amount || !vendor ||
        !vendor->is_string())
      continue;
    auto number = _to_number(*amount);
    std::string shop = base::text::trim(fold(vendor->get_string()));
    if (!number || shop.empty()) continue;
    groups[{std::string_view(date->get_string()), *number, std::move(shop)}].push_back(
        {file, s.sha256});
  }
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    // Sorting by name makes the choice repeatable. For a and b with the same hash and c with
    // another, a and b both point to c, and c points to a. If all the hashes are equal and not
    // empty, nobody gets an entry.
    std::sort(members.begin(), members.end(),
              [](const Member& x, const Member& y) { return x.file < y.file; });
    // Each points to the first other member whose bytes differ from its own.
    for (const auto& m : members)
      for (const auto& other : members)
        if (other.file != m.file && (m.sha256.empty() || other.sha256 != m.sha256)) {
          out.emplace(m.file, other.file);
          break;
        }
  }
  return cache_->lookalikes.keep(key, listed.folder, std::move(made));
}

std::vector<Documents::Entry> Documents::sift(const std::vector<fs::path>& folders,
                                              const std::vector<AgentDefinition>& agents,
                                              const DocumentQuery& query,
                                              std::vector<Listed>& listed) const {
  std::map<std::string, FailureRecord, std::less<>> failures;
  // The key is copied from the record before the record is moved, because a pair builds its first
  // member first. If a path occurs twice, the first record stays.
  for (auto& r : c_.failures.read()) failures.emplace(r.path, std::move(r));
  const auto words = words_of(query.q);
  // The bounds become text once and are compared with the stored dates as text; for YYYY-MM-DD
  // that is the order of the calendar, as in 2024-09-30 before 2024-10-01.
  const std::optional<std::string> from =
      query.from ? std::optional(base::date_text(*query.from)) : std::nullopt;
  const std::optional<std::string> to =
      query.to ? std::optional(base::date_text(*query.to)) : std::nullopt;

  std::vector<Entry> out;
  for (std::size_t a = 0; a < agents.size(); ++a) {
    const auto& agent = agents[a];
    if (!asked_for(query, agent)) continue;
    const fs::path& folder = folders[a];
    const ExtractionField* dated = date_field(agent);
    const ExtractionField* amounted = amount_field(agent);
    const SidecarFolder& listing = *listed[a].folder;
    // Made from the whole folder before any filter, so a document can name a look-alike that the
    // query itself leaves out.
    const auto lookalikes = lookalikes_of(agent, folder, listed[a]);
    for (const auto& doc : listing.documents()) {
      if (is_work_file(doc.file)) continue;
      Entry e;
      e.agent = &agent;
      e.folder = &folder;
      // Null also when the document counts as analysed but its sidecar could not be read; such a
      // document goes on to the pending branch, not to the unsupported one.
      if (doc.analysed) e.sidecar = listing.find(doc.file);
      if (e.sidecar) {
        e.state = "analysed";
        if (auto other = lookalikes->find(doc.file); other != lookalikes->end()) {
          e.possible = &other->second;
          e.lookalikes = lookalikes;
        }
        const StoredSidecar& s = e.sidecar->stored;
        if (s.processed_at.is_string()) e.processed = s.processed_at.get_string();
        if (const auto* data = s.data_object()) {
          // A null value is treated like an absent one, so both sort last.
          auto value_of = [data](const ExtractionField* f) -> const json::value* {
            if (!f) return nullptr;
            const auto* v = data->if_contains(f->name);
            return v && !v->is_null() ? v : nullptr;
          };
          if (const auto* v = value_of(dated); v && v->is_string()) e.date = v->get_string();
          if (const auto* v = value_of(amounted)) e.amount = _to_number(*v);
        }
      } else if (!doc.analysed && !c_.readable(extension_of(doc.file))) {
        // Only for documents without a sidecar: one that was read before stays analysed even if
        // its type is no longer among the readable ones.
        e.state = "unsupported";
        e.error = unsupported_reason(doc.file);
      } else {
        // Waiting, or its sidecar is being written or damaged.
        e.state = "pending";
        // With no failures recorded, which spares building a path for each waiting document, there
        // is nothing to look up.
        if (!failures.empty()) {
          const fs::path path = folder / base::path_from_utf8(doc.file);
          auto failed = failures.find(base::to_utf8(path));
          if (failed != failures.end()) {
            e.stamp = stamp_of(path);
            // A failure holds only for the file as it was then. Once the document is replaced its
            // stamp differs, and it is pending again. The stamp is kept in the entry, so that
            // making the item needs no second look at the file.
            if (e.stamp && *e.stamp == failed->second.stamp) {
              e.state = "failed";
              e.error = failed->second.reason;
            }
          }
        }
      }

      if (!query.state.empty()) {
        // Review is not a state of its own but a filter: analysed documents whose sidecar says
        // true for needs_review. Any other value there, or none, does not fit.
        if (query.state == "review") {
          if (!e.sidecar || !e.sidecar->stored.needs_review.is_bool() ||
              !e.sidecar->stored.needs_review.get_bool())
            continue;
        } else if (e.state != query.state) {
          continue;
        }
      }
      // Both bounds are inclusive, and a document without a date fits no range that has a bound.
      if (from && (!e.date || *e.date < *from)) continue;
      if (to && (!e.date || *e.date > *to)) continue;
      if (!words.empty()) {
        // The view below may point into this string, so it has to live until the words are
        // searched. Analysed documents bring their prepared search text instead.
        const std::string own = e.sidecar ? std::string() : fold(doc.file);
        const std::string_view text = e.sidecar ? std::string_view(e.sidecar->search) : own;
        // Each word has to occur, in any order and also inside a longer word, so adding words only
        // narrows the result.
        const bool found = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
          return text.find(w) != std::string_view::npos;
        });
        if (!found) continue;
      }
      e.file = doc.file;
      out.push_back(std::move(e));
    }
  }

  // Documents without the sorted value go last in either order; ties keep agent and file order.
  // Sorted as indices: entries are large to move.
  const bool desc = query.descending;
  // The direction is applied only when both values exist. Amounts 5, none, 9 come out as 5, 9,
  // none ascending and 9, 5, none descending. Swapping the operands, rather than reversing the
  // result, is also what keeps ties in their first order.
  auto by = [desc](const auto& a, const auto& b) -> bool {
    if (!a || !b) return a && !b;
    return desc ? *b < *a : *a < *b;
  };
  std::vector<std::uint32_t> order(out.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto sort_by = [&](auto key) {
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return by(key(out[a]), key(out[b]));
    });
  };
  // A sort name other than date, amount and file falls through to the time of processing. The keys
  // are references or views into entries that stay in place until the sort is over.
  if (query.sort == "date")
    sort_by([](const Entry& e) -> const auto& { return e.date; });
  else if (query.sort == "amount")
    sort_by([](const Entry& e) -> const auto& { return e.amount; });
  else if (query.sort == "file")
    sort_by([](const Entry& e) { return std::optional<std::string_view>(e.file); });
  else
    sort_by([](const Entry& e) -> const auto& { return e.processed; });
  std::vector<Entry> sorted;
  sorted.reserve(out.size());
  // Each index occurs once, so each entry is moved once. Its views point into the shared sidecar
  // and not into the entry, and therefore stay valid.
  for (auto i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

namespace {

// Names, types and labels of the agent's fields in schema order. The label is taken without a
// test, so it relies on the catalog holding every field of the schema it was built from.
json::array fields_of(const AgentDefinition& agent) {
  json::array fields;
  const auto catalog = chat::build_catalog({agent});
  for (const auto& f : agent.extraction_schema)
    fields.emplace_back(
        json::object{{"name", f.name}, {"type", f.type}, {"label", catalog.find(f.name)->label()}});
  return fields;
}

// Gives one folder for each agent, also for those a query leaves out, so that one index serves
// both vectors.
std::vector<fs::path> folders_of(const AppConfig& cfg, const std::vector<AgentDefinition>& agents) {
  std::vector<fs::path> out;
  for (const auto& a : agents) out.push_back(agent_folder(cfg, &a));
  return out;
}

}  // namespace

DocumentItem Documents::item_of(const Entry& e) const {
  DocumentItem item;
  item.id = document_id(e.agent->id, e.file);
  item.file = e.file;
  item.agent = e.agent->id;
  item.agent_name = e.agent->name;
  item.state = std::string(e.state);
  if (e.sidecar) {
    const StoredSidecar& s = e.sidecar->stored;
    item.processed_at = s.processed_at;
    item.needs_review = s.needs_review;
    item.alerts = s.alerts;
    if (const auto* data = s.data_object()) item.data = *data;
    item.duplicate_of = s.duplicate_of;
  }
  // Look-alikes are found within one folder, so the other document belongs to the same agent and
  // its id is made with that agent's.
  if (e.possible) item.possible_duplicate_of = document_id(e.agent->id, *e.possible);
  if (!e.error.empty()) item.error = e.error;
  auto stamp = e.stamp ? e.stamp : stamp_of(*e.folder / base::path_from_utf8(e.file));
  // If the file vanished after the listing there is no stamp, and the size and the time keep their
  // defaults.
  if (stamp) {
    item.size = stamp->size;
    item.modified = stamp->modified;
  }
  return item;
}

DocumentPage Documents::list(const AppConfig& cfg, const DocumentQuery& query) const {
  const auto agents = c_.load_agents();
  const auto folders = folders_of(cfg, agents);
  return page_of(collect(folders, agents, query), query);
}

// The configuration and the query are taken by value, so they live in the coroutine's frame while
// it is suspended. The lambdas capture the frame by reference, which holds because each is awaited
// before the frame goes on.
asio::awaitable<DocumentPage> Documents::list(AppConfig cfg, DocumentQuery query,
                                              asio::any_io_executor workers) const {
  // The steps are named rather than temporaries of the co_await expressions: GCC 12 destroys
  // a lambda temporary there twice.
  std::vector<AgentDefinition> agents;
  std::vector<fs::path> folders;
  std::vector<fs::path> asked;
  auto prepare = [&] {
    agents = c_.load_agents();
    folders = folders_of(cfg, agents);
    for (std::size_t a = 0; a < agents.size(); ++a)
      if (asked_for(query, agents[a])) asked.push_back(folders[a]);
  };
  auto preparing = base::run_on(workers, std::move(prepare));
  co_await std::move(preparing);

  // Only the folders asked for are read. The snapshots are matched up again by position below, so
  // they have to come back in the order of the paths given.
  auto reading = c_.sidecars->snapshots(asked, workers);
  std::vector<std::shared_ptr<const SidecarFolder>> snapshots = co_await std::move(reading);

  // Sifted and freed on the pool: a hundred thousand sidecars are a long time of the loop.
  auto finish = [&] {
    std::vector<Listed> listed(agents.size());
    // The second index advances only for agents asked for. With agents A, B, C and a query for B,
    // the single snapshot 0 goes to slot 1 and the others stay null.
    for (std::size_t a = 0, next = 0; a < agents.size(); ++a)
      if (asked_for(query, agents[a])) listed[a].folder = std::move(snapshots[next++]);
    DocumentPage page = page_of(sift(folders, agents, query, listed), query);
    // The page holds copies of what it shows, so the snapshots can be released here, before
    // control returns to the awaiting side.
    snapshots = {};
    listed = {};
    return page;
  };
  auto finishing = base::run_on(workers, std::move(finish));
  co_return co_await std::move(finishing);
}

DocumentPage Documents::page_of(const std::vector<Entry>& entries,
                                const DocumentQuery& query) const {
  DocumentPage page;
  page.total = entries.size();
  page.offset = query.offset;
  page.limit = query.limit;
  // An offset past the end is cut to the end and gives an empty page with the true total. With 45
  // entries, offset 40 and limit 20, the page covers entries 40 to 44.
  const auto begin = std::min<std::size_t>(static_cast<std::size_t>(query.offset), entries.size());
  const auto end =
      std::min<std::size_t>(begin + static_cast<std::size_t>(query.limit), entries.size());
  // The field list is built once per agent on the page and then copied into each item, as building
  // it needs a catalog.
  std::map<const AgentDefinition*, json::array> fields;
  for (std::size_t i = begin; i < end; ++i) {
    const auto& e = entries[i];
    auto known = fields.find(e.agent);
    if (known == fields.end()) known = fields.emplace(e.agent, fields_of(*e.agent)).first;
    DocumentItem item = item_of(e);
    item.fields = known->second;
    page.items.push_back(std::move(item));
  }
  return page;
}

// Computes the ids anew for each lookup, so nothing has to be kept in step with the folders. An id
// of a renamed or removed document simply matches nothing.
Documents::Located Documents::locate(const AppConfig& cfg, std::string_view id) const {
  for (auto& agent : c_.load_agents()) {
    const fs::path folder = agent_folder(cfg, &agent);
    for (const auto& doc : list_agent_documents(folder)) {
      if (is_work_file(doc.file) || document_id(agent.id, doc.file) != id) continue;
      // Only a file that is what it says, directly in the folder: a link that leads out of it
      // is not served.
      fs::path path = folder / base::path_from_utf8(doc.file);
      std::error_code ec;
      if (fs::is_symlink(path, ec)) {
        const auto target = fs::canonical(path, ec);
        const auto home = fs::canonical(folder, ec);
        // If the link's target cannot be resolved, its path is empty and differs from the folder,
        // so that case is refused too. The break leaves this folder, and the search ends as not
        // found unless another agent has the id.
        if (ec || target.parent_path() != home) break;
      }
      return Located{std::move(agent), folder, doc.file, std::move(path), doc.analysed};
    }
  }
  throw DocumentNotFound("Doklad neexistuje.");
}

// Lists the document's agent again instead of patching a known item, so the answer shows the
// sidecar as it is after a change. A file that disappeared meanwhile ends as not found.
DocumentItem Documents::item_of(const AppConfig& cfg, const Located& doc) const {
  DocumentQuery one;
  one.agent = doc.agent.id;
  const std::vector<AgentDefinition> agents{doc.agent};
  const auto folders = folders_of(cfg, agents);
  for (const auto& e : collect(folders, agents, one))
    if (e.file == doc.file) {
      DocumentItem item = item_of(e);
      item.fields = fields_of(doc.agent);
      return item;
    }
  throw DocumentNotFound("Doklad neexistuje.");
}

// ---------------------------------------------------------------------------------------------
// Pictures and bytes

Preview Documents::preview(const AppConfig& cfg, std::string_view id, int page) const {
  const Located doc = locate(cfg, id);
  // The stamp is taken before the picture is made. If the document is replaced in between, the new
  // picture is stored under the old key, which the replaced file no longer asks for.
  const auto stamp = stamp_of(doc.path);
  if (!stamp) throw DocumentNotFound("Doklad neexistuje.");
  std::error_code ec;
  const auto modified = fs::last_write_time(doc.path, ec);
  // Size, time and page are part of the key, so a changed document misses the cache; its old
  // pictures are never cleared but age out of the list.
  const std::string key = fmt::format("{}\n{}\n{}\n{}", base::to_utf8(doc.path), stamp->size,
                                      modified.time_since_epoch().count(), page);
  if (auto kept = cache_->picture(key)) return *kept;
  std::shared_ptr<const Preview> made;
  try {
    made = std::make_shared<const Preview>(prepare_preview(doc.path, page));
  } catch (const ImagingError& e) {
    // Thrown anew with the kind set to invalid, keeping the message, so a document that cannot be
    // drawn counts as a problem of the request and not of the program.
    throw ImagingError(e.what(), base::ErrorKind::invalid);
  }
  cache_->keep_picture(key, made, c_.preview_cache_bytes);
  return *made;
}

DocumentFile Documents::file(const AppConfig& cfg, std::string_view id) const {
  const Located doc = locate(cfg, id);
  const std::string ext = extension_of(doc.file);
  // Keyed by extension alone, without a look at the content; an extension not in the map is served
  // as plain bytes.
  static const std::map<std::string, std::string, std::less<>> TYPES{
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},     {".png", "image/png"},
      {".webp", "image/webp"}, {".gif", "image/gif"},       {".heic", "image/heic"},
      {".heif", "image/heif"}, {".pdf", "application/pdf"}, {".txt", "text/plain; charset=utf-8"}};
  auto type = TYPES.find(ext);
  std::string bytes;
  try {
    bytes = platform::read_file(doc.path, 256ull * 1024 * 1024);
  } catch (const std::exception&) {
    // The file may have gone since it was located, so whatever goes wrong while reading is
    // reported as a missing document.
    throw DocumentNotFound("Doklad nelze přečíst.");
  }
  return {doc.file, type == TYPES.end() ? "application/octet-stream" : type->second,
          std::move(bytes)};
}

DocumentItem Documents::item(const AppConfig& cfg, std::string_view id) const {
  return item_of(cfg, locate(cfg, id));
}

fs::path Documents::path(const AppConfig& cfg, std::string_view id) const {
  return locate(cfg, id).path;
}

// ---------------------------------------------------------------------------------------------
// Corrections

namespace {

std::string quoted_label(const chat::FieldInfo& info) { return "„" + info.label() + "“"; }

// The value as stored for a field of `type`, or the message of the problem.
std::variant<json::value, std::string> checked(const std::string& type, const json::value& v) {
  // Null is accepted for each type: it is how the user empties a field. The document then needs
  // review again, since a null is left among its values.
  if (v.is_null()) return json::value(nullptr);
  if (type == "number") {
    if (v.is_double()) return v;
    // Whole numbers are stored as doubles, so that 5 becomes 5.0 and a number field holds one kind
    // of value.
    if (v.is_int64()) return json::value(static_cast<double>(v.get_int64()));
    if (v.is_uint64()) return json::value(static_cast<double>(v.get_uint64()));
    return std::string("musí být číslo");
  }
  if (type == "integer") {
    if (v.is_int64()) return v;
    // A value of another kind passes if it can be taken as a whole number, and it is then stored
    // as the integer and not as it came.
    if (auto whole = base::json_io::as_int64(v, true)) return json::value(*whole);
    return std::string("musí být celé číslo");
  }
  if (type == "date") {
    // Kept as the user sent it, not rewritten into another form. A blank text is no error but
    // empties the field.
    if (v.is_string() && base::parse_date_text(v.get_string())) return v;
    if (v.is_string() && base::text::trim(v.get_string()).empty()) return json::value(nullptr);
    return std::string("musí být datum ve tvaru RRRR-MM-DD");
  }
  if (type == "boolean") {
    if (v.is_bool()) return v;
    return std::string("musí být ano, nebo ne");
  }
  // All remaining types are treated as text, trimmed, with a blank one stored as null, so empty
  // strings do not count as filled in.
  if (!v.is_string()) return std::string("musí být text");
  std::string text = base::text::trim(v.get_string());
  if (text.empty()) return json::value(nullptr);
  return json::value(text);
}

json::array alerts_json(const std::vector<Alert>& alerts) {
  json::array out;
  for (const auto& a : alerts) out.emplace_back(a.to_json());
  return out;
}

bool any_null(const json::object& data) {
  return std::any_of(data.begin(), data.end(),
                     [](const auto& member) { return member.value().is_null(); });
}

// Whether the user has corrected the values of this sidecar.
bool corrected(const fs::path& sidecar) {
  try {
    auto parsed = base::json_io::parse(platform::read_file(sidecar));
    // The member that a correction writes; a mere confirmation writes another one and does not
    // count. A sidecar that cannot be read or parsed counts as not corrected, so it does not block
    // a new reading.
    return parsed.is_object() && parsed.get_object().contains("edited_at");
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Works in two phases: all values are checked and all problems gathered, and only then is the
// sidecar updated. A request with one bad value therefore changes nothing, and the user sees every
// problem at once.
DocumentItem Documents::correct(const AppConfig& cfg, std::string_view id,
                                const json::object& data) const {
  const Located doc = locate(cfg, id);
  if (!doc.has_sidecar)
    throw DocumentConflict("Doklad ještě nebyl přečten, opravit ho zatím nelze.");
  const auto catalog = chat::build_catalog({doc.agent});
  json::array problems;
  json::object changes;
  for (const auto& member : data) {
    // Named apart: clang 14 (the fuzz build) cannot capture a structured binding.
    const std::string_view name = member.key();
    const json::value& value = member.value();
    const auto field =
        std::find_if(doc.agent.extraction_schema.begin(), doc.agent.extraction_schema.end(),
                     [&](const ExtractionField& f) { return f.name == name; });
    if (field == doc.agent.extraction_schema.end()) {
      // Each problem names its place as a path through the request body, so a form can show the
      // message next to the right field.
      problems.emplace_back(json::object{
          {"loc", json::array{"body", "data", name}},
          {"msg", fmt::format("Pole {} agent {} nemá.", std::string_view(name), doc.agent.name)},
          {"type", "unknown_field"}});
      continue;
    }
    auto result = checked(field->type, value);
    if (auto* problem = std::get_if<std::string>(&result)) {
      problems.emplace_back(json::object{
          {"loc", json::array{"body", "data", name}},
          {"msg", fmt::format("Pole {} {}.", quoted_label(*catalog.find(field->name)), *problem)},
          {"type", field->type + "_type"}});
      continue;
    }
    changes[name] = std::get<json::value>(std::move(result));
  }
  if (!problems.empty()) throw CorrectionRejected(std::move(problems));

  const auto today = c_.today();
  const std::string now = c_.now();
  auto updated = update_sidecar(sidecar_path(doc.path), [&](json::object& sidecar) {
    // A sidecar whose data is missing or not an object starts from nothing; the corrected fields
    // are then filled and the rest become null.
    json::object stored;
    if (auto* d = sidecar.if_contains("data"); d && d->is_object()) stored = d->get_object();
    json::object next;
    // A correction wins over the stored value, and a field with neither becomes null. With fields
    // a, b, c, stored a=1 and x=7, and a correction b=2, the result is a=1, b=2, c=null, then x=7,
    // and the null in c asks for review.
    for (const auto& f : doc.agent.extraction_schema) {
      if (auto* c = changes.if_contains(f.name))
        next[f.name] = *c;
      else if (auto* s = stored.if_contains(f.name))
        next[f.name] = *s;
      else
        next[f.name] = nullptr;
    }
    // Values of fields the agent no longer has stay as they were.
    for (const auto& member : stored)
      if (!next.contains(member.key())) next[member.key()] = member.value();
    // The alerts are worked out from the merged values and put in place first, because the next
    // step compares the done marks with the alerts now in the sidecar.
    sidecar["alerts"] = alerts_json(evaluate_alerts(doc.agent, next, today));
    keep_done_where_alerted(sidecar);
    sidecar["needs_review"] = any_null(next);
    // The values are moved from here on, so this must come after the alerts and the test for
    // nulls, which both read them.
    sidecar["data"] = std::move(next);
    sidecar["edited_at"] = now;
  });
  if (!updated) throw DocumentConflict("Výsledek dokladu nelze přečíst, opravit ho nelze.");
  return item_of(cfg, doc);
}

DocumentItem Documents::confirm(const AppConfig& cfg, std::string_view id) const {
  const Located doc = locate(cfg, id);
  if (!doc.has_sidecar)
    throw DocumentConflict("Doklad ještě nebyl přečten, potvrdit ho zatím nelze.");
  const std::string now = c_.now();
  auto updated = update_sidecar(sidecar_path(doc.path), [&](json::object& sidecar) {
    // Clears only the request for review; the values and their alerts stay, even where a field is
    // still null. A later correction sets the flag anew from the values.
    sidecar["needs_review"] = false;
    sidecar["reviewed_at"] = now;
  });
  if (!updated) throw DocumentConflict("Výsledek dokladu nelze přečíst, potvrdit ho nelze.");
  return item_of(cfg, doc);
}

// Removes the sidecar, so that the document counts as unread again. The refusal comes first,
// before anything is touched; then the done marks are handed over, the sidecar is deleted, and any
// recorded failure is cleared.
DocumentItem Documents::reanalyze(const AppConfig& cfg, std::string_view id,
                                  bool discard_corrections) const {
  const Located doc = locate(cfg, id);
  const fs::path sidecar = sidecar_path(doc.path);
  if (doc.has_sidecar && !discard_corrections) {
    if (corrected(sidecar))
      throw DocumentConflict(
          "Doklad obsahuje vaše opravy. Znovu ho přečíst lze jen se zahozením oprav.");
  }
  // The marks of done alerts wait for the new reading, which keeps those that still apply.
  if (doc.has_sidecar) {
    const auto stored = read_sidecar(sidecar);
    // The marks exist only in the sidecar, so they must be taken before it is removed. An
    // unreadable one hands over an empty list.
    c_.done_carry.keep(doc.path, stored ? stored->done_alerts : std::vector<std::string>{});
  }
  std::error_code ec;
  // Removing a sidecar that is not there is no error, so a document never read passes through here
  // as well.
  fs::remove(sidecar, ec);
  if (ec) throw DocumentConflict("Výsledek dokladu nelze odstranit.");
  platform::sync_folder(doc.folder);
  // Without this, an old failure with the same stamp would make the document show as failed
  // instead of pending.
  c_.failures.clear(doc.path);
  return item_of(cfg, doc);
}

// Clears only the recorded failure and leaves any sidecar alone, so a failed document turns
// pending, while an analysed one stays as it is.
DocumentItem Documents::retry(const AppConfig& cfg, std::string_view id) const {
  const Located doc = locate(cfg, id);
  c_.failures.clear(doc.path);
  return item_of(cfg, doc);
}

}  // namespace desktop_agent

// ---------------------------------------------------------------------------------------------
// Export

namespace desktop_agent {

namespace {

std::string czech_date(std::string_view iso) {
  // Only the first ten characters are parsed, which drops the time: 2024-03-05T10:00:00 becomes 5.
  // 3. 2024. A text that does not parse is returned whole.
  auto d = base::parse_date_text(iso.substr(0, std::min<std::size_t>(iso.size(), 10)));
  if (!d) return std::string(iso);
  return fmt::format("{}. {}. {}", static_cast<unsigned>(d->day()),
                     static_cast<unsigned>(d->month()), static_cast<int>(d->year()));
}

// A cell of text from outside: quoted when it holds a separator, a quote or a line end, and
// prefixed when a spreadsheet would take it for a formula.
std::string text_cell(std::string_view text) {
  std::string out;
  // The apostrophe is added before the quoting, so it ends up inside the quotes. The text =1;"x"
  // becomes '=1;"x" and then "'=1;""x""".
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
    out = "'";
  out.append(text);
  if (out.find_first_of(";\"\r\n") == std::string::npos) return out;
  std::string quoted = "\"";
  for (char ch : out) {
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  quoted += '"';
  return quoted;
}

std::string value_cell(const std::string& type, const json::value& v) {
  if (v.is_null()) return "";
  if (v.is_bool()) return v.get_bool() ? "ano" : "ne";
  if (v.is_double()) {
    std::string n = base::json_io::number_text(v.get_double());
    // The text 1250.0 loses its ending and becomes 1250, and 1250.5 becomes 1250,5. The comma
    // needs no quoting because the cells are separated by semicolons, and a negative number gets
    // no apostrophe because it does not pass through the text cell.
    if (n.ends_with(".0")) n.resize(n.size() - 2);
    std::replace(n.begin(), n.end(), '.', ',');
    return n;
  }
  if (v.is_int64() || v.is_uint64()) return base::json_io::text_form(v);
  // A date field that holds something else goes on to the text cell, where it is quoted and
  // prefixed like any text from outside.
  if (v.is_string() && type == "date" && base::parse_date_text(v.get_string()))
    return czech_date(v.get_string());
  return text_cell(base::json_io::text_form(v));
}

}  // namespace

// Writes every document that fits the query, in its sort order; the offset and the limit play no
// part here.
CsvExport Documents::export_csv(const AppConfig& cfg, const DocumentQuery& query) const {
  const auto agents = c_.load_agents();
  const auto folders = folders_of(cfg, agents);
  const auto entries = collect(folders, agents, query);
  std::vector<AgentDefinition> shown;
  for (const auto& a : agents)
    if (query.agent.empty() || a.id == query.agent) shown.push_back(a);
  // The columns are the fields of all agents shown, so a row leaves empty the columns of fields
  // its own agent does not have.
  const auto catalog = chat::build_catalog(shown);

  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding; without it
  // accented letters may come out wrong.
  std::string out = "\xEF\xBB\xBF";
  // Joins the cells as they are, so each must already be escaped by the time it gets here.
  auto row = [&out](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ';';
      out += cells[i];
    }
    out += "\r\n";
  };
  std::vector<std::string> header{"Soubor", "Agent", "Přečteno"};
  // The header and the rows walk the same catalog between the same fixed columns, and the two have
  // to be changed together.
  for (const auto& f : catalog) header.push_back(text_cell(f.label()));
  header.push_back("Stav");
  row(header);
  static const std::map<std::string, std::string, std::less<>> STATES{{"analysed", "přečteno"},
                                                                      {"pending", "čeká"},
                                                                      {"failed", "nepřečteno"},
                                                                      {"unsupported", "nečte se"}};
  for (const auto& e : entries) {
    const DocumentItem item = item_of(e);
    std::vector<std::string> cells{
        text_cell(item.file), text_cell(item.agent_name),
        item.processed_at.is_string() ? czech_date(item.processed_at.get_string()) : std::string()};
    const json::object* data = item.data.is_object() ? &item.data.get_object() : nullptr;
    for (const auto& f : catalog) {
      const json::value* v = data ? data->if_contains(f.name) : nullptr;
      // A missing value still gives an empty cell, as otherwise the cells after it would slide
      // into the wrong columns.
      cells.push_back(v ? value_cell(f.type, *v) : std::string());
    }
    // Throws for a state not in the map, so a state added to the sifting needs a name here too.
    std::string state = STATES.at(item.state);
    if (item.state == "analysed" && item.needs_review.is_bool() && item.needs_review.get_bool())
      state = "k ověření";
    cells.push_back(state);
    row(cells);
  }
  return {"doklady-" + base::date_text(c_.today()) + ".csv", std::move(out)};
}

}  // namespace desktop_agent
