// A schema 2 update killed right before each of its renames in turn (the
// engine's kill points of test builds), one run per point, then run again:
// the gate must end as the release, with no staging or temporary file left,
// and the next patch release must apply as on a gate never interrupted.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/test_points.hpp"
#include "base/sha256.hpp"
#include "flow/sync_flow.hpp"
#include "records/gate_state.hpp"
#include "support/flow_observer.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"
#include "support/signing.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::GateDir;
using test::get_file;
using test::NginxServer;
using test::pattern_bytes;
using test::put_file;
using test::shell_quote;

constexpr std::uint64_t kSeg = 16 * 1024;
using Tree = std::map<std::string, std::string>;

// A GRF archive whose update keeps the old bytes behind a new header and
// grows a tail.
std::string grf_v1() { return pattern_bytes(kSeg * 5 / 2, 801); }
std::string grf_v2() {
  std::string bytes = grf_v1();
  for (int i = 0; i < 46; ++i) bytes[i] = static_cast<char>('G' + i % 5);
  return bytes + pattern_bytes(kSeg * 3 / 2, 802);
}

const Tree kPack = {
    {"data/a.bmp", pattern_bytes(20000, 811)},
    {"data/text.txt", "text of release 1\n"},
    {"data/gone.txt", "removed by release 2\n"},
};
const Tree kPatch2 = {
    {"data/text.txt", "text of release 2\n"},
    {"data/sprite/new.spr", pattern_bytes(9000, 812)},
};
const Tree kPatch3 = {{"data/text.txt", "text of release 3\n"}};
const Tree kExtra = {{"extra/one.bin", pattern_bytes(7000, 813)}, {"extra/two.txt", "two\n"}};
const Tree kLoose1 = {{"readme.txt", "readme 1\n"}, {"keep.txt", "kept as it is\n"}, {"old.txt", "old\n"}};
// A loose file already present is never fetched again, so the update's loose
// work is a new file and a removed one.
const Tree kLoose2 = {
    {"readme.txt", "readme 1\n"}, {"keep.txt", "kept as it is\n"}, {"bin/new.exe", pattern_bytes(6000, 814)}};

json loose_list(const Tree& files, std::string_view dir) {
  json out = json::array();
  for (const auto& [path, data] : files) out.push_back({{"path", path}, {"file", fmt::format("{}/{}", dir, path)}});
  return out;
}

json release(std::string product, std::string version, json artifacts, const Tree& loose, std::string_view dir,
             json removed) {
  return {{"product", product}, {"schema", 2}, {"version", version}, {"segment_size", kSeg},
          {"artifacts", artifacts}, {"loose", loose_list(loose, dir)}, {"removed", removed}};
}

// The files of a release outside the state folder, path -> SHA-256.
Tree release_files(int version) {
  Tree files = kPack;
  if (version >= 2) {
    for (const auto& [p, d] : kPatch2) files[p] = d;
    for (const auto& [p, d] : kExtra) files[p] = d;
    files.erase("data/gone.txt");
  }
  if (version >= 3) {
    for (const auto& [p, d] : kPatch3) files[p] = d;
  }
  for (const auto& [p, d] : version == 1 ? kLoose1 : kLoose2) files[p] = d;
  files["data.grf"] = version == 1 ? grf_v1() : grf_v2();
  for (auto& [path, data] : files) data = sha256_hex(data);
  return files;
}

// Every file under `root` (with or without the state folder), relative, with
// its SHA-256.
Tree all_files(const fs::path& root, bool with_state) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!with_state && it->path().filename() == ".quillarc") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), root).generic_string()] = sha256_hex(get_file(it->path()));
  }
  return out;
}

// Names this program writes only for the length of a step, and backups of
// files the player changed (none here).
std::set<std::string> leftovers(const fs::path& gate) {
  std::set<std::string> out;
  for (const auto& [path, bytes] : all_files(gate, true)) {
    for (std::string_view end : {".qxpart", ".ledger", ".qxtmp", ".tmp", ".bak"}) {
      if (path.ends_with(end)) out.insert(path);
    }
  }
  return out;
}

class RenameKillTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new GateDir();
    const fs::path src = root_->path() / "src";
    for (const auto& [dir, tree] : std::map<std::string, const Tree*>{
             {"pack", &kPack}, {"patch2", &kPatch2}, {"patch3", &kPatch3}, {"extra", &kExtra}}) {
      for (const auto& [path, data] : *tree) put_file(src / dir / path, data);
    }
    for (const auto& [path, data] : kLoose1) put_file(src / "loose1" / path, data);
    for (const auto& [path, data] : kLoose2) put_file(src / "loose2" / path, data);
    put_file(src / "grf/v1.grf", grf_v1());
    put_file(src / "grf/v2.grf", grf_v2());

    json pack = {{"name", "data.zip"}, {"role", "pack"}, {"version", "1"}, {"src", "pack"}, {"method", 93}};
    json grf1 = {{"name", "data.grf"}, {"role", "grf"}, {"version", "1"}, {"file", "grf/v1.grf"}, {"segments", true}};
    json grf2 = {{"name", "data.grf"}, {"role", "grf"}, {"version", "1"}, {"file", "grf/v2.grf"}, {"segments", true},
                 {"grf_updates", json::array({{{"to", "2"}, {"header_bytes", 46}}})}};
    json extra = {{"name", "extra.zip"}, {"role", "pack"}, {"version", "1"}, {"src", "extra"}, {"method", 0}};
    json patch2 = {{"to", "2"}, {"file", "data-2.zip"}, {"src", "patch2"}, {"method", 0},
                   {"removed", json::array({"data/gone.txt"})}};
    json patch3 = {{"to", "3"}, {"file", "data-3.zip"}, {"src", "patch3"}, {"method", 93}};
    json pack2 = pack;
    pack2["patches"] = json::array({patch2});
    json pack3 = pack;
    pack3["patches"] = json::array({patch2, patch3});
    json recipe = {{"products", json::array({
                       release("r1", "1", json::array({pack, grf1}), kLoose1, "loose1", json::array()),
                       release("r2", "2", json::array({pack2, grf2, extra}), kLoose2, "loose2", json::array({"old.txt"})),
                       release("r3", "3", json::array({pack3, grf2, extra}), kLoose2, "loose2", json::array({"old.txt"})),
                   })}};
    put_file(src / "recipe.json", recipe.dump(2));
    test::run_publisher({"recipe", (src / "recipe.json").string(), "--out", mirror().string()});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path mirror() { return root_->path() / "mirror"; }

  static GateDir* root_;
};
GateDir* RenameKillTest::root_ = nullptr;

// qx-sync-e2e as a child process; with `kill_at` > 0 it stops right before
// that rename. One worker keeps the order of the renames the same run after
// run. Returns the exit status; the child's standard error goes to
// `err`.
int sync_child(const fs::path& gate, const NginxServer& nginx, std::string_view product, unsigned kill_at,
               const fs::path& err) {
  std::string command = fmt::format("QX_KILL_BEFORE_RENAME={} {} sync --gate {} --product {} --workers 1", kill_at,
                                    shell_quote(fs::path(QX_BINARY_DIR) / "tests/e2e/qx-sync-e2e"),
                                    shell_quote(gate), product);
  for (const std::string& base : nginx.bases()) command += " --mirror " + shell_quote(base);
  return test::run_status(command + " >/dev/null 2>" + shell_quote(err));
}

Result<SyncOutcome> sync_here(const fs::path& gate, const NginxServer& nginx, std::string_view product) {
  const SyncRequest request{.product = std::string(product),
                            .folder = gate,
                            .mirrors = make_mirrors(nginx.bases()),
                            .keys = test::test_key_ring(),
                            .take_updates = false,
                            .timings = {},
                            .ca_file = {},
                            .schema1_refusal = {},
                            .stop = {}};
  test::RecordingObserver seen;
  return run_sync_flow(request, seen);
}

TEST_F(RenameKillTest, UpdateKilledBeforeEachRenameEndsAsTheReleaseAndTakesTheNext) {
  GateDir work, v1;
  NginxServer nginx({mirror()}, work / "nginx");
  ASSERT_EQ(sync_child(v1.path(), nginx, "r1", 0, work / "v1.err"), 0) << get_file(work / "v1.err");
  ASSERT_EQ(all_files(v1.path(), false), release_files(1));

  std::set<std::string> points;  // what each kill point was about to replace
  unsigned n = 1;
  for (;; ++n) {
    ASSERT_LT(n, 200u) << "no end to the renames";
    SCOPED_TRACE(fmt::format("killed before rename {}", n));
    const fs::path gate = work / fmt::format("gate-{}", n);
    fs::copy(v1.path(), gate, fs::copy_options::recursive);
    const fs::path err = work / fmt::format("kill-{}.err", n);
    const int status = sync_child(gate, nginx, "r2", n, err);
    if (status == 0) {  // fewer than n renames: every point is done
      EXPECT_EQ(all_files(gate, false), release_files(2));
      break;
    }
    ASSERT_EQ(status, kKilledBeforeRenameStatus) << get_file(err);
    const std::string said = get_file(err);
    const auto to = said.rfind(" to ");
    ASSERT_NE(to, std::string::npos) << said;
    points.insert(fs::relative(said.substr(to + 4, said.size() - to - 5), gate).generic_string());

    const fs::path again = work / fmt::format("again-{}.err", n);
    ASSERT_EQ(sync_child(gate, nginx, "r2", 0, again), 0) << get_file(again);
    EXPECT_EQ(all_files(gate, false), release_files(2));
    // "r2" is a product of its own: its copy lies in its own folder.
    EXPECT_EQ(get_file(state_root(gate) / "r2" / "manifest.json"), get_file(mirror() / "r2/manifest.json"));
    EXPECT_EQ(leftovers(gate), std::set<std::string>{});

    auto next = sync_here(gate, nginx, "r3");
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(next->kept_paths, std::vector<std::string>{});
    EXPECT_EQ(all_files(gate, false), release_files(3));
    EXPECT_EQ(leftovers(gate), std::set<std::string>{});
    fs::remove_all(gate);
  }
  // The points reached every kind of replacement the update makes: the
  // patch and pack archives, the files they hold, a new loose file, the
  // records and the manifest copy. The GRF file is updated in place, with
  // its record among the installed.json points.
  EXPECT_EQ(points, (std::set<std::string>{"data-2.zip", "extra.zip", "data/text.txt", "data/sprite/new.spr",
                                           "extra/one.bin", "extra/two.txt", "bin/new.exe",
                                           ".quillarc/installed.json", ".quillarc/r2/manifest.json",
                                           ".quillarc/state.json"}));
}

// A kill right after a download's rename, before its ledger is removed,
// leaves the ledger without its staging file. The next run clears it away,
// with what any kill before a rename leaves ("*.qxtmp"), and ends as the
// release.
TEST_F(RenameKillTest, LedgerLeftByAKillAfterADownloadsRenameIsGoneAfterTheNextRun) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  // The first rename that puts a downloaded file in place: the process ends
  // right before it, with the staging file complete beside its ledger.
  fs::path staging;
  for (unsigned n = 1; staging.empty(); ++n) {
    ASSERT_LT(n, 100u) << "no download reached its rename";
    fs::remove_all(gate.path());
    fs::create_directories(gate.path());
    const fs::path err = work / fmt::format("kill-{}.err", n);
    ASSERT_EQ(sync_child(gate.path(), nginx, "r1", n, err), kKilledBeforeRenameStatus) << get_file(err);
    const std::string said = get_file(err);
    const auto to = said.rfind(" to ");
    const auto from = said.find("rename ");
    ASSERT_TRUE(to != std::string::npos && from != std::string::npos) << said;
    const fs::path source = said.substr(from + 7, to - from - 7);
    fs::path source_ledger = source;
    source_ledger += ".ledger";
    if (source.extension() == ".qxpart" && fs::exists(source_ledger)) staging = source;
  }
  fs::path target = staging;
  target.replace_extension();
  fs::path ledger = staging;
  ledger += ".ledger";
  // The rename itself, which the kill came right after.
  fs::rename(staging, target);
  put_file(gate / "data" / "stray.bin.qxtmp", "an entry being written\n");

  const fs::path err = work / "again.err";
  ASSERT_EQ(sync_child(gate.path(), nginx, "r1", 0, err), 0) << get_file(err);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ledger))) << ledger;
  EXPECT_EQ(leftovers(gate.path()), std::set<std::string>{});
  EXPECT_EQ(all_files(gate.path(), false), release_files(1));
}

}  // namespace
}  // namespace qx
