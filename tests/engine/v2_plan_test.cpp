// The artifact plan: patch chains, GRF tail steps versus whole fetches, loose
// files, removed paths, archives without segments, and inconsistent manifests.
#include "artifacts/v2_plan.hpp"

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "support/gate_fixture.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::GateDir;
using test::pattern_bytes;
using test::put_file;

// Checks what plan_v2 decides to fetch, unpack, patch and delete for a gate directory, a manifest
// and the recorded installed state, with no server involved. Small builders make the artifacts and
// manifest_with wraps them; each test then varies the state, the files on disk or the manifest and
// reads the resulting plan. The version and applied flag in Installed choose between a full chain,
// an incremental one and no work, while files on disk decide which bytes are still needed.
// patches_to_apply, mismatched_indices and check_artifact are also called directly.
std::vector<std::string> segment_digests(std::string_view data, std::uint64_t segment_size) {
  std::vector<std::string> out;
  // The last digest covers whatever is left, so it may span fewer bytes than segment_size. Empty
  // data gives an empty list. segment_size must be above 0, or the loop never advances.
  for (std::uint64_t off = 0; off < data.size(); off += segment_size) {
    out.push_back(sha256_hex(data.substr(off, segment_size)));
  }
  return out;
}

// A base archive at version 1 with patches to 2, 3 and 4, listed oldest first. Base and patches
// are 10 bytes each with one segment digest, which is consistent for any segment size of 10 or
// more; a test that uses a smaller size has to change the lists.
Artifact pack_with_patches() {
  Artifact a;
  a.name = "data.zip";
  a.role = ArtifactRole::Pack;
  a.version = "1";
  a.size = 10;
  a.sha256 = std::string(64, 'a');
  a.segments = {std::string(64, 'b')};
  for (const char* to : {"2", "3", "4"}) {
    DataPatch p;
    p.to = to;
    p.file = std::string("data-") + to + ".zip";
    p.size = 10;
    p.sha256 = std::string(64, 'c');
    p.segments = {std::string(64, 'd')};
    a.patches.push_back(p);
  }
  return a;
}

// Reduces a chain to its target versions, in the order the patches would be applied.
std::vector<std::string> tos(const PatchChain& chain) {
  std::vector<std::string> out;
  for (const DataPatch& p : chain.patches) out.push_back(p.to);
  return out;
}

// Version 1 is the base itself, so all patches follow without unpacking it again. Version 4 is the
// newest and gives an empty incremental chain, not a full one. Version 9 is in neither the base
// nor the patches, so the chain starts over from the base: versions are looked up, not compared by
// size.
TEST(V2PlanTest, PatchChainsFollowTheInstalledVersion) {
  const Artifact a = pack_with_patches();
  struct Case {
    std::optional<std::string> installed;
    PatchChain::Kind kind;
    std::vector<std::string> tos;
  };
  const std::vector<Case> cases = {
      {std::nullopt, PatchChain::Kind::Full, {"2", "3", "4"}},
      {"1", PatchChain::Kind::Incremental, {"2", "3", "4"}},
      {"3", PatchChain::Kind::Incremental, {"4"}},
      {"4", PatchChain::Kind::Incremental, {}},
      {"9", PatchChain::Kind::Full, {"2", "3", "4"}},
  };
  for (const Case& c : cases) {
    const PatchChain chain = patches_to_apply(a, c.installed);
    EXPECT_EQ(chain.kind, c.kind) << c.installed.value_or("none");
    EXPECT_EQ(tos(chain), c.tos) << c.installed.value_or("none");
  }
}

// The result holds positions counted from 0, not the digests that differ.
TEST(V2PlanTest, MismatchedIndices) {
  EXPECT_EQ(mismatched_indices({"a", "b", "c"}, {"a", "x", "c"}), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(mismatched_indices({"a"}, {"a"}).empty());
}

// Leaves the loose and removed lists empty; tests that need them fill them in on the returned
// manifest.
ManifestV2 manifest_with(std::vector<Artifact> artifacts, std::uint64_t segment_size) {
  ManifestV2 m;
  m.schema = 2;
  m.product = "client";
  m.version = "1";
  m.segment_size = segment_size;
  m.artifacts = std::move(artifacts);
  return m;
}

// One Installed object is changed from step to step while the gate stays empty, so the differences
// between the four plans come from the recorded state alone.
TEST(V2PlanTest, PacksPatchesAndCurrentArtifacts) {
  GateDir gate;
  ManifestV2 m = manifest_with({pack_with_patches()}, 16);
  Installed installed;

  auto fresh = plan_v2(gate.path(), m, installed);
  ASSERT_TRUE(fresh) << fresh.error().display();
  ASSERT_EQ(fresh->packs.size(), 1u);
  // The artifact sets no extract_to, and the step then names the gate directory itself as ".".
  EXPECT_EQ(fresh->packs[0], (PackStep{"data.zip", "1", "."}));
  EXPECT_EQ(fresh->patches.size(), 3u);
  // One segment of the base archive, then one of each patch archive.
  ASSERT_EQ(fresh->fetch.tasks.size(), 4u);
  EXPECT_EQ(fresh->fetch.tasks[0].path, "data.zip");
  EXPECT_EQ(fresh->fetch.tasks[3].path, "data-4.zip");
  // Four archives of 10 bytes each. The segment size of 16 is larger than an archive, so the task
  // is counted by its real length and not by a full segment.
  EXPECT_EQ(fresh->fetch.bytes, 40u);
  EXPECT_TRUE(fresh->has_work());

  set_artifact_state(installed, "data.zip", "3", true);
  auto middle = plan_v2(gate.path(), m, installed);
  ASSERT_TRUE(middle);
  // With version 3 applied, the base archive is neither unpacked nor fetched, although it is
  // missing from the gate.
  EXPECT_TRUE(middle->packs.empty());
  ASSERT_EQ(middle->patches.size(), 1u);
  EXPECT_EQ(middle->patches[0].file, "data-4.zip");
  ASSERT_EQ(middle->fetch.tasks.size(), 1u);

  // At the target version but not applied: everything again.
  set_artifact_state(installed, "data.zip", "4", false);
  auto unapplied = plan_v2(gate.path(), m, installed);
  ASSERT_TRUE(unapplied);
  EXPECT_EQ(unapplied->packs.size(), 1u);
  EXPECT_EQ(unapplied->patches.size(), 3u);

  // Current: nothing is looked for on disk.
  set_artifact_state(installed, "data.zip", "4", true);
  auto current = plan_v2(gate.path(), m, installed);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->current, (std::vector<std::string>{"data.zip"}));
  EXPECT_FALSE(current->has_work());
}

// The segment count is passed separately from the size, so the caller must keep them consistent:
// 9500 bytes at a segment size of 1000 need 10 entries. 0 leaves the list empty.
Artifact grf_artifact(std::uint64_t size, std::size_t segments) {
  Artifact a;
  a.name = "data.grf";
  a.role = ArtifactRole::Grf;
  a.version = "1";
  a.size = size;
  a.sha256 = std::string(64, 'e');
  for (std::size_t i = 0; i < segments; ++i) a.segments.push_back(std::string(64, 'f'));
  // Ordered oldest first. An installed version 1 goes straight to version 3 in one step, which
  // carries the last header.
  a.grf_updates = {{"2", "aa"}, {"3", "0011"}};
  return a;
}

// V is the number of leading segments kept, and the tail is size - V * S: with 3700 local bytes, V
// = 3 and 9500 - 3000 = 6500. Local lengths 400 and 300 both hold no full segment, yet V is 1 in
// the file of ten segments and 0 in the file of one, where segment 0 is itself the tail.
TEST(V2PlanTest, GrfTailBytesFollowTheLocalLength) {
  constexpr std::uint64_t S = 1000;
  struct Case {
    std::uint64_t size;
    std::size_t segments;
    std::uint64_t local;
    std::uint64_t tail;
  };
  const std::vector<Case> cases = {
      {9500, 10, 3700, 6500},  // V = 3
      {9500, 10, 400, 8500},   // V = 1: segment 0 comes from the header
      {800, 1, 300, 800},      // V = 0
      {9500, 10, 9600, 500},   // V = 9
      {9500, 10, 10000, 0},    // nothing left to fetch
  };
  for (const Case& c : cases) {
    GateDir gate;
    put_file(gate / "data.grf", std::string(c.local, 'x'));
    Installed installed;
    // A tail step needs both a recorded, applied version and the file on disk.
    set_artifact_state(installed, "data.grf", "1", true);
    auto plan = plan_v2(gate.path(), manifest_with({grf_artifact(c.size, c.segments)}, S), installed);
    ASSERT_TRUE(plan) << plan.error().display();
    ASSERT_EQ(plan->grf_steps.size(), 1u);
    EXPECT_EQ(plan->grf_steps[0].header_hex, "0011");
    EXPECT_EQ(plan->grf_steps[0].to, "3");
    // The tail counts towards fetch.bytes but gets no task, because update_grf fetches it while
    // carrying out the step.
    EXPECT_TRUE(plan->fetch.tasks.empty());
    // For a local length of 10000 the kept segments reach past the new size of 9500. The result
    // must be 0 and not an unsigned wrap-around.
    EXPECT_EQ(plan->fetch.bytes, c.tail) << c.local;
    // Holds even with a tail of 0 bytes, since the step still has to be carried out.
    EXPECT_TRUE(plan->has_work());
  }
}

// The state says version 1 is applied but the gate holds no file, so there is nothing to extend
// and the disk overrules the record.
TEST(V2PlanTest, GrfMissingOrNeverAppliedIsFetchedWhole) {
  GateDir gate;
  Installed installed;
  set_artifact_state(installed, "data.grf", "1", true);
  auto missing = plan_v2(gate.path(), manifest_with({grf_artifact(9500, 10)}, 1000), installed);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->grf_steps.empty());
  ASSERT_EQ(missing->grf_fetches.size(), 1u);
  // The whole file is fetched at its newest version, so the GRF goes directly to 3 and no header
  // step is planned.
  EXPECT_EQ(missing->grf_fetches[0], (GrfFetch{"data.grf", "3"}));
  EXPECT_EQ(missing->fetch.tasks.size(), 10u);
  // Nine segments of 1000 bytes and a last one of 500.
  EXPECT_EQ(missing->fetch.bytes, 9500u);
}

TEST(V2PlanTest, ArchivesWithoutSegmentsAreFetchedWholeWhenMissingOrDifferent) {
  GateDir gate;
  const std::string content = pattern_bytes(5000, 7);
  Artifact a;
  a.name = "pack.zip";
  a.version = "1";
  a.size = content.size();
  a.sha256 = sha256_hex(content);
  const ManifestV2 m = manifest_with({a}, 1024);

  auto missing = plan_v2(gate.path(), m, {});
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->fetch.tasks.size(), 1u);
  // Without segment digests a part could not be checked on its own, so a single task covers the
  // whole file.
  EXPECT_FALSE(missing->fetch.tasks[0].is_segment());
  EXPECT_EQ(missing->fetch.bytes, 5000u);

  put_file(gate / "pack.zip", content);
  auto same = plan_v2(gate.path(), m, {});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->fetch.tasks.empty());
  // A matching archive saves the download only. Nothing is recorded as installed, so it still has
  // to be unpacked.
  EXPECT_EQ(same->packs.size(), 1u);

  // Same length as the right content, so only the digest can tell the two apart.
  put_file(gate / "pack.zip", pattern_bytes(5000, 8));
  auto different = plan_v2(gate.path(), m, {});
  ASSERT_TRUE(different);
  EXPECT_EQ(different->fetch.tasks.size(), 1u);

  auto forced = check_artifact(gate.path(), "pack.zip", a.sha256, {}, a.size, 1024, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->size(), 1u);
}

TEST(V2PlanTest, PresentArchiveNeedsOnlyItsDamagedSegments) {
  GateDir gate;
  const std::string content = pattern_bytes(4 * 1024 + 10, 9);
  std::string damaged = content;
  // Byte 2053 lies in segment 2, which covers 2048 to 3071. XOR with a nonzero value is certain to
  // change the byte, and the length stays the same.
  damaged[2 * 1024 + 5] ^= 0x5a;
  put_file(gate / "pack.zip", damaged);
  auto tasks = check_artifact(gate.path(), "pack.zip", sha256_hex(content), segment_digests(content, 1024),
                              content.size(), 1024, false);
  ASSERT_TRUE(tasks) << tasks.error().display();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].index, 2u);
  EXPECT_EQ((*tasks)[0].offset, 2048u);

  auto forced = check_artifact(gate.path(), "pack.zip", sha256_hex(content), segment_digests(content, 1024),
                               content.size(), 1024, true);
  ASSERT_TRUE(forced);
  // The last argument asks for everything regardless of what is on disk: 4106 bytes make four full
  // segments and one of 10 bytes, including the four that are intact.
  EXPECT_EQ(forced->size(), 5u);
}

TEST(V2PlanTest, LooseFilesAndRemovedPaths) {
  GateDir gate;
  ManifestV2 m = manifest_with({}, 1024);
  // The size and digest given for present.txt do not match the file written below. A loose file
  // that exists is left alone whatever it contains, so only missing.txt is fetched.
  m.loose = {{"present.txt", 99, std::string(64, '0')}, {"missing.txt", 12, std::string(64, '1')}};
  m.removed = {"old.dll", "gone/", "olddir", "never.txt"};
  put_file(gate / "present.txt", "wrong size and content");
  put_file(gate / "old.dll", "x");
  fs::create_directories(gate / "olddir");

  // "gone/" has an empty component.
  auto refused = plan_v2(gate.path(), m, {});
  // One bad entry refuses the entire plan. The valid paths listed beside it are not planned
  // either.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unsafe path: gone/");

  m.removed = {"old.dll", "olddir", "never.txt"};
  auto plan = plan_v2(gate.path(), m, {});
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->loose_present, 1u);
  ASSERT_EQ(plan->fetch.tasks.size(), 1u);
  EXPECT_EQ(plan->fetch.tasks[0].path, "missing.txt");
  // Files and directories are both listed, in manifest order. never.txt is left out because it
  // does not exist in the gate.
  EXPECT_EQ(plan->fetch.delete_paths, (std::vector<std::string>{"old.dll", "olddir"}));
  EXPECT_EQ(plan->fetch.bytes, 12u);

  // The path begins inside the gate but climbs above it: one ".." cancels "a" and the second
  // leaves the directory.
  m.removed = {"a/../../etc"};
  auto escape = plan_v2(gate.path(), m, {});
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().text(), "unsafe path: a/../../etc");
}

// An archive of 10 bytes at segment size 1024 needs exactly one digest, so three are refused. With
// segment size 0 and a list present, no expected count can be worked out, and that gets its own
// message.
TEST(V2PlanTest, InconsistentManifestsAreRefused) {
  GateDir gate;
  struct Case {
    std::uint64_t segment_size;
    std::size_t segments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1024, 3, "manifest inconsistent: data.zip: 3 segments listed, 1 expected"},
      {0, 1, "manifest inconsistent: data.zip: segment size 0"},
  };
  for (const Case& c : cases) {
    Artifact a = pack_with_patches();
    // Replaces the list of the base archive only; the patches keep their single digest. The
    // messages name data.zip, not a patch file.
    a.segments.assign(c.segments, std::string(64, 'b'));
    auto plan = plan_v2(gate.path(), manifest_with({a}, c.segment_size), {});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind(), ErrorKind::Other);
    EXPECT_EQ(plan.error().text(), c.text);
  }
  // An empty list is no claim at all.
  Artifact whole = pack_with_patches();
  whole.segments.clear();
  // The patches must lose their lists too, because a list on a patch archive would also need a
  // segment size above 0.
  for (DataPatch& p : whole.patches) p.segments.clear();
  EXPECT_TRUE(plan_v2(gate.path(), manifest_with({whole}, 0), {}));

  // A GRF tail step divides by the segment size.
  Artifact grf = grf_artifact(100, 0);
  // The GRF has no segment list either, but that does not excuse it as it does a pack.
  auto zero = plan_v2(gate.path(), manifest_with({grf}, 0), {});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "manifest inconsistent: data.grf: segment size 0");
}

// Two fetched files on one path would share one staging file; a loose file
// that a pack also puts in place would be written twice.
TEST(V2PlanTest, PathListedTwiceIsRefused) {
  GateDir gate;
  const auto loose = [](std::string path) { return LooseEntry{std::move(path), 1, std::string(64, 'e')}; };
  Artifact pack = pack_with_patches();
  pack.extract_to = "data";
  // Pack files are named relative to extract_to, so this one ends up at data/sub/x.txt in the
  // gate.
  pack.files = {PackFile{"sub/x.txt", std::string(64, 'f')}};
  Artifact other = pack_with_patches();
  other.name = "other.zip";
  // Without this, both packs would list the same patch archives and every case using them together
  // would be refused for that reason.
  other.patches.clear();
  other.extract_to = "data";
  other.files = pack.files;
  struct Case {
    std::string name;
    std::vector<Artifact> artifacts;
    std::vector<LooseEntry> loose;
    std::string text;  // empty: accepted
  };
  Artifact patch_named_like_pack = other;
  patch_named_like_pack.name = "data-3.zip";
  // Archives, patch archives and loose files share one set of paths. The repeated a.txt has b.txt
  // between its two entries, so comparing neighbours would not be enough. In the last case two
  // packs may ship the same file, and the loose sub/x.txt is a different path from data/sub/x.txt.
  const std::vector<Case> cases = {
      {"two loose files", {pack}, {loose("a.txt"), loose("b.txt"), loose("a.txt")}, "manifest inconsistent: a.txt: listed twice"},
      {"loose file named like an archive", {pack}, {loose("data.zip")}, "manifest inconsistent: data.zip: listed twice"},
      {"archive named like a patch", {pack, patch_named_like_pack}, {}, "manifest inconsistent: data-3.zip: listed twice"},
      {"loose file a pack puts in place", {pack}, {loose("data/sub/x.txt")}, "manifest inconsistent: data/sub/x.txt: listed twice"},
      {"two packs ship one file", {pack, other}, {loose("sub/x.txt")}, ""},
  };
  for (const Case& c : cases) {
    ManifestV2 m = manifest_with(c.artifacts, 1024);
    m.loose = c.loose;
    auto plan = plan_v2(gate.path(), m, {});
    if (c.text.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful plan.
      EXPECT_TRUE(plan) << c.name << ": " << plan.error().display();
    } else {
      // ASSERT leaves the whole test, not just this round, so the cases after a plan that was
      // wrongly accepted do not run. It also keeps error() from being read on a success.
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error(), EngineError::other(c.text)) << c.name;
    }
  }
}

}  // namespace
}  // namespace qx
