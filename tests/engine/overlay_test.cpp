#include "artifacts/overlay.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qx
