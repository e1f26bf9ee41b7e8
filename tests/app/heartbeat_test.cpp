// The heartbeat: its period from the environment, its cycle's skips in
// process, and its timing and events through the headless driver against
// loopback mirrors and the code-host stand-in.
#include "jobs/heartbeat.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "app/headless_process.hpp"
#include "base/sha256.hpp"
#include "build_config.hpp"
#include "support/code_host.hpp"
#include "support/nginx_server.hpp"
#include "support/signing.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Drops the payloads and keeps the order of the list, so a test can compare the whole sequence and
// notice an extra event.
std::vector<std::string> names_of(const test::EventList& events) {
  std::vector<std::string> names;
  for (const auto& [name, payload] : events.events()) names.push_back(name);
  return names;
}

TEST(HeartbeatTest, HeartbeatPeriodParsing) {
  // Text that is not a whole decimal number gives the default of 900, and so does one past 64
  // bits: 18446744073709551615 is taken, one more is not. A single leading plus is allowed, spaces
  // and units are not. Numbers that do read are raised to at least 10, so "0" and "5" give 10
  // while "11" stays.
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {nullptr, 900},     {"", 900},      {"abc", 900},  {" 30", 900}, {"30s", 900},
      {"-5", 900},        {"+", 900},     {"++5", 900},  {"1.5", 900}, {"18446744073709551616", 900},
      {"\xff", 900},      {"0", 10},      {"5", 10},     {"10", 10},   {"11", 11},
      {"+30", 30},        {"0900", 900},  {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [value, expected] : cases) {
    // The null case stands for an unset variable and needs a text of its own, as a null char
    // pointer must not be streamed.
    EXPECT_EQ(heartbeat_period_secs(value), expected) << (value ? value : "(unset)");
  }
}

TEST(HeartbeatTest, CycleIsSilentWhileASelfUpdateRunsAndSkipsThePatcherDuringAnInstall) {
  // Mirrors that refuse at once: the release check fails and sends nothing.
  ::setenv("QUILLARC_MIRRORS", "http://127.0.0.1:9/m", 1);
  test::AppFixture fx;
  // The flags are set by hand, with no real update or install behind them. heartbeat_cycle is
  // called directly, so its events can be checked as soon as it returns.
  fx.app->state().self_update_running.store(true);
  heartbeat_cycle(*fx.app, {});
  EXPECT_TRUE(fx.events.events().empty());

  fx.app->state().self_update_running.store(false);
  fx.app->state().quill_install_running.store(true);
  heartbeat_cycle(*fx.app, {});
  EXPECT_EQ(names_of(fx.events), std::vector<std::string>{"qx://refresh-status"});
  EXPECT_EQ(fx.events.events()[0].second, nullptr);
}

// The size of 5 and the hash both belong to the text "hello", so the record agrees with itself.
std::string release_record(const std::string& version) {
  return json{{"version", version}, {"min_supported", "1.0.0"}, {"size", 5}, {"sha256", sha256_hex("hello")},
              {"path", "quillarc"}}
      .dump();
}

TEST(HeartbeatTest, DriverSeesEachCycleThreeSecondsAfterStartThenEveryPeriod) {
  test::GateDir dir;
  const test::TestKey key = test::test_key(1);
  // The signature covers the very bytes written to launcher.json, so both files come from one
  // body. The driver is given the matching public key through --main-key.
  auto publish = [&](const std::string& version) {
    const std::string body = release_record(version);
    test::put_file(dir / "www" / "launcher" / "launcher.json", body);
    test::put_file(dir / "www" / "launcher" / "launcher.json.sig", test::sign_hex(key, body));
  };
  publish(std::string(build_config::kAppVersion));  // not newer: nothing to announce
  test::NginxServer mirror({dir / "www"}, dir / "nginx");
  test::CodeHostStandIn host(dir / "host", build_config::kCodeOwner);
  host.set_commit("Scripts", "5555555eeee", "2024-03-01T10:00:00Z", "Build");

  std::vector<std::string> args = host.driver_args();
  args.insert(args.end(), {"--main-key", key.public_hex});
  // 10 seconds is the shortest period the parser lets through, which keeps the wait for a second
  // cycle small.
  test::HeadlessProcess driver(test::install_driver(dir / "bin"), args,
                               {"XDG_CONFIG_HOME=" + (dir / "xdg").string(), "QUILLARC_MIRRORS=" + mirror.base(0),
                                "QUILLARC_HEARTBEAT_SECS=10"});
  const auto started = Clock::now();

  // Reads up to the cycle's patcher status; gives the cycle's events by name
  // and when its refresh came.
  auto cycle = [&](Clock::time_point& refreshed) {
    std::vector<json> events;
    for (;;) {
      // The limit of 30 seconds is well above the 10-second period, so running into it means that
      // the heartbeat has stopped.
      auto line = driver.next(std::chrono::seconds(30));
      if (!line) throw std::runtime_error("no heartbeat");
      if (!line->contains("event")) continue;
      if ((*line)["event"] == "qx://refresh-status") refreshed = Clock::now();
      events.push_back(*line);
      // The patcher status closes a cycle, so reading ends here and the next call begins with the
      // following cycle.
      if ((*line)["event"] == "qx://quill") return events;
    }
  };
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

  Clock::time_point first;
  std::vector<json> events = cycle(first);
  ASSERT_EQ(events.size(), 2u) << json(events);
  EXPECT_EQ(events[0], (json{{"event", "qx://refresh-status"}, {"payload", nullptr}}));
  const json& status = events[1]["payload"];
  EXPECT_EQ(status["kind"], "status");
  EXPECT_EQ(status["latest"]["sha"], "5555555eeee");
  EXPECT_EQ(status["dir"], nullptr);
  // The clock starts only after the driver was launched, so the measured gap can fall a little
  // short of 3 seconds; the upper bound leaves room for a slow machine.
  EXPECT_GE(seconds(first - started), 2.5);
  EXPECT_LT(seconds(first - started), 9.0);

  // The first cycle is over and the next is about 10 seconds away, so the second one finds the new
  // record.
  publish("1.0.99");
  Clock::time_point second;
  events = cycle(second);
  // The release check runs first, so its event comes ahead of the refresh and the patcher status.
  ASSERT_EQ(events.size(), 3u) << json(events);
  EXPECT_EQ(events[0], (json{{"event", "qx://selfupdate"},
                             {"payload", {{"forced", false}, {"latest", "1.0.99"}, {"size", 5}, {"state", "available"}}}}));
  EXPECT_EQ(events[1]["event"], "qx://refresh-status");
  EXPECT_EQ(events[2]["payload"]["kind"], "status");
  EXPECT_GE(seconds(second - first), 9.5) << "the period is a sleep after each cycle";
  EXPECT_LT(seconds(second - first), 20.0);

  // The next cycle is still about 10 seconds off, so ending within 5 means that the sleep is cut
  // short and not waited out.
  EXPECT_EQ(driver.finish(std::chrono::seconds(5)), 0) << "the heartbeat stops at the end of input";
}

}  // namespace
}  // namespace qx
