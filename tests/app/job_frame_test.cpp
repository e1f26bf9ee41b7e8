// A job's top frame: the product is busy while the body runs and free again
// on every way out of it, and a failure of any kind goes out as the "error"
// phase once the product is free.
#include "jobs/job_frame.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "jobs/phase_events.hpp"
#include "platform/recording_platform.hpp"
#include "support/gate_fixture.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Records each phase of "client" and whether the product was free when it
// went out.
class PhaseLog final : public EventSink {
 public:
  struct Seen {
    std::string state;
    std::string message;
    bool product_free;
  };
  explicit PhaseLog(AppSt& state) : state_(state) {}
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (event != kPhaseEvent || payload["product"] != "client") return;
    // Looked up at the moment of the emit: once run_job has returned the product is free either
    // way, and a phase sent too early would go unnoticed.
    seen.push_back({payload["state"], payload["message"], !state_.jobs.lock()->running.contains("client")});
  }
  std::vector<Seen> seen;

 private:
  // Held by reference, so the state must outlive the log; the tests below declare it first.
  AppSt& state_;
};

TEST(JobFrameTest, EveryWayOutFreesTheProductAndReportsTheFailure) {
  struct Case {
    const char* name;
    std::function<Status()> body;
    std::optional<std::string> error;  // the "error" phase's message; none: no such phase
  };
  const Case cases[] = {
      {"succeeds", [] { return Status{}; }, std::nullopt},
      {"fails", [] { return Status(fail(EngineError::io("disk full"))); }, "io: disk full"},
      {"throws a std::exception", []() -> Status { throw std::runtime_error("boom"); }, "internal error: boom"},
      {"throws an int", []() -> Status { throw 42; }, "internal error: unknown exception"},
  };
  for (const auto& c : cases) {
    test::GateDir dir;
    RecordingPlatform platform;
    // Has to come before app_paths reads the folder for the App below.
    platform.set_app_data_dir(dir.path() / "xdg");
    auto state = std::make_shared<AppSt>(Cfg{}, Registry{});
    PhaseLog phases(*state);
    App app(state, platform, phases, KeyRing{}, app_paths(platform.app_data_dir()));
    fs::path folder = dir.path() / "gate";

    auto mark = admit_job(app, "client", folder);
    ASSERT_TRUE(mark) << c.name;
    // The mark is handed over to the frame, which from here on is what frees the product. The
    // checks after this call rely on run_job returning only when the body has ended.
    run_job(app, std::move(*mark), [&]() -> Status {
      // Asked from inside the body, while the frame still holds the mark, so a second job for the
      // same product must be refused.
      auto again = admit_job(app, "client", folder);
      EXPECT_FALSE(again) << c.name;
      if (!again) {
        EXPECT_EQ(again.error().display(), "a client download is already running") << c.name;
      }
      return c.body();
    });

    EXPECT_FALSE(state->jobs.lock()->running.contains("client")) << c.name;
    EXPECT_TRUE(admit_job(app, "client", folder)) << c.name << ": a new job is admitted";
    // The frame itself sends nothing on success, so there is no entry to look at below.
    if (!c.error) {
      EXPECT_TRUE(phases.seen.empty()) << c.name;
      continue;
    }
    // Fatal on purpose, since the lines below read the first entry. Exactly one also rules out a
    // failure reported twice.
    ASSERT_EQ(phases.seen.size(), 1u) << c.name;
    EXPECT_EQ(phases.seen[0].state, "error") << c.name;
    EXPECT_EQ(phases.seen[0].message, *c.error) << c.name;
    EXPECT_TRUE(phases.seen[0].product_free) << c.name;
  }
}

TEST(JobFrameTest, AMarkReleasesOnceAndAMovedOneNotAtAll) {
  test::GateDir dir;
  RecordingPlatform platform;
  platform.set_app_data_dir(dir.path() / "xdg");
  auto state = std::make_shared<AppSt>(Cfg{}, Registry{});
  PhaseLog phases(*state);
  App app(state, platform, phases, KeyRing{}, app_paths(platform.app_data_dir()));

  // Outlives the inner block, so the mark it was moved from is destroyed while this one still
  // holds the product.
  std::optional<BusyMark> kept;
  {
    auto mark = admit_job(app, "client", dir.path());
    ASSERT_TRUE(mark);
    kept.emplace(std::move(*mark));
  }
  EXPECT_TRUE(state->jobs.lock()->running.contains("client")) << "the moved-from mark released nothing";
  kept->release();
  EXPECT_FALSE(state->jobs.lock()->running.contains("client"));

  // Entries are looked up by product name, so this one looks just like the entry released above.
  // If destroying the released mark let go a second time, it would free this owner's product.
  ASSERT_TRUE(begin_job(*state, "client", dir.path()));  // another owner's mark
  kept.reset();
  EXPECT_TRUE(state->jobs.lock()->running.contains("client")) << "a released mark lets go only once";
}

}  // namespace
}  // namespace qx
