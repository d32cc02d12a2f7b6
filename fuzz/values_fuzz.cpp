// The tolerant conversions of model answers and stored values: any JSON value as a number, a
// date, a text form, and a model answer through coerce_result and the alert rules.
#include <boost/json.hpp>
#include <chrono>
#include <exception>

#include "base/json_io.hpp"
#include "desktop_agent/agent_schemas.hpp"
#include "desktop_agent/alerts.hpp"
#include "desktop_agent/chat/records.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace desktop_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::json::value value;
  try {
    value = base::json_io::parse(fuzz::as_text(data, size));
  } catch (const std::exception&) {
    // Not JSON: the text itself is the value.
    value = boost::json::string(fuzz::as_text(data, size));
  }
  (void)_to_number(value);
  (void)_to_date(value);
  (void)base::json_io::text_form(value);
  (void)base::json_io::write(value, base::json_io::FILE_2);
  (void)chat::norm(value);
  (void)chat::_fmt_value(value, nullptr);
  if (value.is_object()) {
    for (const auto& agent : fuzz::sample_agents()) {
      auto result = coerce_result(agent, value.get_object());
      try {
        (void)evaluate_alerts(agent, result,
                              std::chrono::year_month_day{std::chrono::year(2025) / 3 / 15});
      } catch (const AlertRuleError&) {
      }
    }
  }
  return 0;
}
