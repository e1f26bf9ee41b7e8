/*
 * Checks the state kept per mirror and the choices made from it: the order to ask in, the one to
 * pick, the smoothed rate, the failure count and the bench. Most tests write flags and latencies
 * straight into the mirrors of a small set and then ask for an order or a pick, with no network
 * involved. The probe tests run local servers and check which fields a probe changes. Where time
 * matters it is passed in, so no test sleeps.
 */
#include "net/mirrors.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "support/faulty_server.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"

namespace qx {
namespace {

using namespace std::chrono_literals;

// The mirrors come back still down, as make_mirrors leaves them; a test that wants one picked has
// to set its up flag itself.
MirrorSet three(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  MirrorSet set = make_mirrors({"https://a/q", "https://b/q", "https://c/q"});
  set[0]->latency_ms = a;
  set[1]->latency_ms = b;
  set[2]->latency_ms = c;
  return set;
}

std::vector<std::string> bases_of(const MirrorSet& set) {
  std::vector<std::string> out;
  for (const MirrorPtr& m : set) out.push_back(m->base);
  return out;
}

TEST(MirrorsTest, NewSetIsUnprobed) {
  // A whole run of trailing slashes goes, and a base without a scheme is accepted as it is.
  const MirrorSet set = make_mirrors({"https://a/q///", "http://b", "c/"});
  EXPECT_EQ(bases_of(set), (std::vector<std::string>{"https://a/q", "http://b", "c"}));
  for (const MirrorPtr& m : set) {
    EXPECT_EQ(m->latency_ms.load(), Mirror::kNotMeasured);
    EXPECT_FALSE(m->up.load());
    EXPECT_EQ(mirror_rate(*m), 0.0);
  }
  EXPECT_EQ(reachable_mirrors(set), 0u);
  // With no mirror up the two calls differ: the order falls back to the full set, so there is
  // still something to try, while the pick gives null.
  EXPECT_EQ(ordered_mirrors(set), set);
  EXPECT_EQ(pick_mirror(set), nullptr);
}

TEST(MirrorsTest, OrderedMirrorsByLatencyWithoutDownOrExcluded) {
  MirrorSet set = three(120, 45, 10);
  set[0]->up = true;
  set[1]->up = true;
  // Mirror 2 has the lowest latency, 10, but is down and so left out; 45 then comes before 120.
  EXPECT_EQ(ordered_mirrors(set), (MirrorSet{set[1], set[0]}));

  set[1]->excluded = true;
  EXPECT_EQ(ordered_mirrors(set), (MirrorSet{set[0]}));
  EXPECT_EQ(reachable_mirrors(set), 2u);  // excluded ones still count

  // A mirror behind the release taken is neither asked nor picked, and a
  // reset does not bring it back.
  set[1]->excluded = false;
  set[1]->behind = true;
  reset_mirror(*set[1]);
  EXPECT_EQ(ordered_mirrors(set), (MirrorSet{set[0]}));
  EXPECT_EQ(pick_mirror(set), set[0]);
  set[0]->behind = true;
  // Null although two mirrors are up: both are behind, and the third is down.
  EXPECT_EQ(pick_mirror(set), nullptr);
  set[0]->behind = false;

  // Nobody usable: everyone, by latency, unmeasured last in set order.
  set[0]->up = false;
  set[1]->latency_ms = Mirror::kNotMeasured;
  set[0]->latency_ms = Mirror::kNotMeasured;
  // Mirror 2 leads with its 10 although it was never up, and mirror 1 is listed although it is
  // behind: the fallback looks at neither flag. The two unmeasured ones tie and keep their set
  // order.
  EXPECT_EQ(ordered_mirrors(set), (MirrorSet{set[2], set[0], set[1]}));
}

TEST(MirrorsTest, PickPrefersUnbenchedAndTheLaterOnEqualScores) {
  MirrorSet set = three(1, 2, 3);
  for (const MirrorPtr& m : set) m->up = true;
  // No mirror has a rate yet, so the scores tie and the last one wins, although its latency is the
  // highest: latency orders the list but does not decide the pick.
  EXPECT_EQ(pick_mirror(set), set[2]);

  // A request in flight lowers a score, so the pick moves to the later of the idle mirrors. Once
  // each has one, the scores tie again and the last wins.
  set[2]->inflight = 1;
  EXPECT_EQ(pick_mirror(set), set[1]);
  set[1]->inflight = 1;
  EXPECT_EQ(pick_mirror(set), set[0]);
  set[0]->inflight = 1;
  EXPECT_EQ(pick_mirror(set), set[2]);

  for (const MirrorPtr& m : set) m->inflight = 0;
  // One time point serves both the benches and the picks, so whether a bench has run out does not
  // depend on how fast the test runs.
  const auto now = MonoClock::now();
  bench_mirror(*set[2], 60s, now);
  bench_mirror(*set[1], 60s, now);
  EXPECT_EQ(pick_mirror(set, now), set[0]);
  bench_mirror(*set[0], 60s, now);
  EXPECT_NE(pick_mirror(set, now), nullptr);  // all benched: still one of them
  // A bench that has run out no longer counts.
  EXPECT_EQ(pick_mirror(set, now + 61s), set[2]);
  // The pick only compares times: a bench that has run out stays stored.
  EXPECT_TRUE(set[2]->bench_until().has_value());
}

TEST(MirrorsTest, ScoreHasAFloorOf100kPerSecond) {
  MirrorSet set = three(1, 2, 3);
  set[0]->up = true;
  set[1]->up = true;
  record_sample(*set[0], 50'000, 1.0);  // 50 kB/s scores like no rate at all
  // Both score as 100 kB/s, the floor, so the tie goes to the later one. Without the floor, 50
  // kB/s would beat the mirror that has no rate.
  EXPECT_EQ(pick_mirror(set), set[1]);
  record_sample(*set[1], 0, 1.0);  // a zero-byte sample keeps the rate at 0
  // Smoothing takes the rate from 50,000 to 0.7 * 50,000 + 0.3 * 1,000,000 = 335,000, above the
  // floor that mirror 1 still scores.
  record_sample(*set[0], 1'000'000, 1.0);
  EXPECT_EQ(pick_mirror(set), set[0]);
}

TEST(MirrorsTest, RecordSampleSmoothsTheRate) {
  Mirror m("https://a");
  // A sample without a positive duration has no usable rate; it is dropped whole, so its bytes are
  // missing from the total too.
  record_sample(m, 1'000, 0.0);
  record_sample(m, 1'000, -1.0);
  EXPECT_EQ(m.rate(), 0.0);
  EXPECT_EQ(m.total_bytes.load(), 0u);
  // The first sample sets the rate outright: 2,000,000 bytes over 2 s. The next one, at 2,000,000
  // per second, counts for three tenths: 0.7 * 1,000,000 + 0.3 * 2,000,000 = 1,300,000.
  record_sample(m, 2'000'000, 2.0);
  EXPECT_DOUBLE_EQ(m.rate(), 1'000'000.0);
  record_sample(m, 4'000'000, 2.0);
  EXPECT_DOUBLE_EQ(m.rate(), 1'300'000.0);
  EXPECT_EQ(m.total_bytes.load(), 6'000'000u);
}

TEST(MirrorsTest, ThirdFailureMarksDownAndResetBringsBack) {
  Mirror m("https://a");
  m.up = true;
  record_failure(m);
  record_failure(m);
  EXPECT_TRUE(m.up.load());
  record_failure(m);
  EXPECT_FALSE(m.up.load());
  bench_mirror(m, 60s);
  record_sample(m, 1000, 1.0);
  m.latency_ms = 7;
  // The reset clears what kept the mirror from being used, but the measured rate and latency
  // survive it.
  reset_mirror(m);
  EXPECT_TRUE(m.up.load());
  EXPECT_EQ(m.failures.load(), 0u);
  EXPECT_FALSE(m.bench_until().has_value());
  EXPECT_EQ(m.rate(), 1000.0);
  EXPECT_EQ(m.latency_ms.load(), 7u);
}

TEST(MirrorsTest, MirrorHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://m1.example:8443/quillarc", "m1.example:8443"},
      {"http://user@m2.example/q", "user@m2.example"},
      {"https://http://x/y", "x"},
      {"m3.example/q/r", "m3.example"},
      {"ftp://m4/q", "ftp:"},
  };
  for (const auto& [base, host] : cases) EXPECT_EQ(mirror_host(Mirror(base)), host) << base;
}

TEST(MirrorsTest, ProbeMarksNginxMirrorsUpAndAStoppedOneDown) {
  test::GateDir dir;
  test::put_file(dir / "www/client/manifest.json", "{}");
  test::NginxServer nginx({dir / "www", dir / "www", dir / "www"}, dir / "nginx");
  MirrorSet set = make_mirrors(nginx.bases());
  probe_mirrors(set, http_client(), "client");
  for (const MirrorPtr& m : set) {
    EXPECT_TRUE(m->up.load()) << m->base;
    EXPECT_NE(m->latency_ms.load(), Mirror::kNotMeasured) << m->base;
  }
  EXPECT_EQ(reachable_mirrors(set), 3u);
  // The probe sends HEAD for the manifest in the folder named by its last argument, so that file
  // must exist for a mirror to come up.
  EXPECT_NE(nginx.access_log().find("\"HEAD /client/manifest.json HTTP/1.1\" 200"), std::string::npos);

  // A second nginx stands in for the first mirror, then is stopped.
  test::NginxServer lone({dir / "www"}, dir / "lone");
  MirrorSet mixed = make_mirrors({lone.base(0), nginx.base(1), nginx.base(2)});
  probe_mirrors(mixed, http_client(), "client");
  ASSERT_EQ(reachable_mirrors(mixed), 3u);
  const std::uint64_t latency = mixed[0]->latency_ms.load();
  // Zero would sort this mirror first if it still counted as up, and it also shows below that a
  // failed probe writes no latency.
  mixed[0]->latency_ms = 0;  // the fastest, until it goes away
  lone.stop();
  probe_mirrors(mixed, http_client(), "client");
  EXPECT_FALSE(mixed[0]->up.load());
  EXPECT_EQ(mixed[0]->latency_ms.load(), 0u);  // left as it was
  EXPECT_NE(latency, Mirror::kNotMeasured);
  const MirrorSet order = ordered_mirrors(mixed);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(std::count(order.begin(), order.end(), mixed[0]), 0);
}

TEST(MirrorsTest, ProbeFailuresLeaveMirrorsDown) {
  test::FaultyServer missing(test::Fault::Status404);
  test::FaultyServer busy(test::Fault::Status503);
  test::FaultyServer silent(test::Fault::Silent);
  MirrorSet set = make_mirrors({missing.base(), busy.base(), silent.base()});
  // The mirrors start up and measured, so the checks below show that the probe itself takes them
  // down and leaves the old latency alone.
  for (const MirrorPtr& m : set) {
    m->up = true;
    m->latency_ms = 42;
  }
  Timings timings;
  // The silent server gives no answer, so this timeout is what ends its probe.
  timings.probe_timeout = 300ms;
  probe_mirrors(set, http_client(timings), "client");
  for (const MirrorPtr& m : set) {
    EXPECT_FALSE(m->up.load()) << m->base;
    EXPECT_EQ(m->latency_ms.load(), 42u) << m->base;
  }
  // An answer of any kind tells a mirror that is online from one that is not.
  EXPECT_TRUE(set[0]->answered.load());
  EXPECT_TRUE(set[1]->answered.load());
  EXPECT_FALSE(set[2]->answered.load());
}

TEST(MirrorsTest, ArrivalRateIsTheBytesOfTheLastTwoSeconds) {
  // An hour past the clock's zero, so a window reaching two seconds back stays at positive times.
  const MonoClock::time_point t0{std::chrono::hours(1)};
  struct Case {
    const char* what;
    std::vector<std::pair<std::chrono::milliseconds, std::uint64_t>> arrivals;  // (offset from t0, bytes)
    std::chrono::milliseconds at;
    double rate;
  } cases[] = {
      {"nothing arrived", {}, 1000ms, 0},
      {"a steady 1 MB/s over 3 s", {}, 0ms, 0},  // filled below
      {"flowing for one second", {{0ms, 100'000}, {500ms, 100'000}, {1000ms, 100'000}}, 1000ms, 300'000},
      {"the first chunk alone counts over half a second", {{0ms, 50'000}}, 100ms, 100'000},
      {"bytes older than the window are gone", {{0ms, 500'000}}, 2100ms, 0},
      {"a pause ends the rate", {{0ms, 100'000}, {100ms, 100'000}}, 2500ms, 0},
  };
  // 31 arrivals make 3.1 MB in all, but only the last 2 s count, which gives 1,000,000 per second.
  for (int k = 0; k <= 30; ++k) cases[1].arrivals.emplace_back(std::chrono::milliseconds(100 * k), 100'000);
  cases[1].at = 3000ms;
  cases[1].rate = 20 * 100'000 / 2.0;  // the 20 buckets of the window, over 2 s
  for (const Case& c : cases) {
    ArrivalRate meter;
    for (const auto& [offset, bytes] : c.arrivals) meter.add(bytes, t0 + offset);
    // The rate divides by the time since the first arrival, held between half a second and 2 s:
    // 50,000 bytes after 100 ms give 100,000. The 6 % covers one bucket of the 20 falling on
    // either side of the window's edge.
    EXPECT_NEAR(meter.rate(t0 + c.at), c.rate, c.rate * 0.06 + 1) << c.what;
  }
}

}  // namespace
}  // namespace qx
