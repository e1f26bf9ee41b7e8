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

TEST(ProgressEventTest, CarriesTheEighteenKeysInOrder) {
  auto handle = sample_job();
  auto small = register_transfer(handle->ctl, "small.bin", 10);
  auto large = register_transfer(handle->ctl, "big.grf", 500);
  json event = progress_event("client", *handle);
  ASSERT_EQ(event.size(), 18u);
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
