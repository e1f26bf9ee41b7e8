#include "sync/download.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "records/ledger.hpp"
#include "sync/scan.hpp"
#include "support/faulty_server.hpp"
#include "support/gate_fixture.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

using test::entry_for;
using test::Fault;
using test::FaultyServer;
using test::GateDir;
using test::get_file;
using test::manifest_of;
using test::pattern_bytes;
using test::put_file;

constexpr std::uint64_t kDownloadSeg = 1000;

// Mirrors that are up without a probe.
MirrorSet up_mirrors(const std::vector<std::string>& bases) {
  MirrorSet set = make_mirrors(bases);
  for (const MirrorPtr& m : set) reset_mirror(*m);
  return set;
}

Timings quick_timings() {
  Timings t;
  t.read_idle_timeout = std::chrono::milliseconds(3000);
  t.bench_duration = std::chrono::milliseconds(2000);
  t.speed_window_min = std::chrono::milliseconds(1000);
  t.speed_window_max = std::chrono::milliseconds(5000);
  return t;
}

struct RunResult {
  Status status;
  std::shared_ptr<JobProgress> progress;
};

RunResult download(const SyncPlan& plan, const GateDir& gate, const MirrorSet& mirrors, unsigned workers = 2,
             bool verify_whole = true, std::function<void(JobProgress&)> before = nullptr,
             Timings timings = quick_timings()) {
  auto progress = std::make_shared<JobProgress>(plan.bytes, plan.tasks.size());
  if (before) before(*progress);
  Status st = download_all(plan, gate.path(), "client", workers, verify_whole, transfer_client(timings), mirrors,
                           progress, kDownloadSeg);
  return {st, progress};
}

// A worker's shared state for running a plan by hand, one worker at a time,
// so a test can hook into the steps download_all does not expose.
std::shared_ptr<TransferState> state_for_plan(const SyncPlan& plan, const GateDir& gate, const std::string& base) {
  auto state = std::make_shared<TransferState>(transfer_client(quick_timings()));
  state->root = gate.path();
  state->product = "client";
  state->mirrors = up_mirrors({base});
  state->progress = std::make_shared<JobProgress>(plan.bytes, plan.tasks.size());
  state->segment_size = kDownloadSeg;
  for (const FetchTask& task : plan.tasks) state->queue.push_back(task);
  state->remaining = plan.tasks.size();
  return state;
}

SyncPlan plan_for(const GateDir& gate, const Manifest& m) {
  Cache cache;
  auto local = scan_files(gate.path(), m, cache);
  EXPECT_TRUE(local);
  auto plan = plan_v1(gate.path(), m, *local);
  EXPECT_TRUE(plan) << plan.error().display();
  return *plan;
}

// The segment numbers the server was asked for, from its Range headers.
std::vector<std::uint64_t> asked_segments(const FaultyServer& server) {
  std::vector<std::uint64_t> out;
  for (const std::string& r : server.ranges()) {
    if (r.rfind("bytes=", 0) == 0) out.push_back(std::stoull(r.substr(6)) / kDownloadSeg);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DownloadTest, FreshFilesArriveAndDeletionsHappen) {
  GateDir gate;
  const std::string big = pattern_bytes(7 * kDownloadSeg + 123, 1), small = pattern_bytes(700, 2);
  FaultyServer server;
  server.put("/client/payload/dir/big.bin", big);
  server.put("/client/payload/small%20one.txt", small);
  put_file(gate / "old.txt", "remove me");
  Manifest m = manifest_of({entry_for("dir/big.bin", big, kDownloadSeg), entry_for("small one.txt", small, 0)},
                           kDownloadSeg, {"old.txt"});
  SyncPlan plan = plan_for(gate, m);
  ASSERT_EQ(plan.tasks.size(), 9u);
  RunResult run = download(plan, gate, up_mirrors({server.base()}), 3);
  ASSERT_TRUE(run.status) << run.status.error().display();
  EXPECT_EQ(get_file(gate / "dir/big.bin"), big);
  EXPECT_EQ(get_file(gate / "small one.txt"), small);
  EXPECT_FALSE(std::filesystem::exists(gate / "old.txt"));
  EXPECT_FALSE(std::filesystem::exists(gate / "dir/big.bin.qxpart"));
  EXPECT_FALSE(std::filesystem::exists(gate / "dir/big.bin.qxpart.ledger"));
  EXPECT_EQ(run.progress->done_bytes.load(), plan.bytes);
  EXPECT_EQ(run.progress->done_units.load(), plan.tasks.size());
}

TEST(DownloadTest, ExistingFileIsStagedInPlaceAndOnlyDamagedSegmentsFetched) {
  GateDir gate;
  const std::string data = pattern_bytes(5 * kDownloadSeg, 3);
  FaultyServer server;
  server.put("/client/payload/f.bin", data);
  std::string damaged = data;
  damaged[1500] ^= 1;
  damaged[3999] ^= 1;
  put_file(gate / "f.bin", damaged);
  SyncPlan plan = plan_for(gate, manifest_of({entry_for("f.bin", data, kDownloadSeg)}, kDownloadSeg));

  // Cancelled before any worker runs: the delta staging is left for the
  // next run, with the unfetched segments marked done.
  RunResult cancelled = download(plan, gate, up_mirrors({server.base()}), 1, true,
                           [](JobProgress& p) { p.cancel = true; });
  ASSERT_FALSE(cancelled.status);
  EXPECT_EQ(cancelled.status.error().display(), "cancelled");
  EXPECT_FALSE(std::filesystem::exists(gate / "f.bin"));
  auto ledger = read_ledger(gate / "f.bin.qxpart");
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->done, (std::vector<bool>{true, false, true, false, true}));

  SyncPlan resumed = plan_for(gate, manifest_of({entry_for("f.bin", data, kDownloadSeg)}, kDownloadSeg));
  ASSERT_EQ(resumed.tasks.size(), 2u);
  RunResult run = download(resumed, gate, up_mirrors({server.base()}));
  ASSERT_TRUE(run.status) << run.status.error().display();
  EXPECT_EQ(get_file(gate / "f.bin"), data);
  EXPECT_EQ(asked_segments(server), (std::vector<std::uint64_t>{1, 3}));
}

TEST(DownloadTest, StaleStagingFileBesideExistingTargetIsNotTrusted) {
  GateDir gate;
  const std::string data = pattern_bytes(4 * kDownloadSeg, 4);
  FaultyServer server;
  server.put("/client/payload/f.bin", data);
  std::string damaged = data;
  damaged[2500] ^= 1;
  put_file(gate / "f.bin", damaged);
  // Left over from some earlier run: garbage, with a ledger claiming it done.
  put_file(gate / "f.bin.qxpart", std::string(data.size(), 'z'));
  const FileEntry e = entry_for("f.bin", data, kDownloadSeg);
  ASSERT_TRUE(write_ledger(Ledger{e.sha256.str(), e.size, kDownloadSeg, {true, true, true, true}}, gate / "f.bin.qxpart"));

  SyncPlan plan = plan_for(gate, manifest_of({e}, kDownloadSeg));
  ASSERT_EQ(plan.tasks.size(), 1u);
  // Without the final check, trusting the stale file would end in success
  // with a wrong file; it must end with the right bytes.
  RunResult run = download(plan, gate, up_mirrors({server.base()}), 1, false);
  ASSERT_TRUE(run.status) << run.status.error().display();
  EXPECT_EQ(get_file(gate / "f.bin"), data);
}

TEST(DownloadTest, FailedFinalCheckFailsTheRunAtOnce) {
  GateDir gate;
  const std::string data = pattern_bytes(3 * kDownloadSeg, 5);
  FaultyServer server;
  server.put("/client/payload/f.bin", data);
  FileEntry e = entry_for("f.bin", data, kDownloadSeg);
  e.sha256 = sha256_hex("not this file");  // segments right, whole digest wrong
  SyncPlan plan = plan_for(gate, manifest_of({e}, kDownloadSeg));
  // The product's own timeouts and speed floor: on a loaded machine the short
  // test ones could retry a slow segment, and the count below is of requests.
  RunResult run = download(plan, gate, up_mirrors({server.base()}), 2, true, nullptr, Timings{});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().display(),
            "sync aborted: f.bin: integrity: f.bin: final whole-file check failed");
  EXPECT_TRUE(std::filesystem::exists(gate / "f.bin.qxpart"));
  EXPECT_FALSE(std::filesystem::exists(gate / "f.bin.qxpart.ledger"));
  EXPECT_FALSE(std::filesystem::exists(gate / "f.bin"));
  EXPECT_EQ(server.requests(), 3u);  // no retries after the check failed
}

TEST(DownloadTest, WorkerThatThrowsFailsTheRun) {
  GateDir gate;
  auto state = std::make_shared<TransferState>(transfer_client());
  state->root = gate.path();
  state->product = "client";
  state->mirrors = up_mirrors({"http://127.0.0.1:9"});
  state->progress = std::make_shared<JobProgress>();
  state->segment_size = kDownloadSeg;
  state->queue.push_back(whole_file_task("f.bin", 3, sha256_hex("abc")));
  state->remaining = 1;
  state->before_task = [](const FetchTask&) { throw std::runtime_error("boom"); };
  std::jthread worker([state](std::stop_token stop) { download_worker(stop, state); });
  worker.join();
  EXPECT_TRUE(state->failed.load());
  EXPECT_EQ(state->progress->errors(), (std::vector<std::string>{"f.bin: internal error: boom"}));
}

// A write error that shows only when the staging file is flushed or closed
// (a full disk, a network file system) fails the file and leaves nothing.
TEST(DownloadTest, WholeFileFailingAtCloseIsNotPutInPlace) {
  GateDir gate;
  const std::string data = pattern_bytes(300, 8);
  FaultyServer server;
  server.put("/client/payload/f.txt", data);
  auto state = std::make_shared<TransferState>(transfer_client(quick_timings()));
  state->root = gate.path();
  state->product = "client";
  state->mirrors = up_mirrors({server.base()});
  state->progress = std::make_shared<JobProgress>(data.size(), 1);
  state->segment_size = kDownloadSeg;
  state->queue.push_back(whole_file_task("f.txt", data.size(), sha256_hex(data)));
  state->remaining = 1;
  std::size_t closes = 0;
  state->close_staging = [&closes](UniqueFd& fd, const std::filesystem::path& path) -> Status {
    ++closes;
    fd.reset();
    return fail(io_error(path, ENOSPC));
  };
  std::jthread worker([state](std::stop_token stop) { download_worker(stop, state); });
  worker.join();
  EXPECT_TRUE(state->failed.load());
  EXPECT_EQ(closes, kMaxTaskRetries + 1);
  ASSERT_EQ(state->progress->errors().size(), 1u);
  EXPECT_EQ(state->progress->errors()[0],
            fmt::format("f.txt: {}", io_error(gate / "f.txt.qxpart", ENOSPC).display()));
  EXPECT_FALSE(std::filesystem::exists(gate / "f.txt"));
  EXPECT_FALSE(std::filesystem::exists(gate / "f.txt.qxpart"));
  EXPECT_EQ(state->progress->done_bytes.load(), 0u);
}

TEST(DownloadTest, RangeIgnoringMirrorAloneFailsAfterTheRetries) {
  GateDir gate;
  const std::string data = pattern_bytes(2 * kDownloadSeg, 6);
  FaultyServer server(Fault::IgnoreRange);
  server.put("/client/payload/f.bin", data);
  SyncPlan plan = plan_for(gate, manifest_of({entry_for("f.bin", data, kDownloadSeg)}, kDownloadSeg));
  plan.tasks.resize(1);  // one task keeps the retry dance short
  RunResult run = download(plan, gate, up_mirrors({server.base()}), 1);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().display(),
            fmt::format("sync aborted: f.bin: expected 206 for range, got 200 OK from 127.0.0.1:{}",
                        server.port()));
  EXPECT_EQ(server.requests(), 15u);
  EXPECT_FALSE(std::filesystem::exists(gate / "f.bin"));
  EXPECT_EQ(run.progress->current(), "f.bin \u00b7 segment 1/2");
}

TEST(DownloadTest, CancelDuringTransfersEndsWithCancelledAndKeepsTheStagingFile) {
  GateDir gate;
  const std::string data = pattern_bytes(4 * kDownloadSeg, 10);
  FaultyServer server(Fault::Dribble);
  server.set_dribble_rate(100);
  server.put("/client/payload/f.bin", data);
  SyncPlan plan = plan_for(gate, manifest_of({entry_for("f.bin", data, kDownloadSeg)}, kDownloadSeg));
  auto progress = std::make_shared<JobProgress>(plan.bytes, plan.tasks.size());
  std::jthread canceller([progress] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    progress->cancel = true;
  });
  Status st = download_all(plan, gate.path(), "client", 2, true, transfer_client(quick_timings()),
                           up_mirrors({server.base()}), progress, kDownloadSeg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "cancelled");
  EXPECT_TRUE(progress->errors().empty());
  // Dropped pieces take their bytes back from the engine's count, which a
  // resumed run builds on; the job's report keeps what it has shown.
  EXPECT_EQ(progress->done_bytes.load(), 0u);
  EXPECT_GT(progress->reported_done_bytes(), 0u);
  EXPECT_TRUE(std::filesystem::exists(gate / "f.bin.qxpart"));
  EXPECT_TRUE(read_ledger(gate / "f.bin.qxpart"));
  EXPECT_FALSE(std::filesystem::exists(gate / "f.bin"));
}

TEST(DownloadTest, WholeFileBodyBeyondItsSizeFailsAndLeavesNoStagingFile) {
  GateDir gate;
  const std::string data = pattern_bytes(300, 7);
  FaultyServer server;
  server.put("/client/payload/f.txt", data + "extra");
  SyncPlan plan;
  plan.tasks.push_back(whole_file_task("f.txt", data.size(), sha256_hex(data)));
  plan.bytes = data.size();
  RunResult run = download(plan, gate, up_mirrors({server.base()}), 1);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().display(), "sync aborted: f.txt: integrity: f.txt: hash/size mismatch");
  EXPECT_FALSE(std::filesystem::exists(gate / "f.txt.qxpart"));
  EXPECT_FALSE(std::filesystem::exists(gate / "f.txt"));
  EXPECT_EQ(run.progress->done_bytes.load(), 0u);
}

TEST(DownloadTest, HostileMirrorsBesideAHealthyOneDoNotStopTheSync) {
  GateDir gate;
  const std::string big = pattern_bytes(12 * kDownloadSeg + 10, 8), small = pattern_bytes(2000, 9);
  FaultyServer healthy, ignore(Fault::IgnoreRange), corrupt(Fault::CorruptBytes), dribble(Fault::Dribble);
  // Pieces of under a third of a segment, 1.5 s apart: the second one lands
  // half a second inside the speed check's 1 s window, however the first
  // one's arrival and the window's start fall against each other.
  dribble.set_dribble_rate(300, 1500);
  for (FaultyServer* s : {&healthy, &ignore, &corrupt, &dribble}) {
    s->put("/client/payload/big.bin", big);
    s->put("/client/payload/small.bin", small);
  }
  Manifest m = manifest_of({entry_for("big.bin", big, kDownloadSeg), entry_for("small.bin", small, 0)}, kDownloadSeg);
  SyncPlan plan = plan_for(gate, m);
  // The later mirrors in set order are picked first on equal scores.
  const MirrorSet mirrors = up_mirrors({healthy.base(), ignore.base(), corrupt.base(), dribble.base()});
  RunResult run = download(plan, gate, mirrors, 4);
  ASSERT_TRUE(run.status) << run.status.error().display();
  EXPECT_EQ(get_file(gate / "big.bin"), big);
  EXPECT_EQ(get_file(gate / "small.bin"), small);
  EXPECT_GE(dribble.requests(), 1u);
}

// A transfer below the speed floor benches its mirror and the job says so
// (here no other mirror could take the piece over).
TEST(DownloadTest, TransferBelowTheSpeedFloorBenchesItsMirror) {
  GateDir gate;
  const std::string data = pattern_bytes(kDownloadSeg, 12);
  FaultyServer dribble(Fault::Dribble);
  dribble.set_dribble_rate(300, 1500);
  dribble.put("/client/payload/f.bin", data);
  SyncPlan plan = plan_for(gate, manifest_of({entry_for("f.bin", data, kDownloadSeg)}, kDownloadSeg));
  auto progress = std::make_shared<JobProgress>(plan.bytes, plan.tasks.size());
  std::jthread canceller([progress](std::stop_token stop) {
    // Awaits the first stall (bounded), then ends the run.
    for (int i = 0; i < 300 && progress->stalls.load() == 0 && !stop.stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    progress->cancel = true;
  });
  Status st = download_all(plan, gate.path(), "client", 1, true, transfer_client(quick_timings()),
                           up_mirrors({dribble.base()}), progress, kDownloadSeg);
  ASSERT_FALSE(st);
  EXPECT_GE(progress->stalls.load(), 1u);
  const std::string stall = progress->last_stall();
  EXPECT_EQ(stall.rfind(fmt::format("127.0.0.1:{} benched 2s: ", dribble.port()), 0), 0u) << stall;
  EXPECT_NE(stall.find("kB/s over 1s, floor is 16 kB/s"), std::string::npos) << stall;
}

// A staging file left as a link (by an earlier run or planted) is never
// written through: the file it points to keeps its bytes, the download makes
// its own staging file and puts the right bytes in place. A ledger that
// claims pieces of the link counts for nothing.
TEST(DownloadTest, StagingLinksAreReplacedNotWrittenThrough) {
  GateDir gate;
  const std::string big = pattern_bytes(3 * kDownloadSeg, 21), small = pattern_bytes(500, 22);
  FaultyServer server;
  server.put("/client/payload/big.bin", big);
  server.put("/client/payload/small.txt", small);
  const std::string victim_bytes = pattern_bytes(3 * kDownloadSeg, 23);
  put_file(gate / "outside" / "big", victim_bytes);
  put_file(gate / "outside" / "small", "the player's\n");
  std::filesystem::create_symlink(gate / "outside" / "big", gate / "big.bin.qxpart");
  std::filesystem::create_symlink(gate / "outside" / "small", gate / "small.txt.qxpart");
  Ledger claims{sha256_hex(big), big.size(), kDownloadSeg, {true, false, true}};
  ASSERT_TRUE(write_ledger(claims, gate / "big.bin.qxpart"));

  SyncPlan plan = plan_for(gate, manifest_of({entry_for("big.bin", big, kDownloadSeg), entry_for("small.txt", small, 0)}, kDownloadSeg));
  EXPECT_EQ(plan.tasks.size(), 4u) << "every piece of big.bin and the whole small.txt";
  RunResult run = download(plan, gate, up_mirrors({server.base()}), 2);
  ASSERT_TRUE(run.status) << run.status.error().display();
  EXPECT_EQ(get_file(gate / "big.bin"), big);
  EXPECT_EQ(get_file(gate / "small.txt"), small);
  EXPECT_EQ(get_file(gate / "outside" / "big"), victim_bytes);
  EXPECT_EQ(get_file(gate / "outside" / "small"), "the player's\n");
  EXPECT_FALSE(std::filesystem::is_symlink(gate / "big.bin"));
  EXPECT_FALSE(std::filesystem::is_symlink(gate / "small.txt"));
}

// A segmented file is flushed and closed with its result checked before the
// rename: a failure there leaves the target unmade and fails the run at once
// (the file it was written through is closed; it is never reopened by name),
// its ledger dropped so the next run fetches it afresh.
TEST(DownloadTest, SegmentedFileFailingAtFlushOrCloseIsNotPutInPlace) {
  GateDir gate;
  const std::string data = pattern_bytes(2 * kDownloadSeg + 7, 24);
  FaultyServer server;
  server.put("/client/payload/f.bin", data);
  SyncPlan plan = plan_for(gate, manifest_of({entry_for("f.bin", data, kDownloadSeg)}, kDownloadSeg));
  auto state = state_for_plan(plan, gate, server.base());
  state->verify_whole = false;
  std::size_t closes = 0;
  state->close_staging = [&closes](UniqueFd& fd, const std::filesystem::path& path) -> Status {
    ++closes;
    fd.reset();
    return fail(io_error(path, EIO));
  };
  std::jthread worker([state](std::stop_token stop) { download_worker(stop, state); });
  worker.join();
  EXPECT_TRUE(state->failed.load());
  EXPECT_EQ(closes, 1u);
  ASSERT_EQ(state->progress->errors().size(), 1u);
  EXPECT_EQ(state->progress->errors()[0],
            fmt::format("f.bin: {}", io_error(gate / "f.bin.qxpart", EIO).display()));
  EXPECT_FALSE(std::filesystem::exists(gate / "f.bin"));
  EXPECT_FALSE(std::filesystem::exists(gate / "f.bin.qxpart.ledger")) << "the next run starts afresh";
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// A staging file or a target with another name (a hard link to a file
// outside the gate) is never written: the download writes a fresh file of
// its own, the gate ends with the release's bytes under a name of its own,
// and the outside file keeps every byte, whether the link was there before
// the run (with a ledger claiming pieces of it or without one) or put in the
// staging name's place while the run wrote it.
TEST(DownloadTest, HardLinkedStagingFilesAndTargetsAreNeverWrittenThrough) {
  enum class Plant { StagingWithLedger, StagingAlone, TargetToMend, StagingSwappedMidRun };
  for (Plant plant : {Plant::StagingWithLedger, Plant::StagingAlone, Plant::TargetToMend, Plant::StagingSwappedMidRun}) {
    SCOPED_TRACE(static_cast<int>(plant));
    GateDir gate;
    const std::string big = pattern_bytes(3 * kDownloadSeg, 31);
    FaultyServer server;
    server.put("/client/payload/big.bin", big);
    std::string outside_bytes = pattern_bytes(3 * kDownloadSeg, 32);
    if (plant == Plant::TargetToMend) std::copy(big.begin(), big.begin() + kDownloadSeg, outside_bytes.begin());
    const std::filesystem::path outside = gate / "outside";
    put_file(outside, outside_bytes);
    const std::filesystem::path staging = gate / "big.bin.qxpart";
    if (plant == Plant::StagingWithLedger || plant == Plant::StagingAlone) {
      std::filesystem::create_hard_link(outside, staging);
    }
    if (plant == Plant::StagingWithLedger) {
      ASSERT_TRUE(write_ledger(Ledger{sha256_hex(big), big.size(), kDownloadSeg, {true, false, true}}, staging));
    }
    if (plant == Plant::TargetToMend) std::filesystem::create_hard_link(outside, gate / "big.bin");

    const Manifest m = manifest_of({entry_for("big.bin", big, kDownloadSeg)}, kDownloadSeg);
    SyncPlan plan = plan_for(gate, m);
    EXPECT_EQ(plan.tasks.size(), 3u) << "every piece is fetched anew";
    if (plant != Plant::StagingSwappedMidRun) {
      RunResult run = download(plan, gate, up_mirrors({server.base()}), 2);
      ASSERT_TRUE(run.status) << run.status.error().display();
    } else {
      auto state = state_for_plan(plan, gate, server.base());
      state->before_task = [&](const FetchTask& task) {
        if (task.index != 1) return;
        std::filesystem::remove(staging);
        std::filesystem::create_hard_link(outside, staging);
      };
      std::jthread worker([state](std::stop_token stop) { download_worker(stop, state); });
      worker.join();
      ASSERT_FALSE(state->failed.load()) << state->progress->errors().front();
    }
    EXPECT_EQ(get_file(gate / "big.bin"), big);
    EXPECT_EQ(get_file(outside), outside_bytes);
    EXPECT_EQ(std::filesystem::hard_link_count(gate / "big.bin"), 1u);
    EXPECT_FALSE(std::filesystem::exists(staging));
  }
}

// The end of a download run where a slow mirror holds pieces: an idle worker
// fetches them again from a fast mirror, and the first checked copy wins.
// The fast mirror starts down, so every first copy goes to the slow one; it
// comes up once the slow mirror has been asked for every piece, and from
// then on each idle worker races one piece. The slow mirror dribbles its
// bytes far below the fast one's known rate and the speed floor is off, so
// the race is taken without timing luck.
constexpr std::uint64_t kKiB = 1024;

struct RaceFile {
  std::string path;
  std::string bytes;
};

// A fast honest mirror and a slow one, both serving `files`.
struct RaceMirrors {
  FaultyServer fast;
  FaultyServer slow{Fault::Dribble};
  MirrorSet set;

  explicit RaceMirrors(const std::vector<RaceFile>& files) {
    for (const RaceFile& f : files) {
      fast.put("/client/payload/" + f.path, f.bytes);
      slow.put("/client/payload/" + f.path, f.bytes);
    }
    slow.set_dribble_rate(128, 100);
    // The slow mirror last, so it is preferred while the fast one is down.
    set = make_mirrors({fast.base(), slow.base()});
    for (const MirrorPtr& m : set) reset_mirror(*m);
    // Known to be fast, yet down until every first copy is under way.
    record_sample(*set[0], 50 * kKiB * kKiB, 0.1);
    set[0]->up.store(false);
  }
};

Timings race_timings() {
  Timings t;
  t.read_idle_timeout = std::chrono::milliseconds(5000);
  t.bench_duration = std::chrono::milliseconds(2000);
  t.speed_window_min = std::chrono::milliseconds(1000);
  t.speed_window_max = std::chrono::milliseconds(5000);
  t.speed_floor_bytes_per_s = 1;
  return t;
}

SyncPlan race_plan(const GateDir& gate, const std::vector<RaceFile>& files, std::uint64_t segment_size) {
  std::vector<FileEntry> entries;
  for (const RaceFile& f : files) entries.push_back(entry_for(f.path, f.bytes, segment_size));
  Manifest m = manifest_of(std::move(entries), segment_size);
  Cache cache;
  auto local = scan_files(gate.path(), m, cache);
  EXPECT_TRUE(local);
  auto plan = plan_v1(gate.path(), m, *local);
  EXPECT_TRUE(plan) << plan.error().display();
  return *plan;
}

bool race_wait_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs `plan` with `workers` workers against `mirrors`, bringing the fast
// mirror up once the slow one has been asked for every piece; then
// `while_racing` runs.
std::shared_ptr<TransferState> run_race(const SyncPlan& plan, const GateDir& gate, RaceMirrors& mirrors,
                                        std::uint64_t segment_size, unsigned workers,
                                        const std::function<void(TransferState&)>& setup = nullptr,
                                        const std::function<void()>& while_racing = nullptr) {
  auto state = std::make_shared<TransferState>(transfer_client(race_timings()));
  state->root = gate.path();
  state->product = "client";
  state->mirrors = mirrors.set;
  state->progress = std::make_shared<JobProgress>(plan.bytes, plan.tasks.size());
  state->segment_size = segment_size;
  for (const FetchTask& task : plan.tasks) state->queue.push_back(task);
  state->remaining = plan.tasks.size();
  state->races.second_copy_limit = workers;
  if (setup) setup(*state);
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < workers; ++i) {
      threads.emplace_back([state](std::stop_token stop) { download_worker(stop, state); });
    }
    EXPECT_TRUE(race_wait_until([&] { return mirrors.slow.requests() >= plan.tasks.size(); }))
        << "the slow mirror was asked for " << mirrors.slow.requests() << " pieces";
    reset_mirror(*mirrors.set[0]);
    if (while_racing) while_racing();
    // Joined before they go out of scope: that would ask them to stop.
    for (std::jthread& t : threads) t.join();
  }
  return state;
}

std::string run_errors(const TransferState& state) {
  std::string out;
  for (const std::string& e : state.progress->errors()) out += e + "; ";
  return out;
}

std::vector<std::string> working_files(const GateDir& gate) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(gate.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".qx") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Whichever copy wins, the job's figure holds each piece once: done_bytes
// never passes the total (the reported figure is the most it ever was),
// and ends on it. A second copy that fails its check counts nothing.
TEST(PieceRaceTest, APieceFetchedTwiceCountsOnce) {
  struct Case {
    const char* name;
    std::uint64_t segment_size;  // the raced piece is a segment when smaller than the file
    bool second_copy_fails;
  };
  const std::vector<Case> cases = {
      {"segment, second copy wins", 8 * kKiB, false},
      {"whole file, second copy wins", 64 * kKiB, false},
      {"segment, second copy fails its check", 8 * kKiB, true},
      {"whole file, second copy fails its check", 64 * kKiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateDir gate;
    // One whole file, or a segment of 8 KiB and one of 16 bytes that the
    // slow mirror lands at once: either way one piece is raced, with the
    // rest of the file done. The slow mirror needs seconds for it, the fast
    // one a moment.
    const std::vector<RaceFile> files = {{"data/raced.bin", pattern_bytes(8 * kKiB + 16, 7)}};
    RaceMirrors mirrors(files);
    if (c.second_copy_fails) mirrors.fast.set_fault(Fault::CorruptBytes);
    const SyncPlan plan = race_plan(gate, files, c.segment_size);
    // Once the failing second copies have all been sent, the slow mirror
    // speeds up to end the first copies.
    const auto end_first_copies = [&] {
      if (!c.second_copy_fails) return;
      EXPECT_TRUE(race_wait_until([&] { return mirrors.fast.body_bytes_sent() >= 8 * kKiB; }));
      mirrors.slow.set_dribble_rate(256, 1);
    };
    auto state = run_race(plan, gate, mirrors, c.segment_size, 2 * static_cast<unsigned>(plan.tasks.size()),
                          nullptr, end_first_copies);

    EXPECT_FALSE(state->failed.load()) << run_errors(*state);
    EXPECT_TRUE(get_file(gate / "data/raced.bin") == files[0].bytes);
    EXPECT_EQ(mirrors.fast.requests(), 1u) << "the slow piece raced once";
    EXPECT_EQ(state->progress->done_bytes.load(), plan.bytes);
    EXPECT_EQ(state->progress->reported_done_bytes(), plan.bytes);
    EXPECT_EQ(working_files(gate), std::vector<std::string>{});
  }
}

// Second copies of pieces larger than the memory limit wait on disk, in a
// file of their own beside the target that is gone once the race is over;
// the pieces within it are held in memory. Either way the winner lands
// whole, segments and whole files alike.
TEST(PieceRaceTest, SecondCopiesBeyondTheMemoryLimitWaitOnDisk) {
  constexpr std::uint64_t kSegment = 256 * kKiB;
  constexpr std::uint64_t kLimit = 64 * kKiB;
  GateDir gate;
  const std::vector<RaceFile> files = {
      {"small.bin", pattern_bytes(48 * kKiB, 1)},              // whole, in memory
      {"big.bin", pattern_bytes(200 * kKiB, 2)},               // whole, on disk
      {"sub/split.bin", pattern_bytes(kSegment + 40 * kKiB, 3)},  // a segment on disk, one in memory
  };
  RaceMirrors mirrors(files);
  const SyncPlan plan = race_plan(gate, files, kSegment);
  ASSERT_EQ(plan.tasks.size(), 4u);
  auto state = run_race(plan, gate, mirrors, kSegment, 8,
                        [](TransferState& s) { s.races.copy_memory_limit = kLimit; });

  EXPECT_FALSE(state->failed.load()) << run_errors(*state);
  for (const RaceFile& f : files) EXPECT_TRUE(get_file(gate / f.path) == f.bytes) << f.path;
  EXPECT_EQ(mirrors.fast.requests(), 4u) << "every piece raced once";
  // Only the two pieces within the limit were ever held in memory.
  EXPECT_GT(state->races.copy_memory_peak.load(), 0u);
  EXPECT_LE(state->races.copy_memory_peak.load(), 48 * kKiB + 40 * kKiB);
  EXPECT_EQ(state->races.copy_memory_held.load(), 0u);
  EXPECT_EQ(state->progress->reported_done_bytes(), plan.bytes);
  EXPECT_EQ(working_files(gate), std::vector<std::string>{});
}

}  // namespace
}  // namespace qx
