// What the core reports while it works, through the headless driver against
// nginx mirrors: the rate of a throttled mirror as the bytes arrive, bytes
// done that never go back when the mirror drops away and comes back, a
// mirror's total that counts a piece still coming in, and the status of a
// product that the mirrors do not publish.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_driver.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::create_gate;
using test::Driver;
using test::NginxServer;
using test::pattern_bytes;
using test::put_file;

struct Tick {
  Clock::time_point at;  // when the test read it
  json payload;
};

class HonestReportTest : public ::testing::Test {
 protected:
  HonestReportTest() : exe_(test::install_driver(dir_ / "bin")) {}

  // A schema 1 client of `files` files of `size` bytes each, in segments of
  // `segment` bytes.
  void publish(int files, std::size_t size, std::size_t segment = 262144) {
    for (int i = 0; i < files; ++i) {
      put_file(dir_ / "src" / ("f" + std::to_string(i) + ".bin"), pattern_bytes(size, static_cast<unsigned>(i + 1)));
    }
    test::run_publisher({"v1", "--src", (dir_ / "src").string(), "--out", (dir_ / "mirror").string(), "--product",
                         "client", "--version", "1", "--title", "Quill Client", "--segment-size",
                         std::to_string(segment)});
  }

  // Reads the driver's lines up to the final phase, keeping the ticks with
  // the time each was read; `on_tick` may act between ticks.
  template <class OnTick>
  std::pair<std::vector<Tick>, json> run_to_final(Driver& d, OnTick on_tick) {
    std::vector<Tick> ticks;
    for (;;) {
      json line = d.next();
      if (test::is_final_phase(line)) return {ticks, line};
      if (line.value("event", "") != "qx://progress") continue;
      ticks.push_back({Clock::now(), line["payload"]});
      on_tick(ticks.back());
    }
  }

  test::GateDir dir_;
  fs::path exe_;
};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

TEST_F(HonestReportTest, ThrottledMirrorTicksCarryTheRateTheBytesArriveAt) {
  publish(4, 400'000);
  // nginx sends a second's worth of each answer at once, so the limit sits
  // well below a segment and every segment takes seconds.
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx", {.limit_rate = "64k", .tls_cert = {}, .tls_key = {}});
  Driver d(exe_, dir_ / "xdg", nginx.bases());
  ASSERT_EQ(d.call("set_settings", {{"workers", 4}})["ok"], nullptr);
  const fs::path gate = dir_ / "gate";
  create_gate(d, gate);
  ASSERT_EQ(d.start("start_sync", {{"product", "client"}})["ok"], nullptr);
  auto [ticks, last] = run_to_final(d, [](const Tick&) {});
  ASSERT_EQ(last["payload"]["state"], "complete") << last;
  ASSERT_GE(ticks.size(), 8u) << "a throttled download of 1.6 MB lasts seconds";

  // The ticks of the steady middle (the first two seconds and the tail, where
  // connections finish one by one, are left out): each carries a rate and
  // the serving mirror's row a speed, and together they match the bytes that
  // arrived over that stretch, measured here from the ticks' own byte counts.
  // Averaged over the stretch, so a tick that reached this process late on a
  // loaded machine does not count against the product.
  std::size_t judged = 0, first = 0, last_judged = 0;
  double reported_sum = 0;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    if (seconds_between(ticks.front().at, ticks[i].at) < 2.4) continue;
    if (ticks[i].payload["done_bytes"].get<double>() > 0.85 * ticks[i].payload["total_bytes"].get<double>()) break;
    if (judged == 0) first = i;
    last_judged = i;
    const double reported = ticks[i].payload["rate_mbps"].get<double>();
    EXPECT_GT(reported, 0) << "tick " << i << " of " << ticks.size();
    ASSERT_EQ(ticks[i].payload["mirrors"].size(), 1u);
    EXPECT_GT(ticks[i].payload["mirrors"][0]["rate_mbps"].get<double>(), 0) << "the serving mirror's row";
    reported_sum += reported;
    ++judged;
  }
  if (judged >= 2) {
    const double arrived =
        ticks[last_judged].payload["done_bytes"].get<double>() - ticks[first].payload["done_bytes"].get<double>();
    const double measured = arrived / seconds_between(ticks[first].at, ticks[last_judged].at) / 1e6;
    const double reported = reported_sum / static_cast<double>(judged);
    EXPECT_NEAR(reported, measured, 0.3 * measured) << judged << " ticks judged";
  }
  EXPECT_GE(judged, 2u);
  EXPECT_TRUE(test::sums_match(dir_ / "src", gate, dir_ / "sums"));
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(HonestReportTest, MirrorDownAndBackMidDownloadNeverLowersBytesDone) {
  publish(4, 400'000);
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx", {.limit_rate = "64k", .tls_cert = {}, .tls_key = {}});
  Driver d(exe_, dir_ / "xdg", nginx.bases());
  ASSERT_EQ(d.call("set_settings", {{"workers", 4}})["ok"], nullptr);
  const fs::path gate = dir_ / "gate";
  create_gate(d, gate);
  ASSERT_EQ(d.start("start_sync", {{"product", "client"}})["ok"], nullptr);

  // Once a third has arrived (pieces are in flight then), the mirror goes
  // away for two seconds of ticks and comes back on its port.
  enum { Before, Down, Back } stage = Before;
  Clock::time_point down_at;
  auto [ticks, last] = run_to_final(d, [&](const Tick& tick) {
    if (stage == Before && tick.payload["done_bytes"].get<double>() > 0.33 * tick.payload["total_bytes"].get<double>()) {
      nginx.stop();
      down_at = tick.at;
      stage = Down;
    } else if (stage == Down && seconds_between(down_at, tick.at) >= 2.0) {
      nginx.restart();
      stage = Back;
    }
  });
  ASSERT_EQ(stage, Back) << "the download outlasted the mirror's absence";
  EXPECT_EQ(last["payload"]["state"], "complete") << last;
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i].payload["done_bytes"], ticks[i - 1].payload["done_bytes"]) << "tick " << i;
    EXPECT_LE(ticks[i].payload["done_bytes"], ticks[i].payload["total_bytes"]) << "tick " << i;
  }
  EXPECT_TRUE(test::sums_match(dir_ / "src", gate, dir_ / "sums"));
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(HonestReportTest, MirrorRowCountsThePieceStillComingIn) {
  // One piece of 1 MB that takes seconds to arrive.
  publish(1, 1'000'000, 4u << 20);
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx", {.limit_rate = "160k", .tls_cert = {}, .tls_key = {}});
  Driver d(exe_, dir_ / "xdg", nginx.bases());
  create_gate(d, dir_ / "gate");
  ASSERT_EQ(d.start("start_sync", {{"product", "client"}})["ok"], nullptr);
  auto [ticks, last] = run_to_final(d, [](const Tick&) {});
  ASSERT_EQ(last["payload"]["state"], "complete") << last;

  // While the piece is in flight (none finished), the mirror's total follows
  // the bytes that arrived and grows from tick to tick.
  std::vector<double> in_flight;
  for (const Tick& tick : ticks) {
    if (tick.payload["done_units"] != 0) continue;
    ASSERT_EQ(tick.payload["mirrors"].size(), 1u);
    const double total_mb = tick.payload["mirrors"][0]["total_mb"].get<double>();
    // The row is read after done_bytes, so it has at least those bytes.
    EXPECT_GE(total_mb * 1e6 + 1, tick.payload["done_bytes"].get<double>()) << tick.payload;
    EXPECT_LE(total_mb, 1.0) << tick.payload;
    if (total_mb > 0) in_flight.push_back(total_mb);
  }
  ASSERT_GE(in_flight.size(), 2u) << "ticks while the piece was coming in, each with bytes counted";
  EXPECT_TRUE(std::is_sorted(in_flight.begin(), in_flight.end()));
  EXPECT_LT(in_flight.front(), in_flight.back()) << "the total grew while the piece was in flight";
  EXPECT_TRUE(test::sums_match(dir_ / "src", dir_ / "gate", dir_ / "sums"));
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(HonestReportTest, AProductTheMirrorsDoNotPublishIsNotOffline) {
  publish(1, 1000);
  auto nginx = std::make_unique<NginxServer>(std::vector<fs::path>{dir_ / "mirror"}, dir_ / "nginx");
  Driver d(exe_, dir_ / "xdg", nginx->bases());
  json unpublished = d.call("status", {{"product", "ragexe"}});
  ASSERT_TRUE(unpublished.contains("ok")) << unpublished;
  EXPECT_EQ(unpublished["ok"]["state"], "unpublished");
  ASSERT_EQ(unpublished["ok"]["mirrors"].size(), 1u);
  EXPECT_EQ(unpublished["ok"]["mirrors"][0]["up"], true) << "the mirror answered: it is online";
  EXPECT_EQ(d.call("status", {{"product", "client"}})["ok"]["state"], "install");

  nginx->stop();
  json offline = d.call("status", {{"product", "ragexe"}})["ok"];
  EXPECT_EQ(offline["state"], "offline");
  EXPECT_EQ(offline["mirrors"][0]["up"], false);
  EXPECT_EQ(d.finish(), 0);
}

}  // namespace
}  // namespace qx
