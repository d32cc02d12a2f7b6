// Every document of every agent folder as the window's document view sees it: listed with its
// state, searched, filtered, sorted and paged; its picture and its bytes; the user's correction
// and confirmation written into its sidecar; a new reading, a retry, the CSV export. Used by the
// local API's document routes. Every call is blocking (folder scans, sidecars): run it on the
// worker pool; the listing also awaits, spreading the sidecars it reads over the pool.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/done_marks.hpp"
#include "desktop_agent/failures.hpp"
#include "desktop_agent/imaging.hpp"

namespace desktop_agent {

// No document has this id (or it is no longer there).
ZK_DEFINE_ERROR_OF_KIND(DocumentNotFound, base::Error, base::ErrorKind::not_found);
// The document is not in a state that allows the step (a correction of a document not yet
// read, a new reading that would drop the user's corrections).
ZK_DEFINE_ERROR_OF_KIND(DocumentConflict, base::Error, base::ErrorKind::busy);

// A correction that breaks the agent's field types; `problems` names each field:
// [{"loc": ["body", "data", name], "msg": Czech sentence, "type": short name}].
class CorrectionRejected : public base::Error {
 public:
  explicit CorrectionRejected(boost::json::array problems);
  std::string_view type_name() const noexcept override { return "CorrectionRejected"; }
  const boost::json::value* json_detail() const noexcept override { return &problems_; }

 private:
  boost::json::value problems_;
};

inline constexpr std::array<std::string_view, 4> DOCUMENT_STATES{"analysed", "pending", "failed",
                                                                 "unsupported"};
// The state filter knows one more: analysed and needing review.
inline constexpr std::array<std::string_view, 5> STATE_FILTERS{"analysed", "pending", "failed",
                                                               "unsupported", "review"};
inline constexpr std::array<std::string_view, 4> DOCUMENT_SORTS{"date", "amount", "processed_at",
                                                                "file"};
inline constexpr std::int64_t MAX_PAGE = 500;

struct DocumentQuery {
  std::string agent;  // an agent id; empty: every agent
  std::string q;      // words that must all occur in the file name or a value
  std::optional<std::chrono::year_month_day> from, to;  // on the agent's date field
  std::string state;                                    // one of STATE_FILTERS; empty: any
  std::string sort = "processed_at";                    // one of DOCUMENT_SORTS
  bool descending = true;
  std::int64_t offset = 0;
  std::int64_t limit = 50;  // 1 to MAX_PAGE
};

struct DocumentItem {
  std::string id;  // stable: the same file of the same agent keeps it
  std::string file;
  std::string agent;
  std::string agent_name;
  std::string state;                // one of DOCUMENT_STATES
  boost::json::value processed_at;  // null unless analysed
  boost::json::value needs_review;  // null unless analysed
  boost::json::value alerts = boost::json::array();
  boost::json::value data = boost::json::object();
  boost::json::value error;  // the Czech reason when failed or unsupported
  std::uint64_t size = 0;
  std::string modified;  // UTC, ISO 8601
  // The agent's fields, for the window's form: [{"name", "type", "label"}] in schema order.
  boost::json::value fields = boost::json::array();

  // {"id", "file", "agent", "agent_name", "state", "processed_at", "needs_review", "alerts",
  // "data", "error", "size", "modified", "fields"}
  boost::json::object to_json() const;
};

struct DocumentPage {
  std::size_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<DocumentItem> items;

  // {"total", "offset", "limit", "items"}
  boost::json::object to_json() const;
};

// The original bytes of a document.
struct DocumentFile {
  std::string file;
  std::string content_type;
  std::string bytes;
};

struct CsvExport {
  std::string file_name;  // doklady-YYYY-MM-DD.csv (the local date)
  std::string text;       // UTF-8 with BOM, ";" between cells, CR LF
};

// The id of a document: agent id and file name hashed, 20 URL-safe characters.
std::string document_id(std::string_view agent, std::string_view file);

// The reason shown for a file the program does not read: "Tento typ souboru program nečte
// (.docx)."
std::string unsupported_reason(std::string_view file);

// Whether a file in an agent folder is one of the program's own temporary files (a sidecar
// being written, a download not yet finished), which the view leaves out.
bool is_work_file(std::string_view name);

class Documents {
 public:
  struct Collaborators {
    std::function<std::vector<AgentDefinition>()> load_agents;
    FailureLog failures{failures_path()};
    // Where the done marks of a document read again wait for its new sidecar.
    DoneCarry done_carry{done_carry_path()};
    // Whether the program reads a type (can_read; tests stand in for a build without one).
    std::function<bool(std::string_view ext)> readable;
    // Today's local date for alert rules and the export's name.
    std::function<std::chrono::year_month_day()> today;
    std::function<std::string()> now;  // base::now_iso
    // How many bytes of pictures the preview cache holds at most.
    std::size_t preview_cache_bytes = 32 * 1024 * 1024;
  };
  explicit Documents(Collaborators collaborators);
  ~Documents();
  Documents(const Documents&) = delete;
  Documents& operator=(const Documents&) = delete;

  // The page of documents that fit `query`, with how many fit in all.
  DocumentPage list(const AppConfig& cfg, const DocumentQuery& query) const;
  // The same page, awaited: the steps run on `workers`, the sidecars not yet known read by
  // half the hardware threads at once.
  boost::asio::awaitable<DocumentPage> list(AppConfig cfg, DocumentQuery query,
                                            boost::asio::any_io_executor workers) const;
  // Every document that fits (offset and limit ignored) as CSV for a spreadsheet.
  CsvExport export_csv(const AppConfig& cfg, const DocumentQuery& query) const;

  // A JPEG of page `page` (from 1) and the page count; from a small cache while the file stays
  // as it is. DocumentNotFound; ImagingError of kind `invalid` for a document that cannot be
  // shown or a page it does not have.
  Preview preview(const AppConfig& cfg, std::string_view id, int page) const;
  DocumentFile file(const AppConfig& cfg, std::string_view id) const;
  // The document's path, for opening it with the system's program.
  std::filesystem::path path(const AppConfig& cfg, std::string_view id) const;

  // The user's values: checked against the agent's field types (CorrectionRejected), written
  // into the sidecar with "needs_review" and the alerts evaluated again and "edited_at".
  // DocumentConflict when the document has not been read. Returns the item as now listed.
  DocumentItem correct(const AppConfig& cfg, std::string_view id,
                       const boost::json::object& data) const;
  // "needs_review" false with "reviewed_at", whatever the values are.
  DocumentItem confirm(const AppConfig& cfg, std::string_view id) const;
  // Makes the document pending again: the sidecar and any failure record go. A corrected
  // document only with `discard_corrections` (else DocumentConflict).
  DocumentItem reanalyze(const AppConfig& cfg, std::string_view id, bool discard_corrections) const;
  // Forgets the failures of a failed document so that the next pass tries it at once.
  DocumentItem retry(const AppConfig& cfg, std::string_view id) const;

 private:
  struct Cache;
  struct Located;
  struct Entry;
  struct Listed;
  // The documents that fit, sorted; `folders` are the agents' folders, in their order.
  std::vector<Entry> collect(const std::vector<std::filesystem::path>& folders,
                             const std::vector<AgentDefinition>& agents,
                             const DocumentQuery& query) const;
  // The same from the folders already listed (one per agent; their names are moved out).
  std::vector<Entry> sift(const std::vector<std::filesystem::path>& folders,
                          const std::vector<AgentDefinition>& agents, const DocumentQuery& query,
                          std::vector<Listed>& listed) const;
  DocumentPage page_of(const std::vector<Entry>& entries, const DocumentQuery& query) const;
  Located locate(const AppConfig& cfg, std::string_view id) const;
  DocumentItem item_of(const Entry& entry) const;
  DocumentItem item_of(const AppConfig& cfg, const Located& doc) const;

  Collaborators c_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace desktop_agent
