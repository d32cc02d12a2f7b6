/*
 * Lists the dated alerts found in sidecars and marks them done or undone through the local API.
 * The fixture writes one agent and two analysed documents before the server starts, with dates
 * counted from today so that the expected days hold whenever the tests run. Tests change marks
 * with post and read the outcome back through files. A mark lasts from one request to the next, so
 * the order of steps within a test matters.
 */
#include "desktop_agent/studio_api/deadline_routes.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json_io.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "desktop_agent/config_paths.hpp"
#include "desktop_agent/documents.hpp"
#include "platform/local_time.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/local_api.hpp"

using namespace desktop_agent;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Both documents below, 3 and 0 days from their date, fall under the rule's 30 days.
const char* AGENTS = R"({"agents": [
  {"id": "auto", "name": "Auto", "target_local_folder": "Auto", "system_prompt": "Čti.",
   "extraction_schema": [{"name": "stk_date", "type": "date"}, {"name": "amount", "type": "number"}],
   "alert_rules": [{"field": "stk_date", "op": "days_until_lt", "value": 30, "level": "high",
                    "message": "Blíží se termín STK: {value}."}]}]})";

// A date `days` from today, as the routes count from the local date.
std::string in_days(int days) {
  // Adding to sys_days carries over the ends of months and years: 30 January plus 3 days is 2
  // February.
  return base::date_text(std::chrono::sys_days(platform::local_today()) + std::chrono::days(days));
}

struct DeadlineRoutesTest : ::testing::Test {
  test_support::LocalApi api{"deadline-routes-test"};
  fs::path car = api.home.root() / "docs" / "Auto";

  DeadlineRoutesTest() {
    AppConfig cfg;
    cfg.base_folder = base::to_utf8(api.home.root() / "docs");
    save_config(cfg, api.tokens);
    test_support::write_text(agents_path(), AGENTS);
    fs::create_directories(car);
    // The later date goes to the name that sorts first, so the expected order, dnes before brzy,
    // can come only from the dates.
    for (const auto& [file, days] : {std::pair{"stk-brzy.pdf", 3}, std::pair{"stk-dnes.pdf", 0}}) {
      test_support::write_text(car / file, "pdf");
      // The alert is written ready-made and concerns stk_date alone. `amount` has a value but no
      // alert, which the refusal test relies on.
      test_support::write_text(
          car / (std::string(file) + ".zentadok.json"),
          R"({"agent": "auto", "model": "m", "processed_at": "2025-03-01T08:00:00+00:00", )"
          R"("data": {"stk_date": ")" +
              in_days(days) +
              R"(", "amount": 1500.0}, "alerts": [{"level": "high", "field": )"
              R"("stk_date", "message": "Blíží se termín STK: )" +
              in_days(days) + R"(."}], "needs_review": false})");
    }
    api.start({.run_engine = false});
  }
  // Stops the server before the members it was started with are destroyed.
  ~DeadlineRoutesTest() override {
    if (api.handle) api.handle->stop();
  }

  net::Response post(const std::string& target, const std::string& body) const {
    return api.call("POST", target, body, {{"Content-Type", "application/json"}});
  }
  json::object listing() const {
    auto r = api.call("GET", "/api/deadlines");
    // An EXPECT, since GoogleTest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(r.status, 200) << r.body;
    return base::json_io::parse(r.body).as_object();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // Kept under a name because the loop walks an array inside it; a temporary would be gone
    // before the first step.
    const auto page = listing();
    for (const auto& item : page.at("items").as_array())
      out.push_back(std::string(item.at("file").as_string()) +
                    (item.at("done").as_bool() ? " done" : ""));
    return out;
  }
};

TEST_F(DeadlineRoutesTest, ListMarkDoneAndUndone) {
  const auto page = listing();
  EXPECT_EQ(page.at("today"), json::value(base::date_text(platform::local_today())));
  const auto& first = page.at("items").as_array().at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& m : first) keys.emplace_back(m.key());
  // Compares the order of the members too, not only their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "agent", "agent_name", "field", "label",
                                            "level", "message", "date", "days", "value", "done"}));
  EXPECT_EQ(first.at("file"), "stk-dnes.pdf");
  // A date that falls today counts as 0 days and is still listed, ahead of the one in 3 days.
  EXPECT_EQ(first.at("days"), 0);
  EXPECT_EQ(first.at("label"), "termín STK");
  EXPECT_EQ(files(), (std::vector<std::string>{"stk-dnes.pdf", "stk-brzy.pdf"}));

  const std::string id = document_id("auto", "stk-dnes.pdf");
  const std::string body = R"({"id": ")" + id + R"(", "field": "stk_date"})";
  auto r = post("/api/deadlines/done", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"id":")" + id + R"(","field":"stk_date","done":true})");
  // A done item stays in the list but moves behind the open ones, even though its date is nearer.
  EXPECT_EQ(files(), (std::vector<std::string>{"stk-brzy.pdf", "stk-dnes.pdf done"}));
  // The document view sees the same sidecar, with the same id.
  auto docs = base::json_io::parse(api.call("GET", "/api/documents?q=dnes").body);
  EXPECT_EQ(docs.at("items").at(0).at("id"), json::value(id));

  r = post("/api/deadlines/undone", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::json_io::parse(r.body).at("done"), false);
  // Undoing brings back the order by date, so the mark leaves no trace in the list.
  EXPECT_EQ(files(), (std::vector<std::string>{"stk-dnes.pdf", "stk-brzy.pdf"}));
}

TEST_F(DeadlineRoutesTest, RefusalsNameWhatIsWrong) {
  const std::string id = document_id("auto", "stk-dnes.pdf");
  struct Case {
    std::string body;
    int status;
    std::string detail;  // the answer's detail as written
  };
  // The details are compared only as the beginning of the answer, so for a malformed body the test
  // fixes which member is blamed and not the wording. The 101 letters are refused for their
  // length. `amount` is a real field of the document, yet without an alert there is nothing to
  // mark, hence 422; an unknown document gives 404.
  for (const auto& [body, status, detail] : std::vector<Case>{
           {R"({"field": "stk_date"})", 422, R"([{"loc":["body","id"],)"},
           {R"({"id": ")" + id + R"(", "field": 5})", 422, R"([{"loc":["body","field"],)"},
           {R"({"id": ")" + id + R"(", "field": ")" + std::string(101, 'x') + "\"}", 422,
            R"([{"loc":["body","field"],)"},
           {R"({"id": "neni", "field": "stk_date"})", 404, R"("Doklad neexistuje.")"},
           {R"({"id": ")" + id + R"(", "field": "amount"})", 422,
            R"("Doklad stk-dnes.pdf nemá u pole amount žádné upozornění.")"}}) {
    // Both routes have to refuse each body in the same way.
    for (const std::string target : {"/api/deadlines/done", "/api/deadlines/undone"}) {
      auto r = post(target, body);
      EXPECT_EQ(r.status, status) << target << " " << body << " " << r.body;
      EXPECT_TRUE(r.body.starts_with(R"({"detail":)" + detail)) << r.body;
    }
  }
  // The list is as it was at the start, so no refused request left a mark.
  EXPECT_EQ(files(), (std::vector<std::string>{"stk-dnes.pdf", "stk-brzy.pdf"}));
}

}  // namespace
