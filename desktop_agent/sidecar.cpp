// Kept apart from the folder pass and its imaging library: the chat's records and the recent
// results read sidecars also in builds without one (the Windows build).
#include "desktop_agent/sidecar.hpp"

#include <algorithm>
#include <exception>

#include "base/json_io.hpp"
#include "base/text.hpp"
#include "desktop_agent/done_marks.hpp"
#include "platform/files.hpp"

namespace desktop_agent {

namespace fs = std::filesystem;
namespace json = boost::json;

fs::path sidecar_path(const fs::path& document) {
  fs::path sidecar = document;
  // += glues the suffix onto the file name; the / operator would look for it inside a folder of
  // the document's name. The extension stays, so "a.pdf" gives "a.pdf.zentadok.json" and does not
  // share a sidecar with "a.jpg".
  sidecar += SIDECAR_SUFFIX;
  return sidecar;
}

void FolderListing::add(std::string_view name, bool regular, bool present) {
  // The offset is the buffer's length before the append below, so the two statements must keep
  // this order. Adding "a.pdf" and then "b.jpg" gives offsets 0 and 5 in "a.pdfb.jpg". The append
  // may move the buffer, so views got from name() do not outlive a later add.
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

std::optional<std::string_view> sidecar_document(std::string_view name) {
  if (!name.ends_with(SIDECAR_SUFFIX)) return std::nullopt;
  return name.substr(0, name.size() - SIDECAR_SUFFIX.size());
}

std::string sidecar_text(SidecarContent content, std::vector<std::string> done_alerts) {
  // Worked out before "data" is moved into the sidecar below, which leaves content.data without
  // its members. An empty "data" needs no review.
  const bool needs_review =
      std::any_of(content.data.begin(), content.data.end(),
                  [](const auto& member) { return member.value().is_null(); });
  json::array alerts;
  for (const auto& a : content.alerts) alerts.emplace_back(a.to_json());
  json::object sidecar;
  sidecar["agent"] = content.agent;
  sidecar["model"] = content.model;
  sidecar["processed_at"] = content.processed_at;
  sidecar["data"] = std::move(content.data);
  sidecar["alerts"] = std::move(alerts);
  sidecar["needs_review"] = needs_review;
  // Both members depend on a page count: 3 pages store true for "first_page_only", 1 page stores
  // false, and without a count neither member is written.
  if (content.pages) {
    sidecar["pages"] = *content.pages;
    sidecar["first_page_only"] = *content.pages > 1;
  }
  if (!done_alerts.empty()) {
    json::array done;
    for (auto& f : done_alerts) done.emplace_back(std::move(f));
    sidecar[DONE_ALERTS] = std::move(done);
  }
  return base::json_io::write(sidecar, base::json_io::FILE_2);
}

std::optional<StoredSidecar> read_sidecar(const fs::path& sidecar) {
  json::value parsed;
  try {
    parsed = base::json_io::parse(platform::read_file(sidecar));
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable or damaged
  }
  if (!parsed.is_object()) return std::nullopt;
  auto& object = parsed.get_object();
  // Moves a member out of the parsed object, which is dropped afterwards anyway. An absent key
  // leaves the target at its default, so "alerts" stays [] and the others stay null.
  auto take = [&object](std::string_view key, json::value& into) {
    if (auto* v = object.if_contains(key)) into = std::move(*v);
  };
  StoredSidecar out;
  take("agent", out.agent);
  take("model", out.model);
  take("processed_at", out.processed_at);
  // Not done through take: the optional keeps an absent "data" apart from one stored as null.
  if (auto* v = object.if_contains("data")) out.data = std::move(*v);
  take("alerts", out.alerts);
  take("needs_review", out.needs_review);
  if (auto* v = object.if_contains("first_page_only"))
    out.first_page_only = base::json_io::truthy(*v);
  out.done_alerts = done_fields(object);
  return out;
}

std::optional<json::object> update_sidecar(const fs::path& sidecar,
                                           const std::function<void(json::object&)>& change) {
  json::value parsed;
  try {
    parsed = base::json_io::parse(platform::read_file(sidecar));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!parsed.is_object()) return std::nullopt;
  // Edits the parsed object in place, before anything is written: if `change` throws, the file
  // stays as it was.
  change(parsed.get_object());
  platform::replace_file(sidecar, base::json_io::write(parsed, base::json_io::FILE_2));
  return std::move(parsed.get_object());
}

std::unordered_set<std::string_view> documents_with_sidecars(const FolderListing& listing) {
  std::unordered_set<std::string_view> out;
  for (const auto& item : listing.items())
    if (auto document = sidecar_document(listing.name(item))) out.insert(*document);
  return out;
}

void sort_file_names(std::vector<std::string_view>& names) {
  if (platform::FILE_NAMES_IGNORE_CASE) {
    // Names equal but for case keep their listing order, which is why the sort is a stable one.
    std::stable_sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
      return base::text::lower(a) < base::text::lower(b);
    });
    return;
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
    // The first byte ends up highest and short names are filled with zero bytes: "ab" becomes
    // 0x6162000000000000. The cast to unsigned char matters for bytes from 0x80 up, which as
    // negative chars would overwrite the bytes already shifted in.
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i)
      head = (head << 8) | (i < n.size() ? static_cast<unsigned char>(n[i]) : 0u);
    keyed.push_back({head, n});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Equal heads prove nothing beyond eight bytes: "invoice_1.pdf" and "invoice_2.pdf" share
    // "invoice_", so the whole names decide.
    return a.head != b.head ? a.head < b.head : a.name < b.name;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) names[i] = keyed[i].name;
}

std::vector<AgentDocument> list_agent_documents(const fs::path& folder) {
  const FolderListing listing = list_folder(folder);
  // This set and the names below are views into `listing`, which therefore has to live to the end
  // of the function. The result copies each name into a string of its own.
  const auto analysed = documents_with_sidecars(listing);
  std::vector<std::string_view> names;
  for (const auto& item : listing.items()) {
    auto name = listing.name(item);
    if (item.regular && !sidecar_document(name)) names.push_back(name);
  }
  sort_file_names(names);
  std::vector<AgentDocument> out;
  out.reserve(names.size());
  for (auto name : names) out.push_back({std::string(name), analysed.contains(name)});
  return out;
}

}  // namespace desktop_agent
