// The deep check of a schema 2 to 4 gate and its repair plan: the GRF rule
// (one damaged archive lists every archive, only differing segments are
// fetched), stale and damaged packs fetched whole with their patches, pack
// files looked for under their extract folder, loose files only when
// missing, and refusals.
#include "artifacts/deep_verify.hpp"

#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "support/gate_fixture.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::GateDir;
using test::pattern_bytes;
using test::put_file;

constexpr std::uint64_t kSeg = 1024;

// The last piece may be short, as substr stops at the end: 3082 bytes give four digests, the last
// over 10 bytes. Empty data gives an empty list.
std::vector<std::string> segment_digests(std::string_view data) {
  std::vector<std::string> out;
  for (std::uint64_t off = 0; off < data.size(); off += kSeg) out.push_back(sha256_hex(data.substr(off, kSeg)));
  return out;
}

// Size and digests come from the same bytes the fixture writes to disk, so manifest and gate agree
// until a case damages one of them.
Artifact archive(std::string name, ArtifactRole role, std::string_view data) {
  Artifact a;
  a.name = std::move(name);
  a.role = role;
  a.version = "1";
  a.size = data.size();
  a.sha256 = sha256_hex(data);
  a.segments = segment_digests(data);
  return a;
}

// A gate as a finished install leaves it: two GRF archives, a pack extracted
// under "sub" with one data patch (its archives removed), a loose file.
struct Fixture {
  GateDir dir;
  ManifestV2 manifest;
  Installed installed;
  // These members are initialised before the constructor body runs, which builds both the manifest
  // and the gate's files from them. They stay at hand so that a case can derive damaged bytes or
  // put an archive back.
  const std::string grf_a = pattern_bytes(5 * kSeg, 1);
  const std::string grf_b = pattern_bytes(3 * kSeg + 10, 2);
  const std::string pack = pattern_bytes(3 * kSeg, 3);
  const std::string patch = pattern_bytes(2 * kSeg, 4);

  Fixture() {
    manifest.schema = 4;
    manifest.product = "client";
    manifest.version = "2";
    manifest.segment_size = kSeg;
    Artifact a = archive("a.grf", ArtifactRole::Grf, grf_a);
    // Raises the version a.grf should reach to 2 although its archive says 1; b.grf has no update
    // and stays at 1. That is why the expected fetches read a.grf@2 and b.grf@1.
    a.grf_updates = {GrfUpdate{"2", "00"}};
    Artifact b = archive("b.grf", ArtifactRole::Grf, grf_b);
    Artifact p = archive("data.zip", ArtifactRole::Pack, pack);
    p.extract_to = "sub";
    // Paths here are relative to the extract folder, while the patch's changed list below names
    // them from the gate's top. The patch replaces x.txt, so the digest of x1 is not the one an
    // up-to-date gate must match.
    p.files = {PackFile{"x.txt", sha256_hex("x1")}, PackFile{"y.txt", sha256_hex("y")}};
    DataPatch dp;
    dp.to = "2";
    dp.file = "data-2.zip";
    dp.size = patch.size();
    dp.sha256 = sha256_hex(patch);
    dp.segments = segment_digests(patch);
    dp.changed = {PackFile{"sub/x.txt", sha256_hex("x2")}};
    p.patches = {dp};
    // The refusal cases reach into this list by position: 0 is a.grf and 1 is b.grf.
    manifest.artifacts = {a, b, p};
    manifest.loose = {LooseEntry{"readme.txt", 6, sha256_hex("readme")}};

    put_file(gate() / "a.grf", grf_a);
    put_file(gate() / "b.grf", grf_b);
    put_file(gate() / "sub" / "x.txt", "x2");
    put_file(gate() / "sub" / "y.txt", "y");
    put_file(gate() / "readme.txt", "readme");
    // The recorded versions are the ones the manifest leads to, updates and patches included. With
    // any other record for data.zip the gate would not count as intact.
    set_artifact_state(installed, "a.grf", "2", true);
    set_artifact_state(installed, "b.grf", "1", true);
    set_artifact_state(installed, "data.zip", "2", true);
  }
  fs::path gate() const { return dir.path(); }
};

struct Planned {
  DeepInspection found;
  ArtifactPlan plan;
};

// Inspects the gate and plans from what was found. A failure in either step is reported here and
// gives an empty result, so the caller's comparisons still run on something valid.
Planned plan_of(const Fixture& f) {
  auto found = inspect_gate(f.gate(), f.manifest, f.installed);
  EXPECT_TRUE(found) << found.error().display();
  if (!found) return {};
  auto plan = deep_repair_plan(f.gate(), f.manifest, *found);
  EXPECT_TRUE(plan) << plan.error().display();
  if (!plan) return {};
  return {*found, *plan};
}

// Segments are written as path#index, counted from 0, and whole files as the path alone, so
// b.grf#1 is the second segment of b.grf.
std::vector<std::string> task_names(const ArtifactPlan& plan) {
  std::vector<std::string> out;
  for (const FetchTask& t : plan.fetch.tasks) {
    out.push_back(t.is_segment() ? t.path + "#" + std::to_string(t.index) : t.path);
  }
  return out;
}

std::vector<std::string> grf_fetches(const ArtifactPlan& plan) {
  std::vector<std::string> out;
  for (const GrfFetch& g : plan.grf_fetches) out.push_back(g.artifact + "@" + g.to);
  return out;
}

TEST(DeepVerifyTest, DamageBecomesTheLeastRepair) {
  struct Case {
    const char* name;
    // May change the files on disk, the manifest or the installed record, since the inspection
    // takes all three.
    std::function<void(Fixture&)> damage;
    std::vector<std::string> tasks;
    std::vector<std::string> grf;
    bool pack_again;
    std::uint64_t bytes;
  };
  // Task lists are compared in order, the pack's segments before its patch's. The byte counts
  // follow from the fixture's sizes: three pack segments and two patch segments make 5 * kSeg.
  const std::vector<Case> cases = {
      {"intact", [](Fixture&) {}, {}, {}, false, 0},
      {"one GRF segment damaged: both archives listed, one segment fetched",
       [](Fixture& f) {
         std::string bytes = f.grf_b;
         // Byte 1029 lies in segment 1, which covers 1024 to 2047. Flipping one bit keeps the
         // file's size, so only a digest can show the damage.
         bytes[kSeg + 5] ^= 1;
         put_file(f.gate() / "b.grf", bytes);
       },
       {"b.grf#1"}, {"a.grf@2", "b.grf@1"}, false, kSeg},
      {"GRF archive missing: every segment",
       [](Fixture& f) { fs::remove(f.gate() / "a.grf"); },
       {"a.grf#0", "a.grf#1", "a.grf#2", "a.grf#3", "a.grf#4"}, {"a.grf@2", "b.grf@1"}, false, 5 * kSeg},
      {"pack file under its extract folder damaged: pack whole, patch whole",
       [](Fixture& f) { put_file(f.gate() / "sub" / "y.txt", "Y"); },
       {"data.zip#0", "data.zip#1", "data.zip#2", "data-2.zip#0", "data-2.zip#1"}, {}, true, 5 * kSeg},
      {"patched file missing",
       [](Fixture& f) { fs::remove(f.gate() / "sub" / "x.txt"); },
       {"data.zip#0", "data.zip#1", "data.zip#2", "data-2.zip#0", "data-2.zip#1"}, {}, true, 5 * kSeg},
      {"installed record lost: the pack is stale though intact",
       [](Fixture& f) { f.installed = {}; },
       {"data.zip#0", "data.zip#1", "data.zip#2", "data-2.zip#0", "data-2.zip#1"}, {}, true, 5 * kSeg},
      {"patch archive still present and intact: only the pack travels",
       [](Fixture& f) {
         // The patch's two segments need no fetch, which brings 5 * kSeg down to 3 * kSeg, yet the
         // patch step stays in the plan because the freshly extracted pack still needs it.
         put_file(f.gate() / "data-2.zip", f.patch);
         fs::remove(f.gate() / "sub" / "y.txt");
       },
       {"data.zip#0", "data.zip#1", "data.zip#2"}, {}, true, 3 * kSeg},
      {"loose file changed: not noticed", [](Fixture& f) { put_file(f.gate() / "readme.txt", "edited"); }, {}, {},
       false, 0},
      {"loose file missing: fetched whole", [](Fixture& f) { fs::remove(f.gate() / "readme.txt"); }, {"readme.txt"},
       {}, false, 6},
      {"extra files are never reported", [](Fixture& f) { put_file(f.gate() / "sub" / "extra.txt", "extra"); }, {},
       {}, false, 0},
  };
  for (const Case& c : cases) {
    // A fresh gate for each case, so that no damage carries over to the next.
    Fixture f;
    c.damage(f);
    const Planned p = plan_of(f);
    EXPECT_EQ(task_names(p.plan), c.tasks) << c.name;
    EXPECT_EQ(grf_fetches(p.plan), c.grf) << c.name;
    EXPECT_EQ(p.plan.packs.size(), c.pack_again ? 1u : 0u) << c.name;
    // The patch always goes with its pack: extracting the pack again brings x.txt back to its base
    // version, which the patch then has to replace.
    EXPECT_EQ(p.plan.patches.size(), c.pack_again ? 1u : 0u) << c.name;
    EXPECT_EQ(p.plan.fetch.bytes, c.bytes) << c.name;
    EXPECT_EQ(deep_repair_needed(p.plan), !c.tasks.empty() || c.pack_again) << c.name;
    // A repair deletes nothing and takes no update steps for GRF archives; they are mended through
    // fetches alone.
    EXPECT_TRUE(p.plan.fetch.delete_paths.empty() && p.plan.grf_steps.empty()) << c.name;
    if (c.pack_again) {
      // The pack is extracted at its base version 1, and the patch checked below takes it on to 2.
      EXPECT_EQ(p.plan.packs[0], (PackStep{"data.zip", "1", "sub"})) << c.name;
      EXPECT_EQ(p.plan.patches[0].file, "data-2.zip") << c.name;
      EXPECT_EQ(p.plan.patches[0].to, "2") << c.name;
    }
  }
}

TEST(DeepVerifyTest, InspectionNamesWhatDiffersByGateRelativePath) {
  Fixture f;
  put_file(f.gate() / "sub" / "x.txt", "x1");  // the base version: the patch's is expected
  fs::remove(f.gate() / "sub" / "y.txt");
  // The content is right but the place is wrong, so sub/y.txt must still be reported as missing.
  put_file(f.gate() / "y.txt", "y");            // at the gate's top, not under the pack's folder
  fs::remove(f.gate() / "readme.txt");
  auto found = inspect_gate(f.gate(), f.manifest, f.installed);
  ASSERT_TRUE(found) << found.error().display();
  DeepInspection expected;
  expected.damaged_files = {"sub/x.txt"};
  expected.missing_files = {"sub/y.txt"};
  expected.missing_loose = {"readme.txt"};
  EXPECT_EQ(*found, expected);
}

TEST(DeepVerifyTest, CancelledInspectionGivesNothing) {
  Fixture f;
  // Set before the call, so the result does not depend on when another thread would cancel.
  const std::atomic<bool> cancel{true};
  auto found = inspect_gate(f.gate(), f.manifest, f.installed, &cancel);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), EngineError::cancelled());
}

TEST(DeepVerifyTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    ErrorKind kind;
    std::string text;
  };
  // The last case leaves b.grf three digests for 3082 bytes, which at 1024 a segment need four.
  // The texts are compared whole, so a change of wording in the engine has to be made here too.
  const std::vector<Case> cases = {
      {"unsafe loose path", [](Fixture& f) { f.manifest.loose[0].path = "../out.txt"; }, ErrorKind::Other,
       "unsafe path: ../out.txt"},
      {"unsafe GRF name", [](Fixture& f) { f.manifest.artifacts[0].name = "/etc/a.grf"; }, ErrorKind::Other,
       "unsafe path: /etc/a.grf"},
      {"segment list of the wrong length",
       [](Fixture& f) { f.manifest.artifacts[1].segments.pop_back(); }, ErrorKind::Other,
       "manifest inconsistent: b.grf: 3 segments listed, 4 expected"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.change(f);
    auto found = inspect_gate(f.gate(), f.manifest, f.installed);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().kind(), c.kind) << c.name;
    EXPECT_EQ(found.error().text(), c.text) << c.name;
    EXPECT_EQ(test::get_file(f.gate() / "b.grf"), f.grf_b) << c.name;
  }
}

}  // namespace
}  // namespace qx
