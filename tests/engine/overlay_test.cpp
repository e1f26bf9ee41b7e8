#include "artifacts/overlay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artifacts/era_leftovers.hpp"
#include "base/sha256.hpp"
#include "records/gate_state.hpp"
#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::put_file;

// The translation eras' copies name their files relative to the gate (a
// pack's under its extract folder, a patch's as written); other products'
// copies and broken copies name nothing.
TEST(OverlayTest, TranslationPathsAreGateRelativeAndOnlyTheErasCount) {
  test::TempDir tmp{"qx-overlay"};
  const fs::path state = state_root(tmp.path());
  put_file(state / "translation" / "manifest.json", R"({"schema": 3, "product": "translation", "title": "T",
    "version": "2", "channel": "translation", "segment_size": 1,
    "artifacts": [{"name": "data.zip", "role": "pack", "version": "1", "size": 1, "sha256": "",
                   "extract_to": "data/texture", "files": [{"path": "Ragexe.exe", "sha256": ""},
                                                           {"path": "gone.txt", "sha256": ""}],
                   "patches": [{"to": "2", "file": "p.zip", "size": 1, "sha256": "",
                                "removed": ["data/texture/gone.txt"],
                                "changed": [{"path": "data/new.txt", "sha256": ""}]}]}],
    "loose": [{"path": "System/x.lub", "size": 1, "sha256": ""}]})");
  put_file(state / "translation-prere" / "manifest.json", "{not json");
  put_file(state / "ragexe" / "manifest.json", R"({"schema": 3, "product": "ragexe", "title": "R",
    "version": "1", "segment_size": 1, "loose": [{"path": "Ragexe.exe", "size": 1, "sha256": ""}],
    "artifacts": []})");
  const OverlaidPaths paths = translation_paths(tmp.path());
  EXPECT_EQ(paths, (OverlaidPaths{"System/x.lub", "data/new.txt", "data/texture/Ragexe.exe"}));
  EXPECT_TRUE(is_overlaid(paths, "data/texture/Ragexe.exe"));
  EXPECT_FALSE(is_overlaid(paths, "Ragexe.exe"));
  EXPECT_FALSE(is_overlaid(paths, "../System/x.lub"));

  Manifest client;
  client.files.resize(2);
  client.files[0].path = "Ragexe.exe";
  client.files[1].path = "data/new.txt";
  client.removed = {"System/x.lub", "old.txt"};
  const OwnManifest own_files(client, paths);
  const Manifest& own = own_files.get();
  ASSERT_EQ(own.files.size(), 1u);
  EXPECT_EQ(own.files[0].path, "Ragexe.exe");
  EXPECT_EQ(own.removed, std::vector<std::string>{"old.txt"});
  EXPECT_EQ(own, without_overlaid(client, paths));
  // With nothing overlaid the offered manifest is used as it stands, not copied.
  const OwnManifest whole(client, OverlaidPaths{});
  EXPECT_EQ(&whole.get(), &client);

  ArtifactPlan plan;
  plan.fetch.tasks = {whole_file_task("System/x.lub", 10, ""), whole_file_task("client.zip", 100, "")};
  plan.fetch.delete_paths = {"data/new.txt", "old.txt"};
  plan.fetch.bytes = 110;
  drop_overlaid(plan, paths);
  ASSERT_EQ(plan.fetch.tasks.size(), 1u);
  EXPECT_EQ(plan.fetch.tasks[0].path, "client.zip");
  EXPECT_EQ(plan.fetch.delete_paths, std::vector<std::string>{"old.txt"});
  EXPECT_EQ(plan.fetch.bytes, 100u);
}


// A translation path whose file holds the bytes the client's recorded
// release lists there, bytes no era gives it, is an older client's file and
// the client's again; the translation's bytes, an edit, another era's match,
// or a record that is not the client's keep it the translation's.
TEST(OverlayTest, APathHoldingTheRecordedClientsBytesIsTheClientsAgain) {
  const std::string old_digest = sha256_hex("the client's\n");
  // The client's record of the file, as schema 1 or 3, under a product name.
  const auto schema1 = [&](const char* product) {
    return fmt::format(R"({{"schema": 1, "product": "{}", "title": "C", "version": "1",
      "segment_size": 65536, "totals": {{"files": 1, "bytes": 13}},
      "files": [{{"path": "data/t.txt", "size": 13, "sha256": "{}", "class": "managed"}}]}})",
                       product, old_digest);
  };
  const auto schema3 = [&](const char* product) {
    return fmt::format(R"({{"schema": 3, "product": "{}", "title": "C", "version": "1",
      "segment_size": 1, "artifacts": [], "loose": [{{"path": "data/t.txt", "size": 13, "sha256": "{}"}}]}})",
                       product, old_digest);
  };
  struct Case {
    const char* name;
    std::string copy;  // the state folder's "manifest.json"; empty for none
    std::string file;  // what data/t.txt holds
    std::string era;   // what the era ships there
    bool overlaid;
  };
  const std::vector<Case> cases = {
      {"schema 1 client, its bytes", schema1("client"), "the client's\n", "era\n", false},
      {"schema 3 client, its bytes", schema3("client"), "the client's\n", "era\n", false},
      {"the era's bytes", schema1("client"), "era\n", "era\n", true},
      {"the player's edit", schema1("client"), "edited\n", "era\n", true},
      {"the era ships the client's bytes", schema1("client"), "the client's\n",
       "the client's\n", true},
      {"another product's copy", schema3("ragexe"), "the client's\n", "era\n", true},
      {"no copy", "", "the client's\n", "era\n", true},
      {"a broken copy", "{not json", "the client's\n", "era\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp{"qx-overlay"};
    const fs::path state = state_root(tmp.path());
    put_file(state / "translation" / "manifest.json",
             fmt::format(R"({{"schema": 3, "product": "translation", "title": "T", "version": "1",
               "channel": "translation", "segment_size": 1,
               "artifacts": [{{"name": "data.zip", "role": "pack", "version": "1", "size": 1, "sha256": "",
                               "files": [{{"path": "data/t.txt", "sha256": "{}"}}]}}]}})",
                         sha256_hex(c.era)));
    if (!c.copy.empty()) put_file(state / "manifest.json", c.copy);
    put_file(tmp.path() / "data" / "t.txt", c.file);
    EXPECT_EQ(is_overlaid(translation_paths(tmp.path()), "data/t.txt"), c.overlaid);
    EXPECT_EQ(recorded_client_files(tmp.path()).has_value(), c.copy.find("\"client\"") != std::string::npos);
  }
}

// The old era's paths a switch removes: only those the new release does not
// ship, inside the translation's folders, and listed by none of the client's
// releases; none at all while the client's files are not known.
TEST(EraLeftoversTest, ASwitchRemovesOnlyTheOldErasOwnPaths) {
  test::TempDir tmp{"qx-era"};
  put_file(state_root(tmp.path()) / "translation-prere" / "manifest.json",
           R"({"schema": 3, "product": "translation-prere", "title": "T", "version": "1",
    "channel": "translation-prere", "segment_size": 1,
    "artifacts": [{"name": "data.zip", "role": "pack", "version": "1", "size": 1, "sha256": "",
                   "files": [{"path": "data/kept.txt", "sha256": ""}, {"path": "data/old.txt", "sha256": ""},
                             {"path": "data/client.txt", "sha256": ""}, {"path": "data/offered.txt", "sha256": ""},
                             {"path": "Ragexe.exe", "sha256": ""}]}]})");
  ManifestV2 next;
  next.product = next.title = next.version = "translation";
  next.channel = "translation";
  Artifact pack;
  pack.name = "data.zip";
  pack.role = ArtifactRole::Pack;
  pack.files = {PackFile{"data/kept.txt", ""}};
  next.artifacts = {pack};
  const ReleaseFiles client = {{{"data/client.txt", "a"}}, {{"data/offered.txt", "b"}}};

  struct Case {
    const char* name;
    std::optional<ReleaseFiles> client;
    std::vector<std::string> paths;
    bool held_back;
  };
  const std::vector<Case> cases = {
      {"the client's releases known", client, {"data/old.txt"}, false},
      {"no client here", ReleaseFiles{}, {"data/client.txt", "data/offered.txt", "data/old.txt"}, false},
      {"the client's files not known", std::nullopt, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EraRemovals removals = era_switch_removals(tmp.path(), "translation-prere", next, c.client);
    EXPECT_EQ(removals.paths, c.paths);
    EXPECT_EQ(removals.held_back, c.held_back);
  }
}

}  // namespace
}  // namespace qx
