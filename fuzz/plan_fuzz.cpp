// Plan building and execution: any answer of the model under any question is either refused
// with a ChatError or executed over a few records into an answer.
#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <memory>

#include "base/json_io.hpp"
#include "desktop_agent/chat/errors.hpp"
#include "desktop_agent/chat/executor.hpp"
#include "desktop_agent/chat/planner.hpp"
#include "desktop_agent/chat/records.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace desktop_agent;
using namespace desktop_agent::chat;

namespace {

std::vector<DocRecord> sample_records() {
  std::vector<DocRecord> out;
  // The third row holds a null vendor, an amount and a date as Czech text, and no items or paid,
  // so execution also meets values that don't fit the schema's types.
  const char* datas[] = {
      R"({"vendor": "Albert", "amount": 1250.5, "date": "2025-03-01", "items": 3, "paid": true})",
      R"({"vendor": "Lidl", "amount": 99, "date": "2025-02-28", "items": null, "paid": false})",
      R"({"vendor": null, "amount": "1 250,50 Kč", "date": "1. 3. 2025"})",
      R"({"insurer": "Kooperativa", "premium": 4200, "valid_to": "2026-01-31"})"};
  // The index names the file and picks the agent: rows 0 to 2 go to "paragon", row 3 to
  // "smlouva-pojistka". A row inserted before the last one would shift that split.
  int i = 0;
  for (const char* d : datas) {
    DocRecord r;
    r.file = "doc" + std::to_string(i) + ".jpg";
    r.path = "/docs/" + r.file;
    r.folder = "/docs";
    r.agent_id = i < 3 ? "paragon" : "smlouva-pojistka";
    r.agent_name = i < 3 ? "Účtenky" : "Pojistky";
    r.data = std::make_shared<const boost::json::object>(base::json_io::parse_object(d));
    r.needs_review = i == 2;
    out.push_back(std::move(r));
    ++i;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and kept const, so no input can change what the next one runs against.
  static const auto records = sample_records();
  static const auto catalog = build_catalog(fuzz::sample_agents());
  // The question, a line feed, then the model's answer.
  const auto text = fuzz::as_text(data, size);
  // Only the first line feed splits: "a\n{}" gives the question "a" and the answer "{}". Without
  // one, the whole input is the answer and the question is empty.
  const auto split = text.find('\n');
  const auto question =
      split == std::string_view::npos ? std::string_view() : text.substr(0, split);
  const auto answer = split == std::string_view::npos ? text : text.substr(split + 1);
  boost::json::object raw;
  try {
    raw = base::json_io::parse_object(answer, base::json_io::BigIntegers::exact);
  } catch (const std::exception&) {
    return 0;
  }
  // Only ChatError counts as a refusal; another exception leaves the function and libFuzzer
  // reports it as a crash.
  try {
    // A fixed day lets a saved input replay the same way; the sample dates lie on both sides of
    // it.
    const auto today = std::chrono::year_month_day{std::chrono::year(2025) / 3 / 15};
    Plan plan = build_plan(raw, question, fuzz::sample_agents(), catalog, today);
    (void)base::json_io::write(plan.as_dict());
    (void)base::json_io::write(execute(plan, records, catalog, fuzz::sample_agents()));
    (void)describe_plan(plan, catalog, agents_by_id(fuzz::sample_agents()));
  } catch (const ChatError&) {
  }
  return 0;
}
