/*
 * Checks what the planner makes of a release manifest and a gate folder: segment or whole-file
 * fetches, deletions, and counts of files kept or up to date. A typical test writes files, builds
 * the manifest for the bytes the release should have, scans the folder and hands manifest and scan
 * to plan_v1. Tests about manifest checks or removed paths pass an empty scan. The last two cover
 * the step after a run, when the hash cache on disk is brought in line with the manifest and the
 * plan.
 */
#include "sync/plan.hpp"
#include "sync/verify.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "records/gate_state.hpp"
#include "records/ledger.hpp"
#include "support/gate_fixture.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

using test::entry_for;
using test::GateDir;
using test::manifest_of;
using test::pattern_bytes;
using test::put_file;

// Segment i covers the bytes from 1000 * i, so an offset shows its segment at once: byte 5400 lies
// in segment 5.
constexpr std::uint64_t kSeg = 1000;

// Whole-file tasks are left out, so an empty result means either no task or a fetch of the whole
// file. The order is that of the plan.
std::vector<std::uint32_t> indices(const SyncPlan& plan, std::string_view path) {
  std::vector<std::uint32_t> out;
  for (const FetchTask& t : plan.tasks) {
    if (t.path == path && t.is_segment()) out.push_back(t.index);
  }
  return out;
}

// The cache starts empty, so the digests come from the files' bytes and not from an earlier scan.
// A failed scan is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value, and the caller goes on with an empty result.
ScanResult scan_all(const GateDir& gate, const Manifest& m) {
  Cache cache;
  auto r = scan_files(gate.path(), m, cache);
  EXPECT_TRUE(r);
  return r ? *r : ScanResult{};
}

TEST(PlanTest, SegmentRangesTileTheFile) {
  using P = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Pairs of offset and length. The last one holds the remainder, 500 here; an exact multiple gets
  // no empty segment at its end, and an empty file gets none at all.
  EXPECT_EQ(segment_ranges(2500, 1000, 3), (P{{0, 1000}, {1000, 1000}, {2000, 500}}));
  EXPECT_EQ(segment_ranges(2000, 1000, 2), (P{{0, 1000}, {1000, 1000}}));
  EXPECT_EQ(segment_ranges(0, 1000, 0), P{});
  EXPECT_EQ(segment_count(2500, 1000), 3u);
  EXPECT_EQ(segment_count(2000, 1000), 2u);
  EXPECT_EQ(segment_count(0, 1000), 0u);
}

TEST(PlanTest, UpToDateGateHasNothingToDo) {
  GateDir gate;
  const std::string a = pattern_bytes(2500, 1), b = pattern_bytes(10, 2);
  put_file(gate / "a", a);
  put_file(gate / "sub/b", b);
  // "gone" is listed as removed but is not on disk, so it must not turn up among the deletions.
  Manifest m = manifest_of({entry_for("a", a, kSeg), entry_for("sub/b", b, 0)}, kSeg, {"gone"});
  auto plan = plan_v1(gate.path(), m, scan_all(gate, m));
  // The message is built only if the assertion fails, so error() is not called on a plan that
  // succeeded.
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_TRUE(plan->tasks.empty());
  EXPECT_TRUE(plan->delete_paths.empty());
  EXPECT_EQ(plan->bytes, 0u);
  EXPECT_EQ(plan->up_to_date, 2u);
}

TEST(PlanTest, ChangedSegmentsOnlyAreFetched) {
  GateDir gate;
  std::string data = pattern_bytes(5500, 3);
  // The manifest is built before the bytes are flipped: it describes the release, while the file
  // written below is the damaged copy.
  Manifest m = manifest_of({entry_for("f", data, kSeg)}, kSeg);
  data[1500] ^= 1;
  data[5400] ^= 1;  // the short last segment
  put_file(gate / "f", data);
  auto plan = plan_v1(gate.path(), m, scan_all(gate, m));
  ASSERT_TRUE(plan);
  EXPECT_EQ(indices(*plan, "f"), (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(plan->bytes, 1000u + 500u);
  const FetchTask& last = plan->tasks[1];
  EXPECT_EQ(last.offset, 5000u);
  EXPECT_EQ(last.length, 500u);
  EXPECT_EQ(last.segment_sha256, (*m.files[0].segments)[5]);
  // The size is the whole file's, while the length is the segment's own.
  EXPECT_EQ(last.size, 5500u);
  EXPECT_EQ(last.attempts, 0u);
}

TEST(PlanTest, WrongLengthAndAllSegmentsMatchingNeedEverySegment) {
  GateDir gate;
  const std::string data = pattern_bytes(3000, 4);
  FileEntry longer = entry_for("longer", data, kSeg);
  // The first 3000 bytes match, so every segment digest would agree; the length of 3001 alone
  // makes all three needed.
  put_file(gate / "longer", data + "x");
  // Segments all match but the whole digest claims otherwise: only a full
  // fetch can make the file match, so every segment is needed.
  FileEntry odd = entry_for("odd", data, kSeg);
  odd.sha256 = sha256_hex("something else");
  put_file(gate / "odd", data);
  Manifest m = manifest_of({longer, odd}, kSeg);
  auto plan = plan_v1(gate.path(), m, scan_all(gate, m));
  ASSERT_TRUE(plan);
  EXPECT_EQ(indices(*plan, "longer"), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(indices(*plan, "odd"), (std::vector<std::uint32_t>{0, 1, 2}));
}

// Callers outside the schema 1 plan (archives, GRF files without an applied
// record) ask about files whose whole digest may well match.
TEST(PlanTest, IntactPresentFileNeedsNoSegment) {
  GateDir gate;
  const std::string data = pattern_bytes(3000, 4);
  const FileEntry e = entry_for("intact", data, kSeg);
  put_file(gate / "intact", data);
  auto needed = needed_segments(gate.path(), e.path, e.sha256.str(), *e.segments, e.size, kSeg, true);
  ASSERT_TRUE(needed) << needed.error().display();
  // Unlike "odd" above, the whole digest agrees as well as the segments, so the answer is empty
  // and not 0, 1, 2.
  EXPECT_TRUE(needed->empty());
}

TEST(PlanTest, SeedOnceFilesAreKeptWhenPresentAndFetchedWhenMissing) {
  GateDir gate;
  const std::string s = pattern_bytes(100, 5);
  put_file(gate / "custom.ini", "player edit");
  put_file(gate / "same.ini", s);
  Manifest m = manifest_of({entry_for("custom.ini", s, 0, FileClass::SeedOnce),
                            entry_for("same.ini", s, 0, FileClass::SeedOnce),
                            entry_for("missing.ini", s, 0, FileClass::SeedOnce)},
                           kSeg);
  auto plan = plan_v1(gate.path(), m, scan_all(gate, m));
  ASSERT_TRUE(plan);
  // Only the file that differs from the release counts as kept; the identical one counts as up to
  // date, and neither is fetched.
  EXPECT_EQ(plan->kept, 1u);
  EXPECT_EQ(plan->up_to_date, 1u);
  ASSERT_EQ(plan->tasks.size(), 1u);
  EXPECT_EQ(plan->tasks[0], whole_file_task("missing.ini", 100, sha256_hex(s)));
}

TEST(PlanTest, InterruptedDownloadResumesFromItsLedger) {
  const std::string data = pattern_bytes(9500, 6);
  const FileEntry e = entry_for("big.bin", data, kSeg);
  // 9500 bytes make ten segments, so a fitting ledger has ten flags. Digest, size and segment size
  // are the release's own here; the variants below each break one condition.
  Ledger fitting{e.sha256.str(), e.size, kSeg, std::vector<bool>(10, true)};
  fitting.done[3] = fitting.done[7] = false;
  // With every flag set nothing would be left to fetch, yet the file is still missing from its
  // place, so the plan starts over with all ten.
  Ledger all_done{e.sha256.str(), e.size, kSeg, std::vector<bool>(10, true)};
  Ledger other{sha256_hex("other"), e.size, kSeg, fitting.done};
  Ledger short_list{e.sha256.str(), e.size, kSeg, std::vector<bool>(9, true)};
  const std::vector<std::uint32_t> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    const char* name;
    std::optional<Ledger> ledger;
    bool staging;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"fitting ledger", fitting, true, {3, 7}},
      {"all done", all_done, true, all},
      {"other digest", other, true, all},
      {"one flag short", short_list, true, all},
      {"no ledger", std::nullopt, true, all},
      {"ledger without staging file", fitting, false, all},
  };
  for (const Case& c : cases) {
    GateDir gate;
    auto staging = staging_path(gate.path(), "big.bin");
    ASSERT_TRUE(staging);
    // Seven bytes are enough: the plan asks whether the staging file is there, not what it holds
    // or how long it is.
    if (c.staging) put_file(*staging, "partial");
    if (c.ledger) {
      ASSERT_TRUE(write_ledger(*c.ledger, *staging));
    }
    Manifest m = manifest_of({e}, kSeg);
    auto plan = plan_v1(gate.path(), m, scan_all(gate, m));
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(indices(*plan, "big.bin"), c.want) << c.name;
  }
}

TEST(PlanTest, RemovedPathsPresentAreDeletedAndUnsafeOnesFail) {
  GateDir gate;
  put_file(gate / "old.dll", "x");
  std::filesystem::create_directories(gate / "old_folder");
  Manifest m = manifest_of({}, kSeg, {"old.dll", "never.there", "old_folder"});
  // The manifest lists no files, so an empty scan is complete; removed paths are looked up on
  // disk. A folder is planned for deletion like a file, and an absent path is passed over.
  auto plan = plan_v1(gate.path(), m, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->delete_paths, (std::vector<std::string>{"old.dll", "old_folder"}));

  // One path that leads out of the gate fails the whole plan, so the two good deletions are not
  // returned either.
  m.removed.push_back("../outside");
  auto bad = plan_v1(gate.path(), m, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "unsafe path: ../outside");
}

TEST(PlanTest, InconsistentManifestsAreRefused) {
  const std::string data = pattern_bytes(2500, 7);
  FileEntry good = entry_for("f", data, kSeg);
  FileEntry short_list = good;
  short_list.segments->pop_back();
  FileEntry empty_list = good;
  // An empty list is not taken to mean an unsegmented file: 2500 bytes need three segments, so it
  // is refused like the short list.
  empty_list.segments->clear();
  struct Case {
    const char* name;
    FileEntry entry;
    std::uint64_t segment_size;
    std::string error;  // empty: accepted
  } cases[] = {
      {"consistent", good, kSeg, ""},
      {"one segment short", short_list, kSeg, "manifest inconsistent: f: 2 segments listed, 3 expected"},
      {"empty list", empty_list, kSeg, "manifest inconsistent: f: 0 segments listed, 3 expected"},
      {"segment size 0", good, 0, "manifest inconsistent: f: segment size 0"},
      {"empty file, empty list", entry_for("e", "", kSeg), kSeg, ""},
      {"empty file, segment size 0", entry_for("e", "", kSeg), 0, ""},
  };
  // An empty file needs no segments, so its empty list fits, and even a segment size of 0 is
  // accepted because nothing has to be divided.
  for (const Case& c : cases) {
    GateDir gate;
    auto plan = plan_v1(gate.path(), manifest_of({c.entry}, c.segment_size), {});
    if (c.error.empty()) {
      EXPECT_TRUE(plan) << c.name << ": " << plan.error().display();
    } else {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().display(), c.error) << c.name;
    }
  }
}

// One path listed twice would give two tasks one staging file: whichever
// finishes last decides the file, and the other's segments land in it too.
TEST(PlanTest, PathListedTwiceIsRefused) {
  const FileEntry first = entry_for("data/a.txt", pattern_bytes(2500, 1), kSeg);
  // The second entry differs in size, bytes and segmentation, so the path alone is what makes it a
  // duplicate.
  const FileEntry again = entry_for("data/a.txt", pattern_bytes(900, 2), 0);
  GateDir gate;
  auto plan = plan_v1(gate.path(), manifest_of({entry_for("b.txt", "b", 0), first, again}, kSeg), {});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), EngineError::other("manifest inconsistent: data/a.txt: listed twice"));
  // Repair refuses the same manifest with the same error, so neither way in can start two tasks on
  // one path.
  auto repair = verify_files(gate.path(), manifest_of({first, again}, kSeg));
  ASSERT_FALSE(repair);
  EXPECT_EQ(repair.error(), EngineError::other("manifest inconsistent: data/a.txt: listed twice"));
  // Letter case makes another file here.
  EXPECT_TRUE(plan_v1(gate.path(), manifest_of({first, entry_for("data/A.txt", "x", 0)}, kSeg), {}));
}

TEST(PlanTest, MissingEmptySegmentedFileIsFetchedWhole) {
  GateDir gate;
  Manifest m = manifest_of({entry_for("empty.dat", "", kSeg)}, kSeg);
  auto plan = plan_v1(gate.path(), m, scan_all(gate, m));
  ASSERT_TRUE(plan);
  // An empty file has no segments, so planning by segments alone would give no task and the file
  // would never appear. The plan's byte count is 0 here although there is work to do; only the
  // task list shows it.
  ASSERT_EQ(plan->tasks.size(), 1u);
  EXPECT_FALSE(plan->tasks[0].is_segment());
  EXPECT_EQ(plan->bytes, 0u);
}

TEST(PlanTest, RefreshHashCacheRecordsManifestDigestsOfFilesOfTheRightLength) {
  GateDir gate;
  put_file(gate / "a", "aaaa");
  put_file(gate / "b", "bb");
  Manifest m = manifest_of({entry_for("a", "aaaa", 0), entry_for("b", "bbbb", 0),
                            entry_for("c", "cc", 0)},
                           kSeg);
  // The plan is empty, yet "a" is recorded: an ordinary file needs only the release's length, not
  // a task. "b" has 2 bytes where 4 are listed and "c" is absent, so neither gets an entry.
  ASSERT_TRUE(refresh_hash_cache(gate.path(), m, SyncPlan{}));
  Cache cache = load_cache(gate.path());
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache.entries.find("a").value().sha256, sha256_hex("aaaa"));
  EXPECT_EQ(cache.entries.find("a").value().size, 4u);
}

// A seed-once file the player kept, of the release's length, keeps its own
// digest in the cache; one the run fetched takes the release's.
TEST(PlanTest, RefreshHashCacheStampsSeedOnceFilesOnlyWhenFetched) {
  GateDir gate;
  // "mine" and "seed" are both 4 bytes long, so length cannot tell the edit from the release's
  // file; only the task in the plan shows which one was fetched.
  put_file(gate / "kept.ini", "mine");
  put_file(gate / "fetched.ini", "seed");
  Manifest m = manifest_of({entry_for("kept.ini", "seed", 0, FileClass::SeedOnce),
                            entry_for("fetched.ini", "seed", 0, FileClass::SeedOnce)},
                           kSeg);
  SyncPlan plan;
  plan.tasks.push_back(whole_file_task("fetched.ini", 4, sha256_hex("seed")));
  Cache before;
  before.entries.set("kept.ini", CacheEntry{4, 1, sha256_hex("mine")});
  // The refresh gets only the folder, so the earlier entry has to be on disk before it runs.
  ASSERT_TRUE(save_cache(before, gate.path()));
  ASSERT_TRUE(refresh_hash_cache(gate.path(), m, plan));
  Cache cache = load_cache(gate.path());
  // With the release's digest stored here, the cache would describe the player's edit as the
  // release's file.
  EXPECT_EQ(cache.entries.find("kept.ini").value().sha256, sha256_hex("mine"));
  EXPECT_EQ(cache.entries.find("fetched.ini").value().sha256, sha256_hex("seed"));
}

}  // namespace
}  // namespace qx
