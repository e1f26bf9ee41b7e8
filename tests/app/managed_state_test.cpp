/*
 * Tests the state shared by the download jobs: which jobs are admitted, how a running one is
 * steered, and what the page is told about its mirrors. A job passes through begin_job, which
 * marks its product busy, then register_job, which makes its handle reachable for pausing,
 * cancelling and mirror exclusion, and last end_job, which undoes both. Mirror sets are built from
 * an environment variable plus the excluded hosts held in the state, and mirrors_json turns a set
 * into rows. The remaining tests cover the worker count and the process-wide flags.
 */
#include "core/managed_state.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "net/mirror_list.hpp"

namespace qx {
namespace {

using nlohmann::json;

const std::filesystem::path kGate = "/games/a";

class ManagedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLARC_MIRRORS", "https://m1.example/q/, http://m2.example:8080/q,https://m3.example", 1);
  }
  // The variable belongs to the whole process, so it is removed before another test can see it.
  void TearDown() override { ::unsetenv("QUILLARC_MIRRORS"); }

  // Registers a job without begin_job, so the product isn't marked busy by this. The mirror list
  // is built before the jobs lock is taken, because it depends on the excluded hosts, and those
  // two locks may not nest. The caller shares the handle with the table and can watch what
  // steering does to it.
  std::shared_ptr<JobHandle> register_new(std::string_view product) {
    auto handle = std::make_shared<JobHandle>(JobHandle{std::make_shared<JobProgress>(), build_mirror_list(state_)});
    auto jobs = state_.jobs.lock();
    register_job(*jobs, product, handle);
    return handle;
  }

  AppSt state_{Cfg{}, Registry{}};
};

TEST_F(ManagedStateTest, BeginJobRefusesABusyProductOnly) {
  ASSERT_TRUE(begin_job(state_, "client", kGate));
  auto again = begin_job(state_, "client", kGate);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "a client download is already running");
  EXPECT_FALSE(begin_job(state_, "client", "/games/b")) << "busy is per product, not per folder";
  EXPECT_TRUE(begin_job(state_, "translation", kGate)) << "other products are independent";
  EXPECT_FALSE(begin_job(state_, "translation", kGate));
  EXPECT_TRUE(begin_job(state_, "Client", kGate)) << "keys compare exactly";
  EXPECT_TRUE(any_job_running(state_));

  end_job(state_, "client");
  end_job(state_, "client");  // not busy any more: nothing happens
  EXPECT_TRUE(begin_job(state_, "client", kGate)) << "admitted again at once after end_job";
  for (const char* p : {"client", "translation", "Client"}) end_job(state_, p);
  EXPECT_FALSE(any_job_running(state_));
}

TEST_F(ManagedStateTest, JobsWaitForTheDeletionOfTheirGate) {
  AppSt& state = state_;
  // The guard is a temporary that lets go at the end of the statement, so begin_job can take the
  // jobs lock on the next line.
  state.jobs.lock()->deleting.insert("/games/a");
  auto refused = begin_job(state, "client", "/games/a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "this gate's files are being deleted");
  EXPECT_TRUE(state.jobs.lock()->running.empty());

  // The same product is admitted for another folder: the deletion blocks one gate only, and the
  // refused call above left the product free.
  ASSERT_TRUE(begin_job(state, "client", "/games/b"));
  auto busy = begin_job(state, "client", "/games/b");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "a client download is already running");
}

TEST_F(ManagedStateTest, SteeringReachesOnlyRegisteredJobs) {
  ASSERT_TRUE(begin_job(state_, "client", kGate));
  cancel_job(state_, "client");  // admitted, not registered: no effect
  set_paused(state_, "client", true);
  // Neither the cancel nor the pause sent before registration is kept for the new handle.
  auto handle = register_new("client");
  EXPECT_FALSE(handle->ctl->cancel);
  EXPECT_FALSE(handle->ctl->paused);

  set_paused(state_, "client", true);
  EXPECT_TRUE(handle->ctl->paused);
  set_paused(state_, "client", false);
  EXPECT_FALSE(handle->ctl->paused);
  // No job is registered under this name, so the client's handle must stay as it is.
  cancel_job(state_, "ragexe");
  EXPECT_FALSE(handle->ctl->cancel);
  cancel_job(state_, "client");
  EXPECT_TRUE(handle->ctl->cancel);

  end_job(state_, "client");
  EXPECT_TRUE(state_.jobs.lock()->handles.empty());
  // A count of 1 means that only this test still owns the handle; a copy left in the table would
  // make it 2.
  EXPECT_EQ(handle.use_count(), 1) << "the table let go of the handle";
}

TEST_F(ManagedStateTest, ExclusionReachesRegisteredJobsAndLaterSets) {
  auto running = register_new("client");
  // The host is matched together with its port, as it stands in the mirror list. One call both
  // marks the mirrors of registered jobs and stores the host for sets built later.
  set_mirror_excluded(state_, "m2.example:8080", true);
  EXPECT_FALSE(running->mirrors[0]->excluded);
  EXPECT_TRUE(running->mirrors[1]->excluded);
  MirrorSet later = build_mirror_list(state_);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0]->base, "https://m1.example/q");
  EXPECT_TRUE(later[1]->excluded);
  EXPECT_FALSE(later[2]->excluded);

  set_mirror_excluded(state_, "M1.EXAMPLE", true);  // stored, matches nothing
  EXPECT_FALSE(build_mirror_list(state_)[0]->excluded);
  EXPECT_TRUE(state_.excluded_hosts.lock()->contains("M1.EXAMPLE"));

  set_mirror_excluded(state_, "m2.example:8080", false);
  EXPECT_FALSE(running->mirrors[1]->excluded);
  EXPECT_FALSE(build_mirror_list(state_)[1]->excluded);
  EXPECT_TRUE(later[1]->excluded) << "a set built earlier and not registered keeps its marks";
}

TEST_F(ManagedStateTest, MirrorRowsKeepKeyOrderAndShowUnmeasuredLatency) {
  MirrorSet mirrors = build_mirror_list(state_);
  // The fields are set by hand in place of a probe, so the row values are known exactly. Mirror 0
  // is left untouched to show the defaults.
  mirrors[1]->latency_ms = 42;
  mirrors[1]->up = true;
  // The total counts every byte that arrived, an hour ago or just now.
  mirrors[1]->arrivals.add(2'500'000, MonoClock::now() - std::chrono::hours(1));
  mirrors[2]->arrivals.add(3'000'000);  // just arrived: at most 6 MB/s
  mirrors[2]->behind = true;
  mirrors[2]->lapse->store(Lapse::Document);
  json rows = mirrors_json(mirrors);
  ASSERT_EQ(rows.size(), 3u);
  // The latency shown is the largest 64-bit unsigned value, which stands for not measured.
  // Comparing the whole text also pins the key order, which comparing parsed JSON would not.
  EXPECT_EQ(rows[0].dump(),
            R"({"behind":false,"excluded":false,"host":"m1.example","latency_ms":18446744073709551615,"rate_mbps":0.0,)"
            R"("reason":null,"slow":false,"state":"down","total_mb":0.0,"up":false})");
  EXPECT_EQ(rows[1]["host"], "m2.example:8080");
  EXPECT_EQ(rows[1]["latency_ms"], 42u);
  EXPECT_TRUE(rows[1]["up"].get<bool>());
  // Megabytes are decimal here: 2,500,000 bytes give 2.5.
  EXPECT_DOUBLE_EQ(rows[1]["total_mb"].get<double>(), 2.5);
  EXPECT_EQ(rows[1]["rate_mbps"].get<double>(), 0.0) << "an hour ago is no rate now";
  EXPECT_DOUBLE_EQ(rows[2]["total_mb"].get<double>(), 3.0);
  EXPECT_TRUE(rows[2]["behind"].get<bool>()) << "a mirror serving an older release says so";
  EXPECT_TRUE(rows[2]["slow"].get<bool>()) << "a mirror the run does not wait for says so";
  EXPECT_GT(rows[2]["rate_mbps"].get<double>(), 0.0);
  EXPECT_LE(rows[2]["rate_mbps"].get<double>(), 6.0);
  // An empty set must give an empty array, not null.
  EXPECT_EQ(mirrors_json({}), json::array());
}

// A row says what its mirror does for the run in one word: a mirror benched
// after a stall, or one whose transfers failed after it answered, is not
// offline; the cause of its latest failure goes beside when known.
TEST_F(ManagedStateTest, MirrorRowsNameTheMirrorsStateAndTheCauseOfItsLatestFailure) {
  // Each case brings a fresh mirror into one condition through make, then names the state word and
  // the reason its row must show; a null reason means that no cause is known.
  struct Case {
    const char* name;
    std::function<void(Mirror&)> make;
    const char* state;
    json reason;
  };
  // The lambdas hold this by reference, so it must outlive the cases.
  JobProgress progress;
  const std::vector<Case> cases{
      {"never answered", [](Mirror&) {}, "down", nullptr},
      {"answered the probe", [](Mirror& m) { m.latency_ms = 30; reset_mirror(m); }, "up", nullptr},
      {"three missing files after the probe",
       [&progress](Mirror& m) {
         m.latency_ms = 30;
         reset_mirror(m);
         // The short text given to with_reason is what the row shows, not the longer message. The
         // stalled error below carries none, so its row has a null reason.
         const EngineError missing = EngineError::http("x: HTTP status 404 Not Found").with_reason("not found");
         for (int i = 0; i < 3; ++i) record_transfer_failure(m, missing, std::chrono::seconds(0), progress);
       },
       "failing", "not found"},
      {"benched after stalls",
       [&progress](Mirror& m) {
         m.latency_ms = 30;
         reset_mirror(m);
         for (int i = 0; i < 3; ++i) {
           record_transfer_failure(m, EngineError::stalled("slow"), std::chrono::minutes(5), progress);
         }
       },
       "stalled", nullptr},
      {"behind the release taken", [](Mirror& m) { m.latency_ms = 30; reset_mirror(m); m.behind = true; }, "behind",
       nullptr},
      {"certificate not trusted", [](Mirror& m) { m.set_failure_reason("untrusted certificate"); }, "down",
       "untrusted certificate"},
  };
  for (const Case& c : cases) {
    // A new set for each case keeps failures and marks from leaking into the next one.
    MirrorSet one = make_mirrors({"http://m.example"});
    c.make(*one[0]);
    json row = mirrors_json(one).at(0);
    EXPECT_EQ(row["state"], c.state) << c.name;
    EXPECT_EQ(row["reason"], c.reason) << c.name;
  }
}

// The page names a row by its city only when the core knows the host as one
// of the built-in five; any other host, and a built-in host's look-alike,
// goes without one.
TEST_F(ManagedStateTest, MirrorRowsNameTheCityOfABuiltInHostOnly) {
  const std::vector<std::string> builtin = builtin_mirrors();
  // The five bases mix matches with near misses. A trailing slash on a built-in base still earns
  // its city, but a built-in host with port 8443 and another path does not, nor does a foreign
  // host. The order differs from the built-in one, so a city can't be given by row number.
  const std::string bases = fmt::format("{}, https://{}:8443/q,{}/,http://other.example/q,{}", builtin[0],
                                        build_config::kMirrorHosts[1], builtin[4], builtin[2]);
  ::setenv("QUILLARC_MIRRORS", bases.c_str(), 1);
  json rows = mirrors_json(build_mirror_list(state_));
  ASSERT_EQ(rows.size(), 5u);
  const std::vector<json> cities = {"Dallas", nullptr, "Los Angeles", nullptr, "Chicago"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A row without a city has no such key at all; it is read as null here to compare with the
    // list.
    EXPECT_EQ(rows[i].contains("city") ? rows[i]["city"] : json(nullptr), cities[i]) << rows[i].dump();
  }
  EXPECT_TRUE(rows[0].dump().starts_with(R"({"behind":false,"city":"Dallas","excluded":false,"host":")")) << "keys stay in order";

  ::unsetenv("QUILLARC_MIRRORS");
  // With the variable gone, the list falls back to the five built-in mirrors in their own order.
  rows = mirrors_json(build_mirror_list(state_));
  std::vector<std::string> named;
  for (const json& row : rows) named.push_back(row.value("city", ""));
  EXPECT_EQ(named, (std::vector<std::string>{"Dallas", "New York", "Chicago", "Amsterdam", "Los Angeles"}));
}

TEST_F(ManagedStateTest, WorkerCountClampsTheStoredValue) {
  // An unset value gives 8; a stored one is held within 1 to 16, so 0 becomes 1 and 17 becomes 16.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> cases = {
      {std::nullopt, 8}, {0, 1}, {1, 1}, {4, 4}, {16, 16}, {17, 16}, {40, 16}, {UINT64_MAX, 16}};
  for (const auto& [stored, expected] : cases) {
    state_.settings.lock()->workers = stored;
    WorkerCount count = worker_count(state_);
    // The 999 only labels the unset case in a failure message.
    EXPECT_EQ(count.workers, expected) << stored.value_or(999);
    EXPECT_TRUE(count.whole_file_check);
  }
}

TEST_F(ManagedStateTest, ProcessFlagsAreTestAndSet) {
  // The call returns true only when it turns the flag on itself, so of two callers just one may go
  // ahead until clear_flag.
  EXPECT_TRUE(try_set_flag(state_.self_update_running));
  EXPECT_FALSE(try_set_flag(state_.self_update_running));
  EXPECT_FALSE(any_job_running(state_)) << "a flag is not a busy product";
  clear_flag(state_.self_update_running);
  EXPECT_TRUE(try_set_flag(state_.self_update_running));
  // The other flag is still free although the first is set.
  EXPECT_TRUE(try_set_flag(state_.quill_install_running));
}

}  // namespace
}  // namespace qx
