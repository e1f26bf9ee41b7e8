// start_verify's refusals: they come before the product is marked busy, so a
// refused start leaves no trace, and a gate whose files are being deleted
// takes no job. And the shut-down of the application while a verify still
// checks files: the job stops checking and ends cancelled.
#include "jobs/verify_job.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "core/app.hpp"
#include "gates/gate_commands.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"
#include "support/signing.hpp"

namespace qx {
namespace {

Registry one_gate(const std::filesystem::path& folder) {
  Registry registry;
  registry.instances.push_back({"0000000a", "A", folder.string()});
  registry.active = "0000000a";
  return registry;
}

TEST(VerifyJobTest, AGateBeingDeletedOrBusyTakesNoVerify) {
  test::GateDir gate;
  test::AppFixture f(Cfg{}, one_gate(gate.path()));
  AppSt& state = f.app->state();

  state.jobs.lock()->deleting.insert(gate.path().string());
  Answer refused = start_verify_command(*f.app, ProductArgs{"client"});
  ASSERT_TRUE(std::holds_alternative<Refusal>(refused));
  EXPECT_EQ(std::get<Refusal>(refused).text, "this gate's files are being deleted");
  EXPECT_TRUE(state.jobs.lock()->running.empty());
  state.jobs.lock()->deleting.clear();

  ASSERT_TRUE(begin_job(state, "client", gate.path()));
  Answer busy = start_verify_command(*f.app, ProductArgs{"client"});
  ASSERT_TRUE(std::holds_alternative<Refusal>(busy));
  EXPECT_EQ(std::get<Refusal>(busy).text, "a client download is already running");
  f.app->tasks().wait_idle();
  EXPECT_TRUE(f.events.events().empty()) << "no job ran";
}

std::vector<nlohmann::json> client_phases(const test::EventList& events) {
  std::vector<nlohmann::json> out;
  for (const auto& [name, payload] : events.events()) {
    if (name == "qx://phase" && payload["product"] == "client") out.push_back(payload);
  }
  return out;
}

// The shut-down is the App's end: its task runtime asks every task to stop
// and joins it. The test build pauses ten minutes before each checked file
// unless the check is cancelled, so only a stop that reaches the check ends
// the job within the test's wait; no repair starts.
TEST(VerifyJobTest, ShutDownWhileCheckingEndsTheJobCancelledBeforeAnyRepair) {
  test::GateDir dir;
  for (int i = 0; i < 8; ++i) test::put_file(dir / fmt::format("src/f{:02}.txt", i), test::pattern_bytes(100, i));
  test::run_publisher({"v1", "--src", (dir / "src").string(), "--out", (dir / "mirror").string(), "--product",
                       "client", "--version", "1.0", "--segment-size", "65536"});
  test::NginxServer nginx({dir / "mirror"}, dir / "nginx");
  test::ScopedEnv mirrors("QUILLARC_MIRRORS", nginx.base(0));
  test::ScopedEnv pause("QX_PAUSE_BEFORE_FILE_CHECK_MS", "600000");
  const std::filesystem::path gate = dir / "gate";
  std::filesystem::create_directories(gate);
  test::AppFixture f(Cfg{}, one_gate(gate), test::test_key_ring());

  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(start_verify_command(*f.app, ProductArgs{"client"})));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (client_phases(f.events).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no \"verifying\" phase within 60 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A shut-down that left the check alone would block here for the length
  // of the pauses: the wait below is bounded, the join then is not.
  std::thread shut_down([&f] { f.app.reset(); });
  const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (client_phases(f.events).size() < 2 && std::chrono::steady_clock::now() < ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(client_phases(f.events).size(), 2u) << "no last phase within 60 s of the shut-down";
  shut_down.join();

  const auto phases = client_phases(f.events);
  ASSERT_EQ(phases.size(), 2u) << nlohmann::json(phases).dump();
  EXPECT_EQ(phases[0]["state"], "verifying");
  EXPECT_EQ(phases[1]["state"], "error");
  EXPECT_EQ(phases[1]["message"], "cancelled");
  EXPECT_FALSE(std::filesystem::exists(gate / "f00.txt"));
}

}  // namespace
}  // namespace qx
