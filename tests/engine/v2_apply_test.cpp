// The apply stage on archives already in the gate: customised files kept or
// saved as ".bak", era switches, files removed by patches, extract folders,
// translation scope of archive entries, and the records it leaves.
#include "artifacts/v2_apply.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "records/gate_state.hpp"
#include "records/ledger.hpp"
#include "records/strict_json.hpp"
#include "support/gate_fixture.hpp"
#include "support/zip_writer.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::GateDir;
using test::get_file;
using test::put_file;

using Entries = std::vector<std::pair<std::string, std::string>>;

std::vector<PackFile> files_of(const Entries& entries) {
  std::vector<PackFile> out;
  for (const auto& [path, data] : entries) out.push_back({path, sha256_hex(data)});
  return out;
}

// A pack (and patches) whose archives are written into the gate, as the fetch
// stage leaves them.
struct Release {
  ManifestV2 manifest;
  std::string bytes;
};

Release make_release(const fs::path& gate, std::optional<std::string> channel, const Entries& base,
                     const std::vector<std::pair<Entries, std::vector<std::string>>>& patches,
                     std::string extract_to = ".") {
  Release r;
  r.manifest.schema = 3;
  r.manifest.product = channel.value_or("client");
  r.manifest.title = "t";
  r.manifest.version = "1";
  r.manifest.channel = channel;
  r.manifest.segment_size = 1 << 20;
  Artifact a;
  a.name = "data.zip";
  a.version = "1";
  a.extract_to = extract_to;
  a.files = files_of(base);
  test::write_zip(gate / "data.zip", base, test::kZipZstd);
  int n = 2;
  for (const auto& [changed, removed] : patches) {
    DataPatch p;
    p.to = std::to_string(n);
    p.file = "data-" + p.to + ".zip";
    p.changed = files_of(changed);
    p.removed = removed;
    test::write_zip(gate / p.file, changed, test::kZipStored);
    a.patches.push_back(p);
    ++n;
  }
  r.manifest.artifacts.push_back(a);
  r.bytes = json::write_pretty(r.manifest);
  return r;
}

struct Applied {
  Result<ApplyOutcome> outcome;
  Installed installed;
};

Applied apply(const fs::path& gate, const Release& r, const Installed& before, bool take_updates) {
  auto plan = plan_v2(gate, r.manifest, before);
  EXPECT_TRUE(plan) << plan.error().display();
  Installed installed = before;
  auto progress = std::make_shared<JobProgress>();
  auto outcome = apply_v2(gate, r.bytes, r.manifest, *plan, installed, progress, take_updates);
  EXPECT_FALSE(progress->extracting.load());
  if (outcome && !plan->packs.empty()) {
    EXPECT_GT(progress->extract_total.load(), 0u);
    EXPECT_EQ(progress->extract_done.load(), progress->extract_total.load());
  }
  return {std::move(outcome), std::move(installed)};
}

TEST(V2ApplyTest, ExtractSubdir) {
  EXPECT_EQ(*extract_subdir(""), fs::path());
  EXPECT_EQ(*extract_subdir("."), fs::path());
  EXPECT_EQ(*extract_subdir("data"), fs::path("data"));
  auto bad = extract_subdir("data/../..");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsafe path: data/../..");
}

TEST(V2ApplyTest, FreshInstallRecordsEverythingAndKeepsTheManifestBytes) {
  GateDir gate;
  const Release r = make_release(gate.path(), std::nullopt, {{"data/a.txt", "a1"}, {"data/b.txt", "b1"}},
                                 {{{{"data/a.txt", "a2"}, {"data/c.txt", "c2"}}, {"data/b.txt"}}});
  Applied done = apply(gate.path(), r, {}, false);
  ASSERT_TRUE(done.outcome) << done.outcome.error().display();
  EXPECT_EQ(get_file(gate / "data/a.txt"), "a2");
  EXPECT_EQ(get_file(gate / "data/c.txt"), "c2");
  EXPECT_FALSE(fs::exists(gate / "data/b.txt"));
  EXPECT_FALSE(fs::exists(gate / "data/b.txt.bak"));  // it held the expected bytes
  EXPECT_FALSE(fs::exists(gate / "data.zip"));
  EXPECT_FALSE(fs::exists(gate / "data-2.zip"));
  EXPECT_TRUE(is_installed(load_installed_root(gate.path()), "data.zip", "2"));
  EXPECT_EQ(get_file(state_root(gate.path()) / "manifest.json"), r.bytes);
}

TEST(V2ApplyTest, ClientPackOverwritesEditedFilesSilently) {
  GateDir gate;
  put_file(gate / "data/a.txt", "the player's");
  const Release r = make_release(gate.path(), "client", {{"data/a.txt", "a1"}}, {});
  Applied done = apply(gate.path(), r, {}, false);
  ASSERT_TRUE(done.outcome);
  EXPECT_TRUE(done.outcome->kept_paths.empty());
  EXPECT_EQ(get_file(gate / "data/a.txt"), "a1");
  EXPECT_FALSE(fs::exists(gate / "data/a.txt.bak"));
}

TEST(V2ApplyTest, TranslationPackKeepsOrBacksUpEditedFiles) {
  for (const bool take : {false, true}) {
    GateDir gate;
    put_file(gate / "data/edited.txt", "the player's");
    put_file(gate / "data/same.txt", "s1");
    const Release r = make_release(gate.path(), "translation",
                                   {{"data/edited.txt", "e1"}, {"data/same.txt", "s1"}, {"data/new.txt", "n1"}}, {});
    Applied done = apply(gate.path(), r, {}, take);
    ASSERT_TRUE(done.outcome) << done.outcome.error().display();
    EXPECT_EQ(get_file(gate / "data/new.txt"), "n1");
    if (take) {
      EXPECT_TRUE(done.outcome->kept_paths.empty());
      EXPECT_EQ(done.outcome->backed_up_paths, (std::vector<std::string>{"data/edited.txt"}));
      EXPECT_EQ(get_file(gate / "data/edited.txt"), "e1");
      EXPECT_EQ(get_file(gate / "data/edited.txt.bak"), "the player's");
    } else {
      EXPECT_EQ(done.outcome->kept_paths, (std::vector<std::string>{"data/edited.txt"}));
      EXPECT_EQ(get_file(gate / "data/edited.txt"), "the player's");
      EXPECT_FALSE(fs::exists(gate / "data/edited.txt.bak"));
    }
    EXPECT_TRUE(is_installed(load_installed(state_root(gate.path()) / "translation"), "data.zip", "1"));
    EXPECT_EQ(get_file(state_root(gate.path()) / "translation" / "manifest.json"), r.bytes);
  }
}

TEST(V2ApplyTest, FilesOfTheOtherEraOrTheLastInstallAreReplacedSilently) {
  GateDir gate;
  // The other era installed its data.zip earlier.
  GateDir scratch;
  const Release prere = make_release(scratch.path(), "translation-prere", {{"data/era.txt", "prere"}}, {});
  ASSERT_TRUE(save_manifest_copy(state_root(gate.path()) / "translation-prere", prere.bytes));
  put_file(gate / "data/era.txt", "prere");
  // This era's last release left data/old.txt with "old".
  const Release last = make_release(scratch.path(), "translation", {{"data/old.txt", "old"}}, {});
  ASSERT_TRUE(save_manifest_copy(state_root(gate.path()) / "translation", last.bytes));
  put_file(gate / "data/old.txt", "old");

  Release next = make_release(gate.path(), "translation", {{"data/era.txt", "renewal"}, {"data/old.txt", "new"}}, {});
  next.manifest.version = "2";
  next.manifest.artifacts[0].version = "2";
  next.bytes = json::write_pretty(next.manifest);
  Installed before;
  set_artifact_state(before, "data.zip", "1", true);
  Applied done = apply(gate.path(), next, before, false);
  ASSERT_TRUE(done.outcome) << done.outcome.error().display();
  EXPECT_TRUE(done.outcome->kept_paths.empty());
  EXPECT_EQ(get_file(gate / "data/era.txt"), "renewal");
  EXPECT_EQ(get_file(gate / "data/old.txt"), "new");
}

// A file holding the bytes the release it lays over gives it (the client's
// own) is replaced without a word; one that matches nothing known is the
// player's and kept, also where the laid-over release lists other bytes.
TEST(V2ApplyTest, FilesOfTheReleaseUnderneathAreReplacedSilently) {
  GateDir gate;
  put_file(gate / "data/client.txt", "the client's");
  put_file(gate / "data/older.txt", "the older client's");
  put_file(gate / "data/edited.txt", "the player's");
  const Release r = make_release(gate.path(), "translation",
                                 {{"data/client.txt", "translated"},
                                  {"data/older.txt", "translated three"},
                                  {"data/edited.txt", "translated too"}},
                                 {});
  // The release the gate holds, then the one the mirrors offer.
  const ReleaseFiles base = {{{"data/older.txt", sha256_hex("the older client's")},
                              {"data/client.txt", sha256_hex("the client's")}},
                             {{"data/older.txt", sha256_hex("the newer client's")},
                              {"data/client.txt", sha256_hex("the client's")},
                              {"data/edited.txt", sha256_hex("the client's other")}}};
  auto plan = plan_v2(gate.path(), r.manifest, {});
  ASSERT_TRUE(plan) << plan.error().display();
  Installed installed;
  auto outcome = apply_v2(gate.path(), r.bytes, r.manifest, *plan, installed, std::make_shared<JobProgress>(), false,
                          base);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->kept_paths, (std::vector<std::string>{"data/edited.txt"}));
  EXPECT_EQ(get_file(gate / "data/client.txt"), "translated");
  EXPECT_FALSE(fs::exists(gate / "data/client.txt.bak"));
  EXPECT_EQ(get_file(gate / "data/older.txt"), "translated three");
  EXPECT_EQ(get_file(gate / "data/edited.txt"), "the player's");
}

// A pack of a product without a channel extracted again at a new base
// version: where the manifest copy tells what the last install left, a file
// holding other bytes is the player's and kept (or saved as ".bak" with
// take updates) and an untouched one is replaced. At a first extraction,
// with no copy, and at a repair's extraction of the version the copy
// records, every file is written.
TEST(V2ApplyTest, APackExtractedAgainKeepsWhatThePlayerEdited) {
  struct Case {
    const char* name;
    bool copy;
    std::string version;  // the release's base version; the copy's is "1"
    bool take_updates;
    std::vector<std::string> kept;
    std::vector<std::string> backed_up;
    std::string cfg;  // what data/a.cfg holds after
  };
  const std::vector<Case> cases = {
      {"kept", true, "2", false, {"data/a.cfg"}, {}, "the player's"},
      {"backed up", true, "2", true, {}, {"data/a.cfg"}, "cfg 2"},
      {"first extraction", false, "2", false, {}, {}, "cfg 2"},
      {"repair", true, "1", true, {}, {}, "cfg 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateDir gate;
    put_file(gate / "data/a.cfg", "the player's");
    put_file(gate / "data/b.txt", "b 1");
    Installed before;
    if (c.copy) {
      GateDir scratch;
      const Release old =
          make_release(scratch.path(), std::nullopt, {{"data/a.cfg", "cfg 1"}, {"data/b.txt", "b 1"}}, {});
      ASSERT_TRUE(save_manifest_copy(state_root(gate.path()), old.bytes));
      set_artifact_state(before, "data.zip", "1", true);
    }
    Release r = make_release(gate.path(), std::nullopt, {{"data/a.cfg", "cfg 2"}, {"data/b.txt", "b 2"}}, {});
    r.manifest.artifacts[0].version = c.version;
    r.bytes = json::write_pretty(r.manifest);
    if (c.version == "1") set_artifact_state(before, "data.zip", "1", false);  // damage found: extracted again
    Applied done = apply(gate.path(), r, before, c.take_updates);
    ASSERT_TRUE(done.outcome) << done.outcome.error().display();
    EXPECT_EQ(done.outcome->kept_paths, c.kept);
    EXPECT_EQ(done.outcome->backed_up_paths, c.backed_up);
    EXPECT_EQ(get_file(gate / "data/a.cfg"), c.cfg);
    EXPECT_EQ(get_file(gate / "data/b.txt"), "b 2");
    EXPECT_EQ(fs::exists(gate / "data/a.cfg.bak"), !c.backed_up.empty());
  }
}

TEST(V2ApplyTest, PatchesKeepEditedFilesAcrossLaterPatchesAndSaveRemovedOnes) {
  GateDir gate;
  // Installed at version 1 with the base files.
  put_file(gate / "data/a.txt", "the player's a");
  put_file(gate / "data/b.txt", "the player's b");
  put_file(gate / "data/c.txt", "c1");
  GateDir scratch;
  const Release base = make_release(scratch.path(), std::nullopt,
                                    {{"data/a.txt", "a1"}, {"data/b.txt", "b1"}, {"data/c.txt", "c1"}}, {});
  ASSERT_TRUE(save_manifest_copy(state_root(gate.path()), base.bytes));

  const Release r = make_release(gate.path(), std::nullopt,
                                 {{"data/a.txt", "a1"}, {"data/b.txt", "b1"}, {"data/c.txt", "c1"}},
                                 {{{{"data/a.txt", "a2"}}, {"data/b.txt", "data/c.txt"}}, {{{"data/a.txt", "a3"}}, {}}});
  Installed before;
  set_artifact_state(before, "data.zip", "1", true);
  Applied done = apply(gate.path(), r, before, false);
  ASSERT_TRUE(done.outcome) << done.outcome.error().display();
  EXPECT_EQ(done.outcome->kept_paths, (std::vector<std::string>{"data/a.txt", "data/a.txt"}));
  EXPECT_EQ(get_file(gate / "data/a.txt"), "the player's a");
  // b was the player's: saved; c held the expected bytes: deleted.
  EXPECT_FALSE(fs::exists(gate / "data/b.txt"));
  EXPECT_EQ(get_file(gate / "data/b.txt.bak"), "the player's b");
  EXPECT_FALSE(fs::exists(gate / "data/c.txt"));
  EXPECT_FALSE(fs::exists(gate / "data/c.txt.bak"));
  EXPECT_TRUE(is_installed(done.installed, "data.zip", "3"));
}

// A backup name that something else holds (a folder, a pipe, a link to a
// file outside the gate) is left as it is: the player's version goes to the
// first free "<file>.bak.N" instead, both for a file a patch removes and for
// one it replaces with take updates. With no free name the run fails naming
// the backup and the player's file stays where it was.
TEST(V2ApplyTest, ABackupNameThatIsNotAFileIsLeftAloneAndAnotherNameTaken) {
  enum class Obstacle { Folder, Pipe, Link, EveryNameTaken };
  struct Case {
    const char* name;
    Obstacle obstacle;
    bool take_updates;
  };
  const std::vector<Case> cases = {
      {"folder", Obstacle::Folder, false},          {"folder, take updates", Obstacle::Folder, true},
      {"pipe, take updates", Obstacle::Pipe, true}, {"link, take updates", Obstacle::Link, true},
      {"every name taken", Obstacle::EveryNameTaken, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateDir gate, outside;
    put_file(gate / "data/a.txt", "the player's a");
    put_file(gate / "data/b.txt", "the player's b");
    GateDir scratch;
    const Release base = make_release(scratch.path(), std::nullopt, {{"data/a.txt", "a1"}, {"data/b.txt", "b1"}}, {});
    ASSERT_TRUE(save_manifest_copy(state_root(gate.path()), base.bytes));
    put_file(outside / "kept.txt", "outside");
    for (const char* file : {"data/a.txt.bak", "data/b.txt.bak"}) {
      const fs::path bak = gate / file;
      switch (c.obstacle) {
        case Obstacle::Folder:
          put_file(bak / "inside.txt", "inside");
          break;
        case Obstacle::Pipe:
          ASSERT_EQ(::mkfifo(bak.c_str(), 0644), 0);
          break;
        case Obstacle::Link:
          fs::create_symlink(outside / "kept.txt", bak);
          break;
        case Obstacle::EveryNameTaken:
          fs::create_directories(bak);
          for (int n = 1; n <= 99; ++n) fs::create_directories(fmt::format("{}.{}", bak.string(), n));
          break;
      }
    }
    const Release r = make_release(gate.path(), std::nullopt, {{"data/a.txt", "a1"}, {"data/b.txt", "b1"}},
                                   {{{{"data/a.txt", "a2"}}, {"data/b.txt"}}});
    Installed before;
    set_artifact_state(before, "data.zip", "1", true);
    Applied done = apply(gate.path(), r, before, c.take_updates);

    if (c.obstacle == Obstacle::EveryNameTaken) {
      ASSERT_FALSE(done.outcome);
      EXPECT_EQ(done.outcome.error().text(), (gate / "data/b.txt").string() + ".bak: no free backup name");
      EXPECT_EQ(get_file(gate / "data/b.txt"), "the player's b");
      EXPECT_EQ(get_file(state_root(gate.path()) / "manifest.json"), base.bytes);
      continue;
    }
    ASSERT_TRUE(done.outcome) << done.outcome.error().display();
    EXPECT_FALSE(fs::exists(gate / "data/b.txt"));
    EXPECT_EQ(get_file(gate / "data/b.txt.bak.1"), "the player's b");
    if (c.take_updates) {
      EXPECT_EQ(done.outcome->backed_up_paths, (std::vector<std::string>{"data/a.txt"}));
      EXPECT_EQ(get_file(gate / "data/a.txt"), "a2");
      EXPECT_EQ(get_file(gate / "data/a.txt.bak.1"), "the player's a");
    } else {
      EXPECT_EQ(done.outcome->kept_paths, (std::vector<std::string>{"data/a.txt"}));
      EXPECT_EQ(get_file(gate / "data/a.txt"), "the player's a");
    }
    for (const char* file : {"data/a.txt.bak", "data/b.txt.bak"}) {
      const fs::path bak = gate / file;
      switch (c.obstacle) {
        case Obstacle::Folder:
          EXPECT_EQ(get_file(bak / "inside.txt"), "inside");
          break;
        case Obstacle::Pipe:
          EXPECT_TRUE(fs::is_fifo(fs::symlink_status(bak)));
          break;
        default:
          EXPECT_TRUE(fs::is_symlink(fs::symlink_status(bak)));
          break;
      }
    }
    EXPECT_EQ(get_file(outside / "kept.txt"), "outside");
  }
}

// Two products without a channel share the state folder's manifest copy:
// the last one written may be the other product's. A file that still holds
// what the recorded version shipped is then not the player's.
TEST(V2ApplyTest, PatchesJudgeByTheRecordedVersionWhenTheCopyLacksTheArtifact) {
  GateDir gate;
  put_file(gate / "data/a.txt", "a1");
  put_file(gate / "data/b.txt", "the player's b");
  GateDir scratch;
  Release other = make_release(scratch.path(), std::nullopt, {{"Ragexe.exe", "MZ"}}, {});
  other.manifest.artifacts[0].name = "ragexe.zip";
  ASSERT_TRUE(save_manifest_copy(state_root(gate.path()), json::write_pretty(other.manifest)));

  const Release r = make_release(gate.path(), std::nullopt, {{"data/a.txt", "a1"}, {"data/b.txt", "b1"}},
                                 {{{{"data/a.txt", "a2"}, {"data/b.txt", "b2"}}, {}}});
  Installed before;
  set_artifact_state(before, "data.zip", "1", true);
  Applied done = apply(gate.path(), r, before, false);
  ASSERT_TRUE(done.outcome) << done.outcome.error().display();
  EXPECT_EQ(done.outcome->kept_paths, (std::vector<std::string>{"data/b.txt"}));
  EXPECT_EQ(get_file(gate / "data/a.txt"), "a2");
  EXPECT_EQ(get_file(gate / "data/b.txt"), "the player's b");
}

TEST(V2ApplyTest, PackFilesAreLookedForUnderTheExtractFolder) {
  GateDir gate;
  put_file(gate / "data/sub/a.txt", "the player's");
  const Release r = make_release(gate.path(), "translation", {{"a.txt", "a1"}}, {}, "data/sub");
  Applied done = apply(gate.path(), r, {}, true);
  ASSERT_TRUE(done.outcome) << done.outcome.error().display();
  EXPECT_EQ(done.outcome->backed_up_paths, (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(get_file(gate / "data/sub/a.txt"), "a1");
  EXPECT_EQ(get_file(gate / "data/sub/a.txt.bak"), "the player's");
}

TEST(V2ApplyTest, TranslationArchiveWithAnEntryOutOfScopeIsRefusedBeforeAnyWrite) {
  GateDir gate;
  put_file(gate / "data/keep.txt", "k");
  Release r = make_release(gate.path(), "translation", {{"data/x.txt", "x"}}, {});
  // The archive carries more than its file list says.
  test::write_zip(gate / "data.zip", {{"data/x.txt", "x"}, {"Ragexe.exe", "MZ"}}, test::kZipZstd);
  Applied done = apply(gate.path(), r, {}, false);
  ASSERT_FALSE(done.outcome);
  EXPECT_EQ(done.outcome.error().kind(), ErrorKind::Signature);
  EXPECT_NE(done.outcome.error().text().find("archive entry \"Ragexe.exe\""), std::string::npos)
      << done.outcome.error().text();
  EXPECT_FALSE(fs::exists(gate / "Ragexe.exe"));
  EXPECT_FALSE(fs::exists(gate / "data/x.txt"));
  EXPECT_FALSE(fs::exists(gate / "data.zip"));
  EXPECT_FALSE(fs::exists(state_root(gate.path())));
}

TEST(V2ApplyTest, TranslationArchiveWithAnUnsafeEntryIsRefusedBeforeAnyWrite) {
  // Each name passes the scope test as written; the extractor would refuse
  // it only after writing the entry before it.
  const struct {
    std::string extract_to;
    std::string entry;
  } cases[] = {
      {".", "data/../Ragexe.exe"},
      {".", "data/sub/../../up.txt"},
      {".", "data/./x2.txt"},
      {".", "System/a:b.txt"},
      {"data/sub", "../../Ragexe.exe"},
  };
  for (const auto& c : cases) {
    GateDir gate;
    put_file(gate / "data/keep.txt", "k");
    const std::string first = c.extract_to == "." ? "data/x.txt" : "x.txt";
    Release r = make_release(gate.path(), "translation", {{first, "x"}}, {}, c.extract_to);
    test::write_zip(gate / "data.zip", {{first, "x"}, {c.entry, "MZ"}}, test::kZipZstd);
    Applied done = apply(gate.path(), r, {}, false);
    ASSERT_FALSE(done.outcome) << c.entry;
    EXPECT_EQ(done.outcome.error().text(), "unsafe path: " + c.entry);
    EXPECT_FALSE(fs::exists(gate / "data/x.txt")) << c.entry;
    EXPECT_FALSE(fs::exists(gate / "data/sub/x.txt")) << c.entry;
    EXPECT_FALSE(fs::exists(gate / "data.zip")) << c.entry;
    EXPECT_FALSE(fs::exists(gate / "Ragexe.exe")) << c.entry;
    EXPECT_EQ(get_file(gate / "data/keep.txt"), "k");
  }
}

// Two jobs on one gate, each with the record it loaded when it started:
// A loads, B loads, A saves, B saves. B's save must not put back A's
// artifact as B found it.
TEST(V2ApplyTest, JobsLoadingTheSameRecordKeepEachOthersSaves) {
  GateDir gate;
  Installed earlier;
  set_artifact_state(earlier, "x.grf", "1", true);
  set_artifact_state(earlier, "r.grf", "1", true);
  ASSERT_TRUE(save_installed_root(earlier, gate.path()));

  ManifestV2 manifest;
  manifest.schema = 2;
  manifest.product = "client";
  manifest.version = "2";
  const std::string bytes = json::write_pretty(manifest);
  ArtifactPlan plan_a, plan_b;
  plan_a.grf_fetches.push_back({"x.grf", "2"});
  plan_b.grf_fetches.push_back({"r.grf", "2"});

  Installed job_a = load_installed_root(gate.path());
  Installed job_b = load_installed_root(gate.path());
  auto progress = std::make_shared<JobProgress>();
  ASSERT_TRUE(apply_v2(gate.path(), bytes, manifest, plan_a, job_a, progress, false));
  ASSERT_TRUE(apply_v2(gate.path(), bytes, manifest, plan_b, job_b, progress, false));

  const Installed saved = load_installed_root(gate.path());
  EXPECT_TRUE(is_installed(saved, "x.grf", "2"));
  EXPECT_TRUE(is_installed(saved, "r.grf", "2"));
  EXPECT_EQ(saved.artifacts.size(), 2u);
}

// A file of the release that something removed after the plan judged it, or
// cut short once the run had fetched it, fails the run by name before its
// last records: neither the GRF records nor the manifest copy claim the
// release. Put back, the run ends well.
TEST(V2ApplyTest, AFileOfTheReleaseGoneBeforeTheEndFailsTheRunUnrecorded) {
  GateDir gate;
  Release r = make_release(gate.path(), std::nullopt, {{"data/a.txt", "a1"}}, {});
  const std::string grf_bytes(3000, 'g');
  Artifact grf;
  grf.name = "r.grf";
  grf.role = ArtifactRole::Grf;
  grf.version = "1";
  grf.size = grf_bytes.size();
  grf.sha256 = sha256_hex(grf_bytes);
  grf.segments = {grf.sha256};
  r.manifest.artifacts.push_back(grf);
  r.manifest.loose.push_back({"Setup.ini", 5, sha256_hex("setup")});
  r.bytes = json::write_pretty(r.manifest);
  put_file(gate / "r.grf", grf_bytes);
  auto plan = plan_v2(gate.path(), r.manifest, {});
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_TRUE(std::ranges::any_of(plan->fetch.tasks, [](const FetchTask& t) { return t.path == "Setup.ini"; }));

  fs::remove(gate / "r.grf");
  put_file(gate / "Setup.ini", "set");  // what stands there once the run fetched it
  Installed installed;
  auto progress = std::make_shared<JobProgress>();
  auto outcome = apply_v2(gate.path(), r.bytes, r.manifest, *plan, installed, progress, false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "sync aborted: r.grf: incomplete; Setup.ini: incomplete");
  EXPECT_FALSE(fs::exists(state_root(gate.path()) / "manifest.json"));
  EXPECT_FALSE(is_installed(load_installed_root(gate.path()), "r.grf", "1"));

  put_file(gate / "r.grf", grf_bytes);
  put_file(gate / "Setup.ini", "setup");
  auto again = plan_v2(gate.path(), r.manifest, load_installed_root(gate.path()));
  ASSERT_TRUE(again) << again.error().display();
  Installed after = load_installed_root(gate.path());
  auto done = apply_v2(gate.path(), r.bytes, r.manifest, *again, after, progress, false);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(get_file(state_root(gate.path()) / "manifest.json"), r.bytes);
}

TEST(V2ApplyTest, FailedExtractionLeavesThePackUnappliedWithItsArchive) {
  GateDir gate;
  const Release r = make_release(gate.path(), std::nullopt, {{"data/a.txt", "a1"}}, {});
  put_file(gate / "data.zip", "not a zip at all, and long enough to have an end record");
  Applied done = apply(gate.path(), r, {}, false);
  ASSERT_FALSE(done.outcome);
  EXPECT_TRUE(fs::exists(gate / "data.zip"));
  const Installed saved = load_installed_root(gate.path());
  ASSERT_TRUE(saved.artifacts.contains("data.zip"));
  EXPECT_FALSE(saved.artifacts.at("data.zip").applied);
  EXPECT_FALSE(fs::exists(state_root(gate.path()) / "manifest.json"));
}

// A pack recorded at its base version and not applied (its extraction did
// not finish) has its archive taken on the record's word: the plan does not
// read it, the extraction checks it whole as it reads it, and a damaged one
// fails naming the archive with nothing put in place; it then waits as a
// staging file whose ledger lacks only the damaged segments.
TEST(V2ApplyTest, AnArchiveTakenOnItsRecordIsCheckedWholeAsItIsExtracted) {
  struct Case {
    std::string name;
    std::function<std::size_t(const std::string& zip)> damaged_at;  // none: intact
    std::string message;
  };
  const auto u32 = [](const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  const std::vector<Case> cases = {
      {"intact", nullptr, ""},
      // The first local header's time field: no entry check sees it.
      {"outside every entry", [](const std::string&) { return std::size_t{10}; },
       "integrity: data.zip: sha256 mismatch"},
      // The last byte of the last entry's data, right before the directory.
      {"inside the last entry", [&](const std::string& b) { return std::size_t{u32(b, b.size() - 22 + 16) - 1}; },
       ""},
  };
  constexpr std::uint64_t kSeg = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateDir gate;
    Release r = make_release(gate.path(), std::nullopt, {{"data/a.txt", "a1"}, {"data/b.txt", std::string(300, 'b')}},
                             {});
    const std::string zip = get_file(gate / "data.zip");
    Artifact& a = r.manifest.artifacts[0];
    r.manifest.segment_size = kSeg;
    a.sha256 = sha256_hex(zip);
    a.size = zip.size();
    for (std::size_t at = 0; at < zip.size(); at += kSeg) a.segments.push_back(sha256_hex(zip.substr(at, kSeg)));
    r.bytes = json::write_pretty(r.manifest);
    std::optional<std::size_t> damaged;
    if (c.damaged_at) {
      damaged = c.damaged_at(zip);
      std::string bad = zip;
      bad[*damaged] = static_cast<char>(bad[*damaged] ^ 0x5A);
      put_file(gate / "data.zip", bad);
    }
    ASSERT_TRUE(record_artifact_state(state_root(gate.path()), "data.zip", "1", false));
    Installed installed = load_installed_root(gate.path());

    auto plan = plan_v2(gate.path(), r.manifest, installed);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_TRUE(plan->fetch.tasks.empty());  // not read: a damaged archive would have asked for a segment
    EXPECT_EQ(plan->check_on_extract, (std::set<std::string>{"data.zip"}));
    auto outcome = apply_v2(gate.path(), r.bytes, r.manifest, *plan, installed, std::make_shared<JobProgress>(),
                            false);
    if (!damaged) {
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(get_file(gate / "data/b.txt"), std::string(300, 'b'));
      EXPECT_FALSE(fs::exists(gate / "data.zip"));
      EXPECT_TRUE(is_installed(load_installed_root(gate.path()), "data.zip", "1"));
      continue;
    }
    ASSERT_FALSE(outcome);
    if (!c.message.empty()) {
      EXPECT_EQ(outcome.error().display(), c.message);
    }
    EXPECT_FALSE(fs::exists(gate / "data/a.txt"));
    EXPECT_FALSE(fs::exists(gate / "data/b.txt"));
    EXPECT_FALSE(fs::exists(gate / "data/a.txt.qxtmp"));
    EXPECT_FALSE(load_installed_root(gate.path()).artifacts.at("data.zip").applied);
    EXPECT_FALSE(fs::exists(gate / "data.zip"));
    auto staging = staging_path(gate.path(), "data.zip");
    ASSERT_TRUE(staging);
    EXPECT_TRUE(read_ledger(*staging).has_value());
    auto next = plan_v2(gate.path(), r.manifest, load_installed_root(gate.path()));
    ASSERT_TRUE(next) << next.error().display();
    ASSERT_EQ(next->fetch.tasks.size(), 1u);
    EXPECT_EQ(next->fetch.tasks[0].index, *damaged / kSeg);
    EXPECT_TRUE(next->check_on_extract.empty());
  }
}

}  // namespace
}  // namespace qx
