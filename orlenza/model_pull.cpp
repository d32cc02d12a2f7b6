#include "orlenza/model_pull.hpp"

#include <boost/asio/error.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <string_view>

#include "base/errors.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"

namespace orlenza {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t MAX_ERROR_BODY = 64 * 1024;

// The download ends early with this text as its error.
struct PullFailed {
  std::string message;
};
// The server confirmed the download; the rest of the stream is not read.
struct PullSucceeded {};

// Valid UTF-8 kept, every byte that is not part of it dropped.
std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t cp = base::text::next_code_point(s, pos);
    if (cp == 0xFFFD && pos - start == 1) continue;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

std::int64_t count_of(const json::object& line, std::string_view name) {
  const json::value* v = line.if_contains(name);
  if (!v || v->is_null()) return 0;
  if (auto n = base::json_io::saturated_int64(*v)) return *n;
  throw PullFailed{"Ollama poslala řádek průběhu s hodnotou neočekávaného typu (" +
                   std::string(name) + ")."};
}

// One line of the progress stream.
void take_line(std::string_view line, PullTracker& tracker) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  json::value parsed;
  try {
    parsed = base::json_io::parse(line);
  } catch (const std::exception&) {
    return;  // not JSON: skipped, the download goes on
  }
  if (!parsed.is_object())
    throw PullFailed{"Ollama poslala řádek průběhu, který není objekt JSON."};
  const auto& object = parsed.get_object();
  // The model server reports a failed pull as a line with "error", not with a status code.
  if (const json::value* error = object.if_contains("error"); error && !error->is_null())
    throw PullFailed{base::text::cut(
        error->is_string() ? std::string_view(error->get_string()) : base::json_io::write(*error),
        MAX_PULL_ERROR)};
  std::string status;
  if (const json::value* v = object.if_contains("status"); v && !v->is_null()) {
    if (!v->is_string())
      throw PullFailed{"Ollama poslala řádek průběhu s hodnotou neočekávaného typu (status)."};
    status = std::string(v->get_string());
  }
  std::int64_t completed = count_of(object, "completed");
  std::int64_t total = count_of(object, "total");
  bool success = status == "success";
  tracker.update(std::move(status), completed, total);
  if (success) throw PullSucceeded{};
}

// What the user is told when the exchange itself failed; the kind names the failure.
std::string transport_message(const net::TransportError& e, const std::string& base) {
  namespace kind = net::transport_kind;
  const std::string& k = e.kind();
  if (k == kind::CONNECT_ERROR)
    return "Nelze se připojit k Ollamě (" + base + "). Ujistěte se, že služba běží.";
  if (k == kind::CONNECT_TIMEOUT) return "Ollama na " + base + " neodpovídá (" + k + ").";
  if (k == kind::READ_TIMEOUT || k == kind::WRITE_TIMEOUT)
    return "Ollama přestala odpovídat, stahování bylo ukončeno. Zkuste ho spustit znovu (" + k +
           ").";
  return "Spojení s Ollamou se během stahování přerušilo (" + k + ").";
}

// Splits the body into lines across chunk borders.
class LineReader {
 public:
  explicit LineReader(PullTracker& tracker) : tracker_(tracker) {}

  void feed(std::string_view data) {
    while (!data.empty()) {
      auto newline = data.find('\n');
      if (newline == std::string_view::npos) {
        pending_.append(data);
        if (pending_.size() > MAX_PULL_LINE)
          throw PullFailed{"Ollama poslala příliš dlouhý řádek průběhu."};
        return;
      }
      if (pending_.size() + newline > MAX_PULL_LINE)
        throw PullFailed{"Ollama poslala příliš dlouhý řádek průběhu."};
      if (pending_.empty()) {
        take_line(data.substr(0, newline), tracker_);
      } else {
        pending_.append(data.substr(0, newline));
        std::string line = std::move(pending_);
        pending_.clear();
        take_line(line, tracker_);
      }
      data.remove_prefix(newline + 1);
    }
  }

  // The last line when the stream ended without a line break.
  void end() {
    std::string line = std::move(pending_);
    pending_.clear();
    take_line(line, tracker_);
  }

 private:
  PullTracker& tracker_;
  std::string pending_;
};

}  // namespace

asio::awaitable<void> _stream_ollama_pull(std::string model, desktop_agent::AppConfig settings,
                                          PullTracker& tracker, PullOptions options) {
  std::string base = settings.ollama_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  net::Request request;
  request.method = "POST";
  request.url = base + "/api/pull";
  request.headers = {{"Content-Type", "application/json"}};
  if (!settings.ollama_token.empty())
    request.headers.emplace_back("Authorization", "Bearer " + settings.ollama_token);
  request.body = base::json_io::write(json::object{{"model", model}, {"stream", true}});
  // Each wait for a progress line is limited on its own: the download as a whole may take
  // hours.
  request.timeouts = {PULL_CONNECT_TIMEOUT, options.idle_limit, options.idle_limit};

  int status = 0;
  std::string error_body;
  LineReader lines(tracker);
  net::ResponseSink sink;
  sink.on_head = [&status](const net::Response& head) { status = head.status; };
  sink.on_data = [&](std::string_view data) {
    if (status == 200) return lines.feed(data);
    if (error_body.size() < MAX_ERROR_BODY)
      error_body.append(data.substr(0, MAX_ERROR_BODY - error_body.size()));
  };

  std::optional<std::string> error;
  try {
    try {
      net::HttpClient client(std::move(options.transport));
      auto streaming = client.stream(std::move(request), std::move(sink));
      co_await std::move(streaming);
      if (status != 200) {
        error = "Ollama vrátila kód " + std::to_string(status) + ": " +
                base::text::cut(drop_invalid_utf8(error_body), MAX_PULL_ERROR);
      } else {
        lines.end();
        // Without the server's "success" the model may be missing or incomplete.
        error = "Stahování skončilo bez potvrzení od Ollamy.";
      }
    } catch (const PullSucceeded&) {
    } catch (const PullFailed& failed) {
      error = failed.message;
    }
  } catch (const net::TransportError& e) {
    error = transport_message(e, base);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      if (options.cancelled_by_user && options.cancelled_by_user()) {
        tracker.cancelled();
        co_return;
      }
      error = "Stahování bylo přerušeno ukončením programu.";
    } else {
      error = e.what();
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  tracker.finish(std::move(error));
}

}  // namespace orlenza
