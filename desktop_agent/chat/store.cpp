/*
 * Keeps each conversation in a file whose name, not the id stored inside it, is its identity;
 * path_of checks an id before any path is built from it. Saving caps the messages, stamps the
 * time, replaces the file and then notes its summary with size and modification time. Listing
 * reuses a note while both values still match and parses the file otherwise. Creating a
 * conversation saves it and then prunes through that same listing. Copies of a store share the
 * notes, whose mutex is held for map access but not while files are read.
 */
#include "desktop_agent/chat/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/crypto.hpp"
#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "desktop_agent/chat/errors.hpp"
#include "desktop_agent/chat/records.hpp"
#include "desktop_agent/config_paths.hpp"
#include "platform/files.hpp"

namespace desktop_agent::chat {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t ID_LENGTH = 32;
constexpr std::size_t MAX_TITLE = 60;
constexpr std::string_view NEW_TITLE = "Nová konverzace";

[[noreturn]] void not_found() { throw ChatNotFound("Konverzace neexistuje."); }

// "updated" as the list sorts it: missing or empty counts as the empty text.
std::string updated_key(const json::object& summary) {
  // at() throws on an absent member, but summary_of writes "updated" even when the file lacks it,
  // as null, which becomes the empty text below.
  const json::value& v = summary.at("updated");
  if (!base::json_io::truthy(v)) return "";
  return base::json_io::text_form(v);
}

json::object summary_of(const std::string& id, const json::object& c) {
  auto member = [&](std::string_view key) {
    const json::value* v = c.if_contains(key);
    return v ? *v : json::value(nullptr);
  };
  const json::value* messages = c.if_contains("messages");
  json::object summary;
  summary["id"] = id;  // the file's own name, whatever the file says
  summary["title"] = member("title");
  summary["updated"] = member("updated");
  // A missing or non-array "messages" counts as 0, so it does not keep the conversation out of the
  // list.
  summary["messages"] = static_cast<std::int64_t>(
      messages && messages->is_array() ? messages->get_array().size() : 0);
  return summary;
}

}  // namespace

bool is_valid_id(std::string_view id) {
  return id.size() == ID_LENGTH && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string new_conversation_id() {
  std::string bytes = base::crypto::random_bytes(16);
  // The high half of byte 6 becomes 4, the UUID version: 0xAB turns into 0x4B.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  // The top two bits of byte 8 become binary 10, the UUID variant: 0xFF turns into 0xBF.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  std::string out;
  // Two digits with a leading zero for each byte give the 32 characters that is_valid_id demands.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

ChatStore::ChatStore(std::optional<fs::path> folder, Clock clock)
    : folder_(folder ? std::move(*folder) : agent_home() / "chat"), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::string ChatStore::timestamp() const { return base::iso_utc(clock_()); }

fs::path ChatStore::path_of(const json::value& id) const {
  // A valid id has only hexadecimal digits, so neither a separator nor ".." can enter the path
  // built below.
  if (!id.is_string() || !is_valid_id(id.get_string())) not_found();
  return folder_ / (std::string(id.get_string()) + ".json");
}

json::object ChatStore::create(std::string_view title) {
  fs::create_directories(folder_);
  // Trimming comes before the cut, so leading blanks do not use up the limit. A title of blanks
  // alone ends up empty and gets NEW_TITLE.
  std::string name = base::text::cut(base::text::trim(title), MAX_TITLE);
  std::string now = timestamp();
  json::object conversation;
  conversation["id"] = new_conversation_id();
  conversation["title"] = name.empty() ? std::string(NEW_TITLE) : name;
  conversation["created"] = now;
  conversation["updated"] = now;
  conversation["messages"] = json::array();
  save(conversation);
  // Runs after the save so that the new file is counted: with 100 readable conversations already
  // there, the listing shows 101 and one goes.
  prune();
  return conversation;
}

void ChatStore::save(json::object& conversation) {
  if (auto* messages = conversation.if_contains("messages"); messages && messages->is_array()) {
    auto& list = messages->get_array();
    // Cuts from the front: of 203 messages the first 3 go.
    if (list.size() > MAX_MESSAGES)
      list.erase(list.begin(), list.begin() + std::ptrdiff_t(list.size() - MAX_MESSAGES));
  }
  conversation["updated"] = timestamp();
  const json::value* id = conversation.if_contains("id");
  // A conversation without an id arrives as null, which path_of refuses before anything is
  // written.
  fs::path target = path_of(id ? *id : json::value());
  fs::create_directories(folder_);
  platform::replace_file(target, base::json_io::write(conversation, base::json_io::FILE_1));
  // Must follow the replacement, because the noted size and time have to be those of the new file.
  remember(target, conversation);
}

void ChatStore::remember(const fs::path& file, const json::object& conversation) const {
  std::error_code size_ec, time_ec;
  auto size = fs::file_size(file, size_ec);
  auto modified = fs::last_write_time(file, time_ec);
  if (size_ec || time_ec) return;
  std::string name = base::to_utf8(file.filename());
  json::object summary = summary_of(name.substr(0, name.size() - 5), conversation);
  std::lock_guard lock(summaries_->mutex);
  summaries_->by_name[name] = Summary{size, modified, std::move(summary)};
}

json::object ChatStore::get(std::string_view id) const {
  fs::path path = path_of(json::string(id));
  std::error_code ec;
  if (!fs::exists(path, ec)) not_found();
  json::value parsed;
  try {
    parsed = base::json_io::parse(platform::read_file(path));
  } catch (const std::exception&) {
    throw ChatError("Konverzaci nelze přečíst.");
  }
  if (!parsed.is_object()) throw ChatError("Konverzaci nelze přečíst.");
  // The file name is the conversation's identity. A stored id that says otherwise would make
  // the next save write another conversation's file, so it gives way here and on disk at the
  // next save.
  json::object& conversation = parsed.get_object();
  if (json::value* stored = conversation.if_contains("id")) {
    if (!stored->is_string() || stored->get_string() != id) *stored = json::string(id);
  } else {
    json::object with_id;
    // Boost.JSON objects keep insertion order, so adding the id first puts it at the head of the
    // file, as in a conversation made by create.
    with_id["id"] = json::string(id);
    for (auto& member : conversation) with_id[member.key()] = std::move(member.value());
    return with_id;
  }
  return std::move(conversation);
}

std::vector<json::object> ChatStore::list() const {
  std::vector<json::object> out;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return out;
  std::unordered_map<std::string, Summary> seen;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = base::to_utf8(it->path().filename());
    // The length test keeps the subtraction from wrapping on short names; the empty id then fails
    // is_valid_id.
    const std::string id = name.size() > 5 ? name.substr(0, name.size() - 5) : std::string();
    if (!name.ends_with(".json") || !is_valid_id(id)) continue;
    std::error_code size_ec, time_ec;
    // Taken before the file is read: if it is replaced in between, the note carries the old values
    // and the next listing reads the file again.
    auto size = it->file_size(size_ec);
    auto modified = it->last_write_time(time_ec);
    if (size_ec || time_ec) continue;
    {
      std::lock_guard lock(summaries_->mutex);
      if (auto known = summaries_->by_name.find(name); known != summaries_->by_name.end() &&
                                                       known->second.size == size &&
                                                       known->second.modified == modified) {
        out.push_back(known->second.summary);
        seen.emplace(name, known->second);
        continue;
      }
    }
    json::value parsed;
    try {
      parsed = base::json_io::parse(platform::read_file(it->path()));
    } catch (const std::exception&) {
      continue;
    }
    if (!parsed.is_object()) continue;
    json::object summary = summary_of(id, parsed.get_object());
    out.push_back(summary);
    seen.emplace(name, Summary{size, modified, std::move(summary)});
  }
  if (!ec) {
    // Forgets the files that have gone; a listing cut short keeps what it did not see.
    std::lock_guard lock(summaries_->mutex);
    // Only the values move out; the keys of `seen` are still needed for the check below. A note
    // added meanwhile for a file this pass did not see is dropped, at the cost of one reread.
    for (auto& [name, s] : seen) summaries_->by_name[name] = std::move(s);
    for (auto known = summaries_->by_name.begin(); known != summaries_->by_name.end();)
      known = seen.count(known->first) ? std::next(known) : summaries_->by_name.erase(known);
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(updated_key(out[i]), i);
  // UTC timestamps in one fixed format sort as text in time order. The empty key is the smallest,
  // so undated conversations come last.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<json::object> sorted;
  sorted.reserve(out.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

json::object ChatStore::show(std::string_view id) const {
  try {
    return get(id);
  } catch (const ChatNotFound&) {
    throw;
  } catch (const ChatError& e) {
    throw ChatNotFound(e.what());
  }
}

// A file that is already gone gives false. Its note stays until the next complete listing drops
// it.
bool ChatStore::remove(std::string_view id) { return fs::remove(path_of(json::string(id))); }

void ChatStore::prune() {
  auto all = list();
  // The list is newest first, so positions from 100 on are the surplus. Unreadable files are not
  // listed and therefore neither count nor get deleted here.
  for (std::size_t i = MAX_SESSIONS; i < all.size(); ++i) {
    // Listed ids are the files' own names, so each names the file it came from.
    fs::remove(path_of(all[i].at("id")));
  }
}

}  // namespace desktop_agent::chat
