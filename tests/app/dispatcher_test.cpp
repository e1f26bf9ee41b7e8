/*
 * Commands are called by name, through invoke_handler or through route_call with a table built in
 * the test. Both return whether the name was handled, while the outcome reaches a callback as
 * either a json value or a Refusal. Synchronous commands go through call_sync, which expects the
 * callback to have run before the call returns; the asynchronous rows are checked with promises
 * and a latch instead. After a refusal the tests also look at the fixture's settings, registry and
 * files, to show that nothing changed.
 */
#include "wiring/dispatcher.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "commands/commands_settings.hpp"

namespace qx {
namespace {

using nlohmann::json;

Answer call_sync(App& app, std::string_view name, const json& args) {
  std::optional<Answer> got;
  bool handled = invoke_handler(app, name, args, [&](Answer answer) { got = std::move(answer); });
  EXPECT_TRUE(handled) << name;
  EXPECT_TRUE(got.has_value()) << name << " is synchronous and answers before returning";
  return got.value_or(Refusal{"no answer"});
}

TEST(DispatcherTest, NamesMatchExactly) {
  test::AppFixture fx;
  for (const char* name : {"App_version", "app_version ", "APP_VERSION", "", "__wait", "start_sync_"}) {
    bool called = false;
    EXPECT_FALSE(invoke_handler(*fx.app, name, json::object(), [&](Answer) { called = true; })) << name;
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(std::get<json>(call_sync(*fx.app, "app_version", nullptr)), kAppVersion);
}

TEST(DispatcherTest, EveryRowIsUniqueAndRoutable) {
  std::set<std::string_view> names;
  for (const auto& def : command_table()) {
    // insert gives false in its second part when the name is already in the set, which is how a
    // repeated row shows.
    EXPECT_TRUE(names.insert(def.name).second) << def.name;
    EXPECT_TRUE(def.run) << def.name;
  }
  for (const char* name : {"app_version", "get_settings", "set_settings", "reset_all", "append_log", "cancel_job",
                           "set_paused", "set_mirror_excluded"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

TEST(DispatcherTest, InvalidArgumentsStopTheBodyAndNameKeyAndCommand) {
  test::AppFixture fx;
  // The bad value comes with a second setting, so a body that ran in spite of it would leave a
  // trace in `skin`.
  Answer answer = call_sync(*fx.app, "set_settings", {{"workers", -1}, {"skin", "cosmic"}});
  ASSERT_TRUE(std::holds_alternative<Refusal>(answer));
  EXPECT_EQ(std::get<Refusal>(answer).text,
            "invalid args `workers` for command `set_settings`: invalid type: integer, expected an unsigned integer");
  EXPECT_FALSE(fx.app->state().settings.lock()->skin.has_value()) << "the body must not have run";
  EXPECT_FALSE(std::filesystem::exists(fx.app->paths().config));
}

TEST(DispatcherTest, ResetAllRefusesWhileAProductIsBusy) {
  Registry registry;
  registry.instances.push_back(RegistryEntry{"00000001", "A", "/nowhere/a"});
  registry.active = "00000001";
  Cfg cfg;
  cfg.workers = 4;
  test::AppFixture fx(cfg, registry);
  // The job is only marked as begun, nothing is downloaded; the mark alone must make the reset
  // refuse.
  ASSERT_TRUE(begin_job(fx.app->state(), "client", "/nowhere/a"));
  Answer refused = call_sync(*fx.app, "reset_all", json::object());
  EXPECT_EQ(refused, Answer(Refusal{"a download is running, cancel it before resetting"}));
  EXPECT_EQ(fx.app->state().registry.lock()->instances.size(), 1u);
  EXPECT_EQ(fx.app->state().settings.lock()->workers, 4u);
  EXPECT_FALSE(std::filesystem::exists(fx.app->paths().registry));
  EXPECT_FALSE(std::filesystem::exists(fx.app->paths().config));

  // A running self-update or patcher install does not count as busy.
  end_job(fx.app->state(), "client");
  fx.app->state().self_update_running = true;
  fx.app->state().quill_install_running = true;
  fx.app->state().excluded_hosts.lock()->insert("m1");
  // The one registered gate gives the count of 1. The registry file, absent after the refusal,
  // exists once the reset has gone through.
  EXPECT_EQ(call_sync(*fx.app, "reset_all", json::object()), Answer(json{{"forgot_gates", 1}}));
  EXPECT_TRUE(fx.app->state().excluded_hosts.lock()->empty());
  EXPECT_TRUE(std::filesystem::exists(fx.app->paths().registry));
}

Answer slow_body(App&, const NoArgs&);
// A row's body is a plain function and can capture nothing, so the test hands it the latch through
// this pointer, set before the call is routed.
std::latch* g_release = nullptr;
Answer slow_body(App&, const NoArgs&) {
  g_release->wait();
  return json("done");
}

TEST(DispatcherTest, AsyncRowsAnswerFromATaskWithoutBlockingTheCaller) {
  test::AppFixture fx;
  std::latch release(1);
  g_release = &release;
  const std::vector<CommandDef> table = {command("slow", RunsOn::Async, slow_body),
                                         command("slow_args", RunsOn::Async, set_settings_command)};
  std::promise<std::pair<Answer, std::thread::id>> answered;
  auto future = answered.get_future();
  bool handled = route_call(table, *fx.app, "slow", json::object(), [&](Answer answer) {
    answered.set_value({std::move(answer), std::this_thread::get_id()});
  });
  ASSERT_TRUE(handled);
  // The body is still blocked, yet the call has returned.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The release must come before get(), or the test would wait for a body that waits for the test.
  release.count_down();
  auto [answer, thread] = future.get();
  EXPECT_EQ(answer, Answer(json("done")));
  EXPECT_NE(thread, std::this_thread::get_id());

  // Arguments of an async row are decoded in its task and refused from there.
  std::promise<Answer> refused;
  ASSERT_TRUE(route_call(table, *fx.app, "slow_args", {{"timeFormat", 24}},
                         [&](Answer a) { refused.set_value(std::move(a)); }));
  EXPECT_TRUE(std::holds_alternative<Refusal>(refused.get_future().get()));
  // A future can be ready while its task is still returning from the callback. Waiting here keeps
  // the promises, the latch and the table alive until the tasks are through with them.
  fx.app->tasks().wait_idle();
}

}  // namespace
}  // namespace qx
