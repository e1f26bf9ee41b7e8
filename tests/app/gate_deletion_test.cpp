// Deleting a gate's installed files: only what the state folder names, never
// through a symbolic link, and only the folders this deletion emptied.
#include "gates/gate_deletion.hpp"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/gate_fixture.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::GateDir;
using test::get_file;
using test::put_file;

// The size, time and hash are made up and do not fit the files the tests write. The files are
// deleted all the same, so the deletion goes by the listed paths and not by whether the contents
// match.
json cache_of(const std::vector<std::string>& paths) {
  json entries = json::object();
  for (const auto& path : paths) entries[path] = {{"size", 1}, {"mtime_ms", 1}, {"sha256", std::string(64, '0')}};
  return json{{"entries", entries}};
}

// The same layout serves for the client's manifest and for the translation's; the deletion reads
// names from both.
json manifest_copy(json artifacts, json loose) {
  return json{{"schema", 3},           {"product", "client"}, {"title", "T"},        {"version", "1"},
              {"segment_size", 65536}, {"artifacts", artifacts}, {"loose", loose}};
}

// A pack is named after its archive, but what lies in the gate is its `files`, so those are the
// paths to be deleted.
json pack(std::string name, std::vector<std::string> files) {
  json list = json::array();
  for (auto& f : files) list.push_back({{"path", f}, {"sha256", std::string(64, 'a')}});
  return {{"name", name}, {"role", "pack"}, {"version", "1"}, {"size", 1}, {"sha256", std::string(64, 'b')},
          {"files", list}};
}

TEST(GateDeletionTest, LinksPlayerFilesAndEscapingPathsSurvive) {
  GateDir root;
  fs::path gate = root / "gate";
  fs::path outside = root / "outside";
  put_file(outside / "x.txt", "outside file");
  put_file(outside / "o.txt", "outside file");
  put_file(gate / "data" / "a.txt", "installed");
  put_file(gate / "data" / "player.txt", "the player's");
  put_file(gate / "pack" / "p1.txt", "installed");
  put_file(gate / "data.grf", "installed");
  put_file(gate / "loose.txt", "installed");
  put_file(gate / "tr.txt", "installed");
  // On Linux a backslash is an ordinary character, so this is one file with an odd name. It is
  // listed in the cache and must stay even so.
  put_file(gate / "a\\b", "odd name");
  fs::create_directories(gate / "empty_before");
  // Two links to the same folder cover two ways out: `link` is a step inside a listed path,
  // `outlink` is itself the listed path.
  fs::create_directory_symlink(outside, gate / "link");
  fs::create_directory_symlink(outside, gate / "outlink");
  // Of these paths data/a.txt alone may be acted on. The others lead through a link, climb with
  // `..`, name a link to a folder, hold a backslash or are absolute. loose.txt still goes, but by
  // its plain name in the manifest.
  put_file(gate / ".quillarc" / "cache.json",
           cache_of({"data/a.txt", "link/x.txt", "../outside/o.txt", "data/../loose.txt", "outlink", "a\\b",
                     "/etc/hostname"})
               .dump());
  // Three sources in one manifest: the files of a pack, an artifact that is itself the installed
  // file (data.grf) and the loose files. link/x.txt is named here too, so the guard against links
  // has to hold for manifests as well as for the cache.
  put_file(gate / ".quillarc" / "manifest.json",
           manifest_copy({pack("base.zip", {"pack/p1.txt", "link/x.txt"}),
                          {{"name", "data.grf"}, {"role", "grf"}, {"version", "1"}, {"size", 1},
                           {"sha256", std::string(64, 'c')}}},
                         {{{"path", "loose.txt"}, {"size", 1}, {"sha256", std::string(64, 'd')}}})
               .dump());
  put_file(gate / ".quillarc" / "translation" / "manifest.json",
           manifest_copy(json::array(), {{{"path", "tr.txt"}, {"size", 1}, {"sha256", std::string(64, 'd')}}}).dump());

  DeleteCounts counts = delete_gate(gate);

  // Five installed files and "pack"; the state folder's three files and its
  // two folders count too.
  EXPECT_EQ(counts, (DeleteCounts{3, 8})) << counts.cleared_dirs << " " << counts.deleted_files;
  EXPECT_EQ(get_file(outside / "x.txt"), "outside file");
  EXPECT_EQ(get_file(outside / "o.txt"), "outside file");
  EXPECT_EQ(get_file(gate / "data" / "player.txt"), "the player's");
  EXPECT_EQ(get_file(gate / "a\\b"), "odd name");
  EXPECT_TRUE(fs::is_symlink(gate / "link"));
  EXPECT_TRUE(fs::is_symlink(gate / "outlink"));
  EXPECT_TRUE(fs::is_directory(gate / "empty_before")) << "a folder this deletion did not empty stays";
  EXPECT_FALSE(fs::exists(gate / "pack"));
  EXPECT_FALSE(fs::exists(gate / ".quillarc"));
  for (const char* gone : {"data/a.txt", "data.grf", "loose.txt", "tr.txt"}) EXPECT_FALSE(fs::exists(gate / gone)) << gone;
}

TEST(GateDeletionTest, AGateOfInstalledFilesOnlyGoesEntirely) {
  GateDir root;
  fs::path gate = root / "gate";
  put_file(gate / "sub" / "deep" / "f.txt", "x");
  put_file(gate / "g.txt", "x");
  // missing.txt is listed but not there, and it adds nothing to the count. Once f.txt is gone
  // `deep` is empty, then `sub`, and with g.txt and the state folder gone the gate itself; the
  // climb stops there and the folder above stays.
  put_file(gate / ".quillarc" / "cache.json", cache_of({"sub/deep/f.txt", "g.txt", "missing.txt"}).dump());
  EXPECT_EQ(delete_gate(gate), (DeleteCounts{4, 3})) << "sub, deep, the gate and .quillarc; two files and cache.json";
  EXPECT_FALSE(fs::exists(gate));
  EXPECT_TRUE(fs::exists(root.path()));
}

TEST(GateDeletionTest, NoRealStateFolderDeletesNothing) {
  GateDir root;
  fs::path gate = root / "gate";
  // Without a state folder nothing says which files were installed, so g.txt has to be taken as
  // not the program's.
  put_file(gate / "g.txt", "x");
  EXPECT_EQ(delete_gate(gate), (DeleteCounts{0, 0}));

  // A state folder that is a link to another gate's is not followed.
  fs::path other = root / "other";
  put_file(other / "g.txt", "x");
  put_file(other / ".quillarc" / "cache.json", cache_of({"g.txt"}).dump());
  // Both gates have a g.txt and the other one's cache names it, so following the link would delete
  // this gate's file on the strength of another gate's list.
  fs::create_directory_symlink(other / ".quillarc", gate / ".quillarc");
  EXPECT_EQ(delete_gate(gate), (DeleteCounts{0, 0}));
  EXPECT_EQ(get_file(gate / "g.txt"), "x");
  EXPECT_TRUE(fs::exists(other / ".quillarc" / "cache.json"));
}

TEST(GateDeletionTest, RemoveFileCountedTakesOnlyRegularFilesOnSafePaths) {
  GateDir root;
  put_file(root / "f.txt", "x");
  put_file(root / "target.txt", "x");
  fs::create_directories(root / "dir");
  fs::create_symlink(root / "target.txt", root / "file_link");
  std::uint64_t counter = 0;
  std::set<std::string> emptied;
  // One removal comes out of this list, that of f.txt; a folder, a path with dot steps and a
  // missing file leave the counter alone.
  for (const char* path : {"f.txt", "dir", "./f.txt", "", "missing", "dir/../f.txt"}) {
    remove_file_counted(root.path(), path, counter, &emptied);
  }
  EXPECT_EQ(counter, 1u);
  remove_file_counted(root.path(), "file_link", counter, &emptied);
  EXPECT_EQ(counter, 2u) << "a link to a file is removed as a link";
  EXPECT_FALSE(fs::is_symlink(root / "file_link"));
  EXPECT_EQ(get_file(root / "target.txt"), "x");
  EXPECT_TRUE(fs::is_directory(root / "dir"));
  // The set notes the folder something was taken from, not a folder found empty: the root still
  // holds target.txt and dir. Both removals were directly in it, so there is one entry. Whether
  // such a folder may go is decided elsewhere.
  EXPECT_EQ(emptied, (std::set<std::string>{""}));
}

}  // namespace
}  // namespace qx
