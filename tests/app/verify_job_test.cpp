// start_verify's refusals: they come before the product is marked busy, so a
// refused start leaves no trace, and a gate whose files are being deleted
// takes no job.
#include "jobs/verify_job.hpp"

#include <filesystem>
#include <variant>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "core/app.hpp"
#include "gates/gate_commands.hpp"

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

}  // namespace
}  // namespace qx
