// The progress ticker: its payload, its first tick after one period, and no
// tick once stopped.
#include "jobs/progress_ticker.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "core/managed_state.hpp"

namespace qx {
namespace {

using nlohmann::json;
using test::AppFixture;

std::shared_ptr<JobHandle> sample_job() {
  auto handle = std::make_shared<JobHandle>();
  handle->ctl = std::make_shared<JobProgress>(1000, 4);
  handle->ctl->done_bytes = 250;
  handle->ctl->done_units = 1;
  handle->ctl->paused = true;
  handle->mirrors = make_mirrors({"http://a.example/x/", "https://b.example"});
  handle->mirrors[0]->up = true;
  // The rate is of bytes as they arrive: 2 MB that just came in read as at
  // most 4 MB/s (a rate is never worked out over less than half a second).
  handle->mirrors[0]->arrivals.add(2'000'000);
  record_sample(*handle->mirrors[1], 9'000'000, 1.0);  // a smoothed rate alone is no arrival
  handle->mirrors[1]->up = false;
  return handle;
}

TEST(ProgressEventTest, CarriesTheEighteenKeysInOrderAndTheProgressRecord) {
  auto handle = sample_job();
  auto small = register_transfer(handle->ctl, "small.bin", 10);
  auto large = register_transfer(handle->ctl, "big.grf", 500);
  json event = progress_event("client", *handle);
  ASSERT_EQ(event.size(), 19u);
  EXPECT_EQ(event["progress"], (json{{"done_bytes", 250}, {"done_units", 1}, {"percent", 25}, {"total_bytes", 1000},
                                     {"total_units", 4}}));
  std::string text = event.dump();
  EXPECT_TRUE(text.starts_with(R"({"current":"","done_bytes":250,"done_units":1,"extract_done":0,)"
                               R"("extract_total":0,"extracting":false,"last_stall":"","mirrors":[)"))
      << text;
  EXPECT_GT(event["rate_mbps"].get<double>(), 0.0);
  EXPECT_LE(event["rate_mbps"].get<double>(), 4.0);
  EXPECT_EQ(event["paused"], true);
  EXPECT_EQ(event["verifying"], true);
  EXPECT_EQ(event["verify_what"], "big.grf");
  EXPECT_EQ(event["verify_total"], 500);
  EXPECT_EQ(event["mirrors"].size(), 2u);
  EXPECT_EQ(event["mirrors"][0]["host"], "a.example");

  auto idle = sample_job();
  json none = progress_event("client", *idle);
  EXPECT_EQ(none["verifying"], false);
  EXPECT_EQ(none["verify_what"], "");
  EXPECT_EQ(none["verify_done"], 0);
}

// The one percentage the page shows: never past 100, never 100 with work
// left, done never above its total.
TEST(ProgressEventTest, TheProgressRecordHoldsItsCountsToTheirTotals) {
  struct Case {
    std::uint64_t done_bytes, total_bytes, done_units, total_units;
    json want;  // {done_bytes, done_units, percent}
  };
  const std::uint64_t huge = std::uint64_t{1} << 62;
  const Case cases[] = {
      {0, 1000, 0, 4, {0, 0, 0}},
      {999, 1000, 3, 4, {999, 3, 99}},
      {1000, 1000, 3, 4, {1000, 3, 99}},  // the last piece's bytes are in, the piece is not done
      {1000, 1000, 4, 4, {1000, 4, 100}},
      {1500, 1000, 6, 4, {1000, 4, 100}},  // a piece counted twice never reads past the total
      {0, 0, 0, 0, {0, 0, 0}},            // nothing measured yet
      {huge - 1, huge, 0, 1, {huge - 1, 0, 99}},
  };
  for (const Case& c : cases) {
    json got = progress_record(c.done_bytes, c.total_bytes, c.done_units, c.total_units);
    EXPECT_EQ((json{got["done_bytes"], got["done_units"], got["percent"]}), c.want) << got;
    EXPECT_EQ(got["total_bytes"], c.total_bytes);
    EXPECT_EQ(got["total_units"], c.total_units);
  }
}

TEST(ProgressTickerTest, FirstTickAfterOnePeriodAndNoneAfterStop) {
  AppFixture f;
  auto handle = sample_job();
  {
    ProgressTicker ticker(*f.app, "client", handle, std::chrono::milliseconds(200));
    ticker.stop();
  }
  EXPECT_TRUE(f.events.events().empty()) << "stopped before the first period: no event";

  ProgressTicker ticker(*f.app, "client", handle, std::chrono::milliseconds(20));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (f.events.events().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ticker.stop();
  auto count = f.events.events().size();
  ASSERT_GE(count, 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.events.events().size(), count);
  EXPECT_EQ(f.events.events()[0].first, "qx://progress");
}

}  // namespace
}  // namespace qx
