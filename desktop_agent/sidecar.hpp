// The sidecar, the result file beside each analysed document: its one writer, its one reader
// and the listing of an agent folder's documents with their sidecars. The folder pass writes
// sidecars; the chat, the recent results and the document views read them.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "desktop_agent/alerts.hpp"

namespace desktop_agent {

inline constexpr std::string_view SIDECAR_SUFFIX = ".zentadok.json";

// The document's whole file name with SIDECAR_SUFFIX appended, in the same folder.
std::filesystem::path sidecar_path(const std::filesystem::path& document);

// Every entry of one scan of a folder, in listing order; the names share one buffer, as large
// folders hold tens of thousands of them. The one listing of the document folders: pending
// documents, the chat's records and the recent results all start from it.
class FolderListing {
 public:
  // Eight bytes an entry: a file name has at most 255 bytes. `regular` and `present` are
  // judged through links (a link whose target is gone is not present).
  struct Item {
    std::uint32_t offset;
    std::uint16_t size;
    bool regular;
    bool present;
  };

  void add(std::string_view name, bool regular, bool present);
  const std::vector<Item>& items() const { return items_; }
  std::string_view name(const Item& item) const { return {names_.data() + item.offset, item.size}; }

 private:
  std::string names_;
  std::vector<Item> items_;
};

// One scan of the folder (empty when it cannot be listed). The entry types come from the
// listing itself; only links (and file systems that report no types) cost a stat.
FolderListing list_folder(const std::filesystem::path& folder);

// The file name of the document whose sidecar `name` would be, or nothing when `name` is not a
// sidecar's. A bare ".zentadok.json" is the sidecar of a document named "", which no folder holds.
std::optional<std::string_view> sidecar_document(std::string_view name);

// What the folder pass stores for one document.
struct SidecarContent {
  std::string agent;  // the id of the agent whose folder holds the document
  std::string model;  // the vision model that read it
  std::string processed_at;
  boost::json::object data;   // the typed field values, in schema order
  std::vector<Alert> alerts;  // in rule order
  std::optional<int> pages;   // a PDF's page count; nothing for photos
};

// The file's text: {"agent", "model", "processed_at", "data", "alerts", "needs_review"
// (whether a value of "data" is null), ["pages", "first_page_only"], ["done_alerts" when there
// are some, carried over from an earlier reading]}, indented by two spaces, with the platform's
// line ends.
std::string sidecar_text(SidecarContent content, std::vector<std::string> done_alerts = {});

// A sidecar as read back. Members are kept as stored: files made by hand or by an older
// version may lack some or hold other types.
struct StoredSidecar {
  boost::json::value agent;         // null when absent
  boost::json::value model;         // null when absent
  boost::json::value processed_at;  // null when absent
  std::optional<boost::json::value> data;
  boost::json::value alerts = boost::json::array();  // [] when absent
  boost::json::value needs_review;                   // null when absent
  bool first_page_only = false;                      // the stored value's truth
  std::vector<std::string> done_alerts;              // fields whose alerts the user has done

  // "data" as an object, or null when it is absent or not an object.
  const boost::json::object* data_object() const {
    return data && data->is_object() ? &data->get_object() : nullptr;
  }
};

// Reads one sidecar file; nothing when it cannot be read or is not a JSON object (damaged, or
// made by hand). Blocking.
std::optional<StoredSidecar> read_sidecar(const std::filesystem::path& sidecar);

// Rewrites a sidecar crash-safely after `change` edited its members as stored: their order is
// kept and new members go after them. Returns the new members, or nothing when the sidecar
// cannot be read or is not a JSON object (nothing is written then). Fails when the new file
// cannot be written, leaving the old one. Blocking.
std::optional<boost::json::object> update_sidecar(
    const std::filesystem::path& sidecar, const std::function<void(boost::json::object&)>& change);

// The names of the documents that one listing holds a sidecar for (whether those documents are
// there or not); the views point into the listing.
std::unordered_set<std::string_view> documents_with_sidecars(const FolderListing& listing);

// Orders file names code point by code point; ignoring case where the system's file names do.
void sort_file_names(std::vector<std::string_view>& names);

// One file directly in an agent folder that is not a sidecar.
struct AgentDocument {
  std::string file;       // the document's file name
  bool analysed = false;  // something is there under its sidecar's name
};

// Every regular file (judged through links) directly in the folder but sidecars, whatever its
// type, ordered by file name as sort_file_names orders; empty when the folder cannot be listed.
// Blocking: one scan of the folder, no look at each file.
std::vector<AgentDocument> list_agent_documents(const std::filesystem::path& folder);

}  // namespace desktop_agent
