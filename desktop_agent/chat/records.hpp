// What the chat works on: one record per analysed document (from the sidecars of every agent
// folder, as they are at each question), the catalog of fields the agents define, and the
// text functions that make every answer show values, dates and amounts the same way.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/config.hpp"

namespace desktop_agent {
class SidecarCache;
template <class T>
class SnapshotMemo;
}  // namespace desktop_agent

namespace desktop_agent::chat {

// An empty "data", shared by the records made without values.
const std::shared_ptr<const boost::json::object>& no_data();

// One analysed document as the chat sees it.
struct DocRecord {
  std::string file;    // the document's file name
  std::string path;    // the document's full path
  std::string folder;  // the agent folder that holds it
  std::string agent_id;
  std::string agent_name;
  // The sidecar's "data" as stored, shared with the sidecar cache that read it (a hundred
  // thousand records would otherwise hold every value twice); never null.
  std::shared_ptr<const boost::json::object> data = no_data();
  bool needs_review = false;
  bool first_page_only = false;
  std::string sha256;  // of the document's bytes, as its sidecar holds it; "" when unknown

  // {"file", "path", "folder", "agent", "agent_name", "needs_review"}: what answers and
  // conversations carry for each document they rest on.
  boost::json::object source() const;
};

// One field name across all agents that define it.
struct FieldInfo {
  std::string name;
  std::string type;         // type of the first agent that defines the field
  std::string description;  // description of the first agent that defines the field
  std::vector<std::string> agents;

  // The fixed friendly label, else the description (or name) cut at the first ".", "," or "("
  // and to 40 characters.
  std::string label() const;
};

// Field names in the order in which the agents (and each agent's schema) first name them.
class FieldCatalog {
 public:
  const FieldInfo* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Adds `agent_id` to the entry of `field`, creating the entry the first time.
  void add(const ExtractionField& field, const std::string& agent_id);

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<FieldInfo> entries_;
};

using AgentsById = std::map<std::string, AgentDefinition, std::less<>>;

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> FRIENDLY_LABELS{{
    {"amount", "částka"},
    {"vat_amount", "DPH"},
    {"vat_rate", "sazba DPH"},
    {"date", "datum"},
    {"vendor", "obchodník"},
    {"ico", "IČO"},
    {"stk_date", "termín STK"},
    {"odometer_km", "stav tachometru"},
    {"spz", "SPZ"},
    {"work_done", "provedené práce"},
    {"valid_from", "platnost od"},
    {"valid_to", "platnost do"},
    {"control_date", "termín kontroly"},
    {"notice_period", "výpovědní lhůta"},
    {"contract_number", "číslo smlouvy"},
}};

inline constexpr std::array<std::string_view, 7> MONEY_HINTS{
    "amount", "price", "cena", "castka", "total", "vat_amount", "premium"};

// Every usable sidecar of every agent folder, read afresh: agents in the given order, documents
// within a folder by lower-cased name. Bad files are passed over; never fails for one of them.
std::vector<DocRecord> load_records(const AppConfig& cfg,
                                    const std::vector<AgentDefinition>& agents);
// The same records from `cache` (a fresh one when null): only the sidecars changed since its
// last request are read. The folder listings and the file reads are spread over `workers`; the
// result completes on the caller's executor and keeps the order above.
boost::asio::awaitable<std::vector<DocRecord>> load_records(
    AppConfig cfg, std::vector<AgentDefinition> agents, boost::asio::any_io_executor workers,
    std::shared_ptr<SidecarCache> cache = nullptr);

// The records of one question in their order, each agent folder's as one part, which later
// questions share while that folder's sidecars stay as they are.
class Records {
 public:
  using Part = std::shared_ptr<const std::vector<DocRecord>>;
  Records() = default;
  // Records held elsewhere, for as long as this lives.
  explicit Records(const std::vector<DocRecord>& borrowed);

  void add(Part part);
  const std::vector<Part>& parts() const { return parts_; }
  std::size_t size() const { return size_; }

 private:
  std::vector<Part> parts_;
  std::size_t size_ = 0;
};

// Each agent folder's records as made from its last snapshot, by folder and agent.
using RecordMemory = SnapshotMemo<std::vector<DocRecord>>;

// The records of the same order from `cache`, a folder's part made again only when its snapshot
// differs from the one `memory` made it from (both fresh when null).
boost::asio::awaitable<Records> load_record_set(AppConfig cfg, std::vector<AgentDefinition> agents,
                                                boost::asio::any_io_executor workers,
                                                std::shared_ptr<SidecarCache> cache,
                                                std::shared_ptr<RecordMemory> memory);

FieldCatalog build_catalog(const std::vector<AgentDefinition>& agents);
AgentsById agents_by_id(const std::vector<AgentDefinition>& agents);

// For comparisons: the text form (null, false, zero and "" give ""), decomposed (NFKD),
// without combining marks, lower-cased and trimmed.
std::string norm(const boost::json::value& value);
std::string norm(std::string_view text);

// "5. 1. 2025".
std::string fmt_date(std::chrono::year_month_day date);
// Czech number: U+00A0 between thousands, decimal comma, two decimals rounded half to even
// on the exact binary value; money drops ",00" and ends in " Kč".
std::string fmt_number(double value, bool money);
bool is_money(std::string_view field_name);

// One stored value for an answer; `info` (may be null) decides dates and numbers.
std::string _fmt_value(const boost::json::value& value, const FieldInfo* info);
// The first filled required text field of the record's agent (or any text field when none is
// required), else the file name.
std::string title_of(const DocRecord& record, const AgentsById& agents_by_id);

}  // namespace desktop_agent::chat
