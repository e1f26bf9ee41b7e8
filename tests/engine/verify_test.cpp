#include "sync/verify.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>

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

std::vector<FetchTask> sorted(std::vector<FetchTask> tasks) {
  std::sort(tasks.begin(), tasks.end(), [](const FetchTask& a, const FetchTask& b) {
    return std::tie(a.path, a.index) < std::tie(b.path, b.index);
  });
  return tasks;
}

TEST(VerifyTest, CleanGateGivesNoTasks) {
  GateDir gate;
  std::vector<FileEntry> files;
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
  flipped[4321] ^= 0x40;
  put_file(gate / "flipped.bin", flipped);
  std::string w = whole;
  w[0] ^= 1;
  put_file(gate / "whole.bin", w);
  put_file(gate / "cut.bin", cut.substr(0, 2000));
  put_file(gate / "seed.ini", "edited by the player");
  std::filesystem::create_directories(gate / "folder");

  auto plan = verify_files(gate.path(), m);
  ASSERT_TRUE(plan);
  std::vector<FetchTask> want;
  want.push_back(segment_task("flipped.bin", m.files[0].sha256, seg.size(), 4, 4000, 1000,
                              (*m.files[0].segments)[4]));
  want.push_back(whole_file_task("whole.bin", whole.size(), m.files[1].sha256));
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

TEST(VerifyTest, VerdictsOfOneFile) {
  GateDir gate;
  const std::string data = pattern_bytes(2500, 5);
  FileEntry seg = entry_for("s", data, kSeg);
  FileEntry odd = seg;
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
  e.segments->push_back(e.segments->front());
  auto plan = verify_files(gate.path(), manifest_of({e}, kSeg));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().display(), "manifest inconsistent: f: 4 segments listed, 3 expected");
}

}  // namespace
}  // namespace qx
