#include "orlenza/pull_tracker.hpp"

#include <gtest/gtest.h>

#include "base/json_io.hpp"

namespace {

std::string state_of(const orlenza::PullTracker& tracker) {
  return base::json_io::write(tracker.state());
}

TEST(PullTracker, OneDownloadAtATimeWithPercentFromTheCounts) {
  orlenza::PullTracker tracker;
  EXPECT_EQ(
      state_of(tracker),
      R"({"active":false,"model":"","status":"Připraveno","completed":0,"total":0,"percent":0.0,"error":null})");
  ASSERT_TRUE(tracker.try_start("qwen2.5vl:7b"));
  EXPECT_FALSE(tracker.try_start("qwen2.5vl:7b"));
  EXPECT_FALSE(tracker.try_start("jiny"));
  EXPECT_EQ(
      state_of(tracker),
      R"({"active":true,"model":"qwen2.5vl:7b","status":"Zahajuji stahování...","completed":0,"total":0,"percent":0.0,"error":null})");

  tracker.update("pulling a", 1, 3);
  EXPECT_EQ(tracker.state().at("percent"), 33.3);
  tracker.update("pulling a", 2, 3);
  EXPECT_EQ(tracker.state().at("percent"), 66.7);
  // A line without a byte total sets the counts to 0 and leaves the percentage.
  tracker.update("", 0, 0);
  EXPECT_EQ(
      state_of(tracker),
      R"({"active":true,"model":"qwen2.5vl:7b","status":"","completed":0,"total":0,"percent":66.7,"error":null})");

  tracker.finish();
  EXPECT_EQ(
      state_of(tracker),
      R"({"active":false,"model":"qwen2.5vl:7b","status":"Staženo úspěšně","completed":0,"total":0,"percent":100.0,"error":null})");

  ASSERT_TRUE(tracker.try_start("b"));
  tracker.update("x", 5, 10);
  tracker.finish("");
  EXPECT_EQ(
      state_of(tracker),
      R"({"active":false,"model":"b","status":"Chyba stahování","completed":5,"total":10,"percent":50.0,"error":""})");
  ASSERT_TRUE(tracker.try_start("c"));
  EXPECT_EQ(tracker.state().at("error"), nullptr);
  EXPECT_EQ(tracker.state().at("percent"), 0.0);
}

}  // namespace
