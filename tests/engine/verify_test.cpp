/*
 * Exercises how a gate folder on disk, compared with a manifest, turns into a repair plan. The
 * tests build manifest entries from intact bytes, write intact, damaged or shortened copies into
 * the folder, and compare the resulting tasks with tasks assembled by hand. Others cover a cancel
 * before and during the reading, a manifest whose segment list does not fit the file size, and the
 * verdict on a single file. OpenWatch learns from inotify which files were opened, so it has to
 * exist before the verification starts.
 */
#include "sync/verify.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "support/gate_fixture.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

using test::entry_for;
using test::GateDir;
using test::manifest_of;
using test::pattern_bytes;
using test::put_file;

constexpr std::uint64_t kSeg = 1000;

// Orders tasks by path and then by index, so that plans can be compared without fixing the order
// in which the verification emits its tasks.
std::vector<FetchTask> sorted(std::vector<FetchTask> tasks) {
  std::sort(tasks.begin(), tasks.end(), [](const FetchTask& a, const FetchTask& b) {
    return std::tie(a.path, a.index) < std::tie(b.path, b.index);
  });
  return tasks;
}

TEST(VerifyTest, CleanGateGivesNoTasks) {
  GateDir gate;
  std::vector<FileEntry> files;
  // File f0 is empty, since 0 * 777 is 0, and the odd files are segmented while the even ones are
  // checked whole. The sizes are not multiples of kSeg: f3 has 2331 bytes, so its third segment
  // holds just 331.
  for (int i = 0; i < 9; ++i) {
    const std::string data = pattern_bytes(static_cast<std::uint64_t>(i) * 777, i);
    const std::string name = fmt::format("f{}", i);
    put_file(gate / name, data);
    files.push_back(entry_for(name, data, i % 2 ? kSeg : 0));
  }
  auto plan = verify_files(gate.path(), manifest_of(files, kSeg));
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->tasks.empty());
  EXPECT_EQ(plan->up_to_date, 9u);
  EXPECT_EQ(plan->kept, 0u);
}

TEST(VerifyTest, CancelledCheckGivesNoPlan) {
  GateDir gate;
  const std::string data = pattern_bytes(5000, 1);
  put_file(gate / "f", data);
  // The flag is set before the call, so the result does not depend on timing. The file is intact,
  // which means a run that ignored the flag would return a plan and fail the test.
  const std::atomic<bool> cancel{true};
  auto plan = verify_files(gate.path(), manifest_of({entry_for("f", data, 0)}, kSeg), &cancel);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), EngineError::cancelled());
}

TEST(VerifyTest, RepairPlanFetchesExactlyTheDamage) {
  GateDir gate;
  const std::string seg = pattern_bytes(10 * kSeg, 1);
  const std::string whole = pattern_bytes(3000, 2);
  const std::string cut = pattern_bytes(3500, 3);
  const std::string seed = pattern_bytes(50, 4);
  Manifest m = manifest_of({entry_for("flipped.bin", seg, kSeg), entry_for("whole.bin", whole, 0),
                            entry_for("cut.bin", cut, kSeg), entry_for("gone.bin", whole, kSeg),
                            entry_for("seed.ini", seed, 0, FileClass::SeedOnce),
                            entry_for("seed_missing.ini", seed, 0, FileClass::SeedOnce),
                            entry_for("folder", seed, 0), entry_for("../bad", seed, 0)},
                           kSeg);
  std::string flipped = seg;
  // Byte 4321 lies in segment 4321 / 1000 = 4, which covers bytes 4000 to 4999. That is where the
  // index, offset and length of the expected segment task come from.
  flipped[4321] ^= 0x40;
  put_file(gate / "flipped.bin", flipped);
  std::string w = whole;
  // This entry has no segments, so one changed byte costs a fetch of all 3000 bytes.
  w[0] ^= 1;
  put_file(gate / "whole.bin", w);
  // The first two segments on disk are still intact, yet the expected plan fetches all four: once
  // the size differs, the segments present are not reused.
  put_file(gate / "cut.bin", cut.substr(0, 2000));
  // A seed-once file that exists is left alone whatever it holds, so files[4] has no task in the
  // expected list. It does not count as up to date either, as the zero below shows.
  put_file(gate / "seed.ini", "edited by the player");
  // The manifest wants a file where a folder stands. The plan still lists the fetch, just as for a
  // missing file.
  std::filesystem::create_directories(gate / "folder");

  auto plan = verify_files(gate.path(), m);
  ASSERT_TRUE(plan);
  std::vector<FetchTask> want;
  want.push_back(segment_task("flipped.bin", m.files[0].sha256.str(), seg.size(), 4, 4000, 1000,
                              (*m.files[0].segments)[4].str()));
  want.push_back(whole_file_task("whole.bin", whole.size(), m.files[1].sha256.str()));
  file_tasks(want, m.files[2], kSeg);  // cut short: every segment
  file_tasks(want, m.files[3], kSeg);  // missing
  file_tasks(want, m.files[5], kSeg);  // missing seed-once
  file_tasks(want, m.files[6], kSeg);  // folder in its place
  file_tasks(want, m.files[7], kSeg);  // refused path
  EXPECT_EQ(sorted(plan->tasks), sorted(want));
  EXPECT_EQ(plan->up_to_date, 0u);
  EXPECT_EQ(plan->bytes, plan_bytes(want));
  EXPECT_TRUE(plan->delete_paths.empty());
}

// Large segmented files, checked one per worker or with their segments
// spread over idle cores, give the same repair plan on every worker count.
// The segment size cuts the 1 MiB chunks of the threaded read unevenly.
TEST(VerifyTest, LargeFilesGiveTheSamePlanOnAnyWorkerCount) {
  GateDir gate;
  constexpr std::uint64_t kBigSeg = 777777;
  // The sizes sit around the 1 MiB chunk borders, one byte below, exactly on and just above, plus
  // one exact multiple of the segment size, where the last segment is full length.
  const std::vector<std::uint64_t> sizes = {(2u << 20) - 1, 2u << 20, (3u << 20) + 1, kBigSeg * 4, (5u << 20) + 7};
  const std::string plain = pattern_bytes((3u << 20) + 5, 30);
  std::vector<FileEntry> files = {entry_for("plain.bin", plain, 0)};
  std::vector<std::string> contents = {plain};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    contents.push_back(pattern_bytes(sizes[i], static_cast<std::uint32_t>(i) + 20));
    files.push_back(entry_for(fmt::format("big{}.bin", i), contents.back(), kBigSeg));
  }
  const Manifest m = manifest_of(files, kBigSeg);
  // The last file, alone at the end, gets the idle cores for its segments.
  // Clean: big0 and big2. Damaged: plain.bin, big1 in segment 1, big3 one
  // byte short, big4 in its last segment and in segment 4.
  const auto damage = [&](std::size_t file, std::uint64_t at) {
    std::string bytes = contents[file];
    bytes[at] ^= 1;
    put_file(gate / files[file].path, bytes);
  };
  // This changes the first byte of the second 1 MiB chunk of plain.bin, so a threaded read that
  // loses or misplaces a chunk start would show.
  damage(0, 1 << 20);
  put_file(gate / files[1].path, contents[1]);
  damage(2, kBigSeg + 5);
  put_file(gate / files[3].path, contents[3]);
  // With one byte missing the file has 3111107 bytes instead of 3111108, so the first three
  // segments are intact on disk. All four are still expected in the plan, because the size is
  // wrong.
  put_file(gate / files[4].path, contents[4].substr(0, contents[4].size() - 1));
  {
    std::string bytes = contents[5];
    // Offset 4 * 777777 = 3111108 is the very first byte of segment 4, so an error of one at the
    // segment border would blame segment 3.
    bytes[4 * kBigSeg] ^= 1;
    bytes.back() ^= 1;
    put_file(gate / files[5].path, bytes);
  }

  std::vector<FetchTask> want = {whole_file_task("plain.bin", plain.size(), m.files[0].sha256.str())};
  const auto segment = [&](std::size_t file, std::uint32_t index) {
    const FileEntry& e = m.files[file];
    const std::uint64_t offset = index * kBigSeg;
    // The last segment may be short, hence the minimum. For big4, segment 6 starts at 4666662 and
    // has 5242887 - 4666662 = 576225 bytes left.
    want.push_back(segment_task(e.path, e.sha256.str(), e.size, index, offset, std::min(kBigSeg, e.size - offset),
                                (*e.segments)[index].str()));
  };
  segment(2, 1);
  file_tasks(want, m.files[4], kBigSeg);  // wrong size: every segment
  segment(5, 4);
  segment(5, static_cast<std::uint32_t>(m.files[5].segments->size() - 1));
  // The same files and the same expected tasks serve every worker count. Verification must
  // therefore leave the gate unchanged, or a later round would see other contents than the first.
  for (const std::size_t workers : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{16}}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    auto plan = verify_files(gate.path(), m, nullptr, workers);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(sorted(plan->tasks), sorted(want));
    EXPECT_EQ(plan->up_to_date, 2u);
  }
}

// The files a verification has opened, as the kernel reports them.
class OpenWatch {
 public:
  // The descriptor is non-blocking because drain() reads until nothing is left, and a blocking
  // read would hang there. Opens that happened before the watch was added are not reported.
  explicit OpenWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.valid()) ::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN);
  }
  bool valid() const { return fd_.valid(); }

  // Waits up to `limit` until `count` files have been opened; false if not.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (opened_.size() < count) {
      // The cast drops fractions of a millisecond, so less than 1 ms left counts as expired.
      // Recomputing the rest on each pass keeps the total wait within the limit, however many
      // events arrive.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      // One wake-up may bring fewer files than wanted, so the loop checks the set again. An
      // interrupted or timed-out poll also goes back to the deadline check.
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) drain();
    }
    return true;
  }

  // Every file opened so far.
  const std::set<std::string>& opened() {
    drain();
    return opened_;
  }

 private:
  void drain() {
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char buf[16384];
    for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // An event on the watched folder itself carries no name and is skipped. Names go into a
        // set, so a file opened twice counts once.
        if (event->len > 0) opened_.insert(event->name);
        // Records vary in length: a fixed header, then len bytes of name including its NUL
        // padding. Stepping by the header alone would land inside the name.
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

  UniqueFd fd_;
  std::set<std::string> opened_;
};

// A verification reads as many files at once as its workers, and a cancel
// while they are read ends it promptly. The files are sparse and far too
// large to read in the time the test allows, so none finishes on its own:
// the files open when the cancel comes are the ones read at once, and only
// the cancel can end the call in time.
TEST(VerifyTest, ReadsAsManyFilesAtOnceAsItsWorkersUpToFourAndStopsOnCancel) {
  GateDir gate;
  constexpr std::uint64_t kHuge = std::uint64_t{256} << 30;
  constexpr std::uint64_t kHugeSeg = std::uint64_t{1} << 30;
  std::vector<FileEntry> files;
  // Twenty files are more than the largest worker count tested, so the number of files never
  // limits how many are read at once.
  for (int i = 0; i < 20; ++i) {
    FileEntry e;
    e.path = fmt::format("huge{}.bin", i);
    e.size = kHuge;
    e.sha256 = std::string(64, '0');
    // 256 GiB in segments of 1 GiB makes 256 digests. The count has to match the size, or the
    // manifest would be refused before a file is opened.
    e.segments = std::vector<std::string>(kHuge / kHugeSeg, std::string(64, '0'));
    put_file(gate / e.path, "");
    // Growing the empty file makes it sparse, so it takes almost no disk space but has the size
    // the manifest states. A wrong size could settle the verdict without any reading.
    std::filesystem::resize_file(gate / e.path, kHuge);
    files.push_back(std::move(e));
  }
  const Manifest m = manifest_of(files, kHugeSeg);
  // workers -> files read at once
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{1, 1}, {2, 2}, {16, kVerifyParallelHashes}};
  for (const auto& [workers, at_once] : cases) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    OpenWatch watch(gate.path());
    ASSERT_TRUE(watch.valid());
    struct Shared {
      std::atomic<bool> cancel{false};
      std::promise<Result<SyncPlan>> done;
    };
    // The detached thread shares ownership of the flag and the promise. If an assertion leaves the
    // test early, both stay alive until the verification returns.
    auto shared = std::make_shared<Shared>();
    auto answer = shared->done.get_future();
    // The root, the manifest and the worker count are copied into the thread for the same reason.
    // It is detached because a join would hang the test if the cancel had no effect.
    std::thread([shared, root = gate.path(), m, workers] {
      shared->done.set_value(verify_files(root, m, &shared->cancel, workers));
    }).detach();
    const bool all_open = watch.wait_for(at_once, std::chrono::seconds(20));
    // The cancel comes before the assertion on all_open, so the thread is told to stop even when
    // too few files were opened.
    shared->cancel = true;
    ASSERT_TRUE(all_open) << "only " << watch.opened().size() << " files opened within 20 s";
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the verification went on 20 s after the cancel";
    const auto plan = answer.get();
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), EngineError::cancelled());
    // wait_for() proves that at least this many files were opened. Equality after the call has
    // ended proves that no further file was started, neither beside them nor after the cancel.
    EXPECT_EQ(watch.opened().size(), at_once);
  }
}

TEST(VerifyTest, VerdictsOfOneFile) {
  GateDir gate;
  const std::string data = pattern_bytes(2500, 5);
  FileEntry seg = entry_for("s", data, kSeg);
  FileEntry odd = seg;
  // The segment digests still match the data and just the digest of the whole file is wrong. No
  // single segment can be blamed, so the verdict lists all three: 1000, 1000 and 500 bytes.
  odd.sha256 = sha256_hex("other");
  put_file(gate / "s", data);
  using K = FileVerdict::Kind;
  EXPECT_EQ(verify_file_task(seg, gate / "s", kSeg), (FileVerdict{K::Clean, {}}));
  EXPECT_EQ(verify_file_task(odd, gate / "s", kSeg), (FileVerdict{K::Segments, {0, 1, 2}}));
  EXPECT_EQ(verify_file_task(seg, gate / "nothing", kSeg), (FileVerdict{K::Missing, {}}));
  EXPECT_EQ(verify_file_task(entry_for("s", "x", 0), gate / "s", kSeg), (FileVerdict{K::Whole, {}}));
}

TEST(VerifyTest, InconsistentManifestIsRefused) {
  GateDir gate;
  FileEntry e = entry_for("f", pattern_bytes(2500, 1), kSeg);
  // 2500 bytes in segments of 1000 need three digests, and the copy makes four. No file is written
  // to the gate, so a run that skipped this check would plan a fetch instead of failing.
  e.segments->push_back(e.segments->front());
  auto plan = verify_files(gate.path(), manifest_of({e}, kSeg));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().display(), "manifest inconsistent: f: 4 segments listed, 3 expected");
}

}  // namespace
}  // namespace qx
