// Phase events, the combined taskbar progress and notifications.
#include "jobs/phase_events.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"

namespace qx {
namespace {

using nlohmann::json;
using test::AppFixture;

// Builds a handle that is not yet in a table; register_job or a direct insert puts it there. The
// done bytes and the pause flag are set after construction, so a case can hold a state such as 50
// bytes done of 10.
std::shared_ptr<JobHandle> job(std::uint64_t total, std::uint64_t done, bool paused) {
  auto handle = std::make_shared<JobHandle>();
  handle->ctl = std::make_shared<JobProgress>(total, 1);
  handle->ctl->done_bytes = done;
  handle->ctl->paused = paused;
  return handle;
}

TEST(TaskbarProgressTest, SumsRegisteredJobs) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<JobHandle>> jobs;
    TaskbarProgress expected;
  };
  // The percentage is the summed done bytes over the summed totals, cut down and not rounded: 1 of
  // 3 gives 33, and 10 + 30 of 200 gives 20. One running job is enough for Normal. UINT64_MAX / 2
  // lies just under half, so the last case gives 49, which a plain 64-bit multiplication by 100
  // would overflow.
  const Case cases[] = {
      {"none registered", {}, {TaskbarState::None, 0}},
      {"all totals zero", {job(0, 5, false), job(0, 0, true)}, {TaskbarState::None, 0}},
      {"one of three", {job(3, 1, false)}, {TaskbarState::Normal, 33}},
      {"one paused, one running", {job(100, 10, true), job(100, 30, false)}, {TaskbarState::Normal, 20}},
      {"both paused", {job(100, 10, true), job(100, 30, true)}, {TaskbarState::Paused, 20}},
      {"done above total", {job(10, 50, false)}, {TaskbarState::Normal, 100}},
      {"huge counts", {job(UINT64_MAX, UINT64_MAX / 2, false)}, {TaskbarState::Normal, 49}},
  };
  for (const auto& c : cases) {
    JobTable table;
    int n = 0;
    // Each handle needs its own key ("p0", "p1"), as a repeated key would replace the job before
    // it and shrink the sum.
    for (const auto& handle : c.jobs) table.handles["p" + std::to_string(n++)] = handle;
    EXPECT_EQ(taskbar_progress(table), c.expected) << c.name;
  }
  JobTable busy_only;
  busy_only.running.insert("client");
  EXPECT_EQ(taskbar_progress(busy_only), (TaskbarProgress{})) << "a busy product without a handle counts nothing";
}

TEST(SetPhaseTest, StoresEmitsAndRefreshesOutsideTheBusyPhases) {
  AppFixture f;
  // One byte of four is what the 25 percent below comes from. The guard from lock() is a temporary
  // that ends with this statement, before the loop calls set_phase.
  register_job(*f.app->state().jobs.lock(), "client", job(4, 1, false));
  for (Phase state :
       {Phase::Checking, Phase::Verifying, Phase::Downloading, Phase::UpToDate, Phase::Complete, Phase::Error}) {
    set_phase(*f.app, "client", state, "msg");
  }
  auto calls = f.platform.calls();
  ASSERT_EQ(calls.size(), 3u) << "only the three working phases skip the refresh";
  EXPECT_EQ(calls[0], (json{{"platform", "taskbar"}, {"state", "normal"}, {"percent", 25}}));
  // The state keeps one phase for a product, so the last of the six calls is the one that stays.
  EXPECT_EQ(f.app->state().phases.lock()->at("client"), Phase::Error);

  auto events = f.events.events();
  ASSERT_EQ(events.size(), 6u);
  const char* texts[] = {"checking", "verifying", "downloading", "uptodate", "complete", "error"};
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].second["state"], texts[i]) << i;
  EXPECT_EQ(events[0].first, "qx://phase");
  // Comparing the dumped text also proves that the unset members are sent as null and not left
  // out.
  EXPECT_EQ(events[0].second.dump(),
            R"({"extra":{},"failure":null,"held":null,"message":"msg","offered":null,"product":"client","state":"checking","verdict":null})");

  release_job(*f.app, "client");
  EXPECT_EQ(f.platform.calls().back(), (json{{"platform", "taskbar"}, {"state", "none"}, {"percent", 0}}))
      << "the indicator does not stay on a released job";
}

TEST(SendNotificationTest, SkippedWhileTheWindowIsFocused) {
  AppFixture f;
  f.platform.set_focused(true);
  // This call must leave no record at all: the single call found below has to be the "shown" one.
  send_notification(*f.app, "QUILLARC", "hidden");
  f.platform.set_focused(false);
  send_notification(*f.app, "QUILLARC", "shown");
  auto calls = f.platform.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (json{{"platform", "notification"}, {"title", "QUILLARC"}, {"body", "shown"}}));
}

}  // namespace
}  // namespace qx
