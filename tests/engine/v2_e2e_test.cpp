// The artifact pipeline end to end through the engine's sync flow (the
// sequence the sync job runs) against nginx mirrors on loopback, with
// release trees written by the publisher tool: fresh install, resuming a
// patch chain, in-place GRF updates, customised translation files, taking
// kept updates, and translation releases out of scope.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "flow/sync_flow.hpp"
#include "records/gate_state.hpp"
#include "records/manifest_records.hpp"
#include "trust/signature.hpp"
#include "support/flow_observer.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"
#include "support/signing.hpp"
#include "base/util.hpp"
#include "artifacts/v2_run.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::GateDir;
using test::get_file;
using test::NginxServer;
using test::pattern_bytes;
using test::put_file;
using test::run_status;
using test::shell_quote;

// One GRF segment is 65536 bytes. The same value goes into every recipe product as its
// segment_size, so the segment numbers and byte counts the tests expect follow from it.
constexpr std::uint64_t kSeg = 64 * 1024;

// The GRF archive before and after its update: the new one keeps the old
// bytes behind its header and grows a tail.
std::string grf_old() { return pattern_bytes(kSeg * 11 / 2, 501); }
// The old archive is 5.5 segments long (360448 bytes) and the tail adds 314572, so the new one has
// 675020 bytes: segments 0 to 9 are full and segment 10 holds 19660 bytes. The old end falls
// inside segment 5, which makes that segment partly held and in need of fetching.
std::string grf_new() {
  std::string bytes = grf_old();
  // The first 46 bytes become a repeating run of H to N. The count must match the header_bytes
  // value in the client recipe, because the body from byte 46 on stays equal to the old archive.
  for (int i = 0; i < 46; ++i) bytes[i] = static_cast<char>('H' + i % 7);
  return bytes + pattern_bytes(kSeg * 48 / 10, 502);
}

// Files already there under other names stay, so writing several trees in turn layers them as
// patches would. Files a patch removes have to be deleted by the caller afterwards.
void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [path, data] : files) put_file(root / path, data);
}

// Source folders of one pack with two data patches.
const std::map<std::string, std::string> kBase = {
    {"data/texture/a.bmp", pattern_bytes(150 * 1024, 1)},
    {"data/text.txt", "version 1 text\n"},
    {"data/gone.txt", "removed by the second release\n"},
    {"data/sprite/b.spr", pattern_bytes(70 * 1024, 2)},
};
// Adds data/new2.txt, which the third release leaves alone. Its latest carrier is therefore
// data-2.zip, while data/text.txt is carried last by data-3.zip; the test that takes from two
// archives depends on this split.
const std::map<std::string, std::string> kPatch2 = {
    {"data/text.txt", "version 2 text\n"},
    {"data/new2.txt", pattern_bytes(3000, 3)},
};
// Changes data/text.txt a second time, so a file edited at release 2 meets a real update here, and
// data/sprite/b.spr, which release 2 left as it was in the base.
const std::map<std::string, std::string> kPatch3 = {
    {"data/text.txt", "version 3 text\n"},
    {"data/sprite/b.spr", pattern_bytes(90 * 1024, 4)},
};

// The patches form a chain from 1 to 2 to 3, and the first one also removes data/gone.txt. The
// fixture changes copies of this object by patch index, so index 0 must stay the step to 2 and
// index 1 the step to 3.
json pack_artifact(std::string_view name = "data.zip") {
  return {{"name", name}, {"role", "pack"}, {"version", "1"}, {"src", "pack"}, {"method", 93},
          {"patches", json::array({{{"to", "2"}, {"file", "data-2.zip"}, {"src", "patch2"}, {"method", 0},
                                    {"removed", json::array({"data/gone.txt"})}},
                                   {{"to", "3"}, {"file", "data-3.zip"}, {"src", "patch3"}, {"method", 93}}})}};
}

// The archive is published in its final form, and the single update describes how a gate at
// version 1 gets there. The caller supplies that update, with either header_bytes or a literal
// header_hex.
json grf_artifact(json update) {
  return {{"name", "data.grf"}, {"role", "grf"}, {"version", "1"}, {"file", "grf/new.grf"},
          {"segments", true}, {"grf_updates", json::array({update})}};
}

// The channel and key are the same for every product built here, so products differ in name,
// artifacts and removed paths. The version is 3 unless the caller overwrites it, as the fixture
// does for tr-v2.
json translation_product(std::string product, json artifacts, json removed = json::array()) {
  return {{"product", product}, {"schema", 3}, {"version", "3"}, {"channel", "translation"},
          {"key", "translation"}, {"segment_size", kSeg}, {"artifacts", artifacts}, {"removed", removed}};
}

struct Served {
  ManifestV2 manifest;
  std::string bytes;
};

// A manifest as a mirror serves it, with its signature checked.
Served served(const fs::path& mirror, std::string_view product) {
  const auto bytes = read_file(mirror / product / "manifest.json");
  const auto sig = read_file(mirror / product / "manifest.json.sig");
  EXPECT_TRUE(bytes && sig);
  const KeyRing keys = test::test_key_ring();
  auto any = parse_signed_manifest(*bytes, *sig, keys.main_key);
  if (!any) any = parse_signed_manifest(*bytes, *sig, keys.translation_key);
  EXPECT_TRUE(any) << any.error().display();
  return {std::get<ManifestV2>(*any), *bytes};
}

// The plan comes from the observer and not from the outcome, so a test can look at what was
// planned even when the run then failed. It is empty if the run ended before a plan was reported.
struct V2Result {
  Result<SyncOutcome> outcome;
  std::optional<ArtifactPlan> plan;
};

// One run of the engine's sync flow. The "tr-" products carry the channel
// "translation" under keys of their own, so their key ring trusts the
// translation key as the main one.
V2Result sync_v2(const fs::path& gate, const NginxServer& nginx, std::string_view product, bool take_updates) {
  KeyRing keys = test::test_key_ring();
  // The prefix is "tr-" with the hyphen, so the product called "translation" does not match and
  // keeps the test key ring unchanged.
  if (product.starts_with("tr-")) keys.main_key = keys.translation_key;
  const SyncRequest request{.product = std::string(product),
                            .folder = gate,
                            .mirrors = make_mirrors(nginx.bases()),
                            .keys = std::move(keys),
                            .take_updates = take_updates,
                            .timings = {},
                            .ca_file = {},
                            .schema1_refusal = {},
                            .stop = {}};
  // The observer records the plan while the flow runs, so its plan is moved out only after
  // run_sync_flow has returned.
  test::RecordingObserver seen;
  auto outcome = run_sync_flow(request, seen);
  return {std::move(outcome), std::move(seen.artifact_plan)};
}

// The payload requests of the log: path -> first byte of each range ("" for
// a plain GET).
std::multimap<std::string, std::string> payload_requests(const std::string& log, std::string_view product) {
  // A multimap keeps repeated requests for one path apart, as when one archive is fetched in
  // several ranges. A log entry with "bytes=327680-393215" gives the value "327680"; with "-" or
  // an empty range field the second group stays unmatched and gives an empty string.
  std::multimap<std::string, std::string> out;
  // The pattern passes through fmt, so its {} is the product's place and a regex quantifier in
  // braces would have to be doubled. The regex needs a name of its own because the iterators keep
  // a pointer to it.
  const std::regex line(fmt::format("\"GET /{}/payload/(\\S+) HTTP/1\\.1\" \\d+ \\d+ \"(?:bytes=(\\d+)-\\d+|-)?\"",
                                    product));
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    out.emplace((*it)[1].str(), (*it)[2].str());
  }
  return out;
}

// Ranges and repeats collapse here, which suits tests that ask which archives were touched and not
// how often or how much of them.
std::set<std::string> requested_paths(const std::string& log, std::string_view product) {
  std::set<std::string> out;
  for (const auto& [path, range] : payload_requests(log, product)) out.insert(path);
  return out;
}

// Every regular file under the gate outside its state folder, gate-relative.
std::set<std::string> gate_files(const fs::path& gate) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(gate); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".quillarc") {
      // Skipping the entry alone would still let the iterator walk into the folder, and the
      // records inside it would be listed as release files.
      it.disable_recursion_pending();
      continue;
    }
    // Generic form gives forward slashes, the same spelling the manifest and the expected maps
    // use, so the sets can be compared directly.
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), gate).generic_string());
  }
  return out;
}

// Checks the files on disk with an outside tool, independent of the engine's own hashing. It
// passes when every listed file exists with the right digest, and says nothing about extra files;
// tests that need an exact match also compare gate_files.
bool sha256sum_confirms(const fs::path& gate, const std::map<std::string, std::string>& sums) {
  // The list lies beside the gate, not in it, so it cannot turn up in a later listing or
  // comparison of the gate.
  const fs::path list = gate.parent_path() / (gate.filename().string() + ".sums");
  std::string lines;
  // Digest, two spaces and path is the line format that sha256sum -c reads. The paths are
  // relative, which is why the command first changes into the gate.
  for (const auto& [path, digest] : sums) lines += digest + "  " + path + "\n";
  put_file(list, lines);
  const int rc = run_status(fmt::format("cd {} && sha256sum -c --quiet {} >/dev/null 2>&1", shell_quote(gate),
                                        shell_quote(list)));
  fs::remove(list);
  return rc == 0;
}

// The suite shares one published mirror, built once, while each test makes its own gate and
// server. A test that edits the mirror leaves the edit for the tests after it, so it must either
// use products no other test reads or work on a copy, as the damaged tail test does.
class V2E2ETest : public ::testing::Test {
 protected:
  // Lays out the source trees, derives all products from a few JSON templates by copying and
  // changing them, and publishes them in a single run. The copies are taken at the point of
  // assignment, so a later change to a template does not reach products already derived from it.
  static void SetUpTestSuite() {
    root_ = new GateDir();
    const fs::path src = root_->path() / "src";
    write_tree(src / "pack", kBase);
    write_tree(src / "patch2", kPatch2);
    write_tree(src / "patch3", kPatch3);
    put_file(src / "grf/new.grf", grf_new());
    put_file(src / "loose/readme.txt", "read me\n");
    put_file(src / "loose/tool.exe", pattern_bytes(5000, 9));
    // One entry in scope and one out of scope, so the archive looks plausible once its published
    // file list has been cut down to data/x.txt.
    write_tree(src / "rogue", {{"data/x.txt", "x"}, {"Ragexe.exe", "MZ"}});
    // Built on the real third patch, so the files in scope have the same content as in the sound
    // translation. A gate at version 3 therefore has nothing to update against tr-rogue-last, and
    // a run on it goes straight to taking kept files.
    std::map<std::string, std::string> rogue3 = kPatch3;
    rogue3["Ragexe.exe"] = "MZ";
    write_tree(src / "rogue3", rogue3);
    put_file(src / "ragexe6/Ragexe.exe", pattern_bytes(100 * 1024, 61));
    put_file(src / "ragexe7/Ragexe.exe", pattern_bytes(120 * 1024, 71));

    // The main product: a pack with its patch chain, a segmented GRF with an in-place update, two
    // loose files and two removed paths. No test creates never-there.txt, so each run of this
    // release also covers removing something that is absent.
    json client = {{"product", "client"}, {"schema", 2}, {"version", "3"}, {"segment_size", kSeg},
                   {"artifacts", json::array({pack_artifact(), grf_artifact({{"to", "2"}, {"header_bytes", 46}})})},
                   {"loose", json::array({{{"path", "readme.txt"}, {"file", "loose/readme.txt"}},
                                          {{"path", "bin/tool.exe"}, {"file", "loose/tool.exe"}}})},
                   {"removed", json::array({"old/legacy.dll", "never-there.txt"})}};
    // Three hex digits cannot form whole bytes. The published update is otherwise the same as the
    // client's, so the header is the one thing that can stop the run.
    json grf_odd = {{"product", "grf-odd"}, {"schema", 4}, {"version", "2"}, {"segment_size", kSeg},
                    {"artifacts", json::array({grf_artifact({{"to", "2"}, {"header_hex", "abc"}})})}};
    json rogue_pack = pack_artifact();
    rogue_pack["src"] = "rogue";
    rogue_pack["patches"] = json::array();
    // Release 2 of the same gate under another product name. The artifact names are unchanged, so
    // records left by client-v2 count for a later client run, while the requests of the two stay
    // apart in the access log by their folder.
    json client_v2 = client;
    client_v2["product"] = "client-v2";
    client_v2["version"] = "2";
    // Dropping index 1 leaves the step to 2 as the last patch, so data.zip ends at version 2.
    client_v2["artifacts"][0]["patches"].erase(1);
    json release2 = pack_artifact();
    release2["patches"].erase(1);
    json tr_v2 = translation_product("tr-v2", json::array({release2}));
    tr_v2["version"] = "2";
    // A single patch in the chain, taken from the rogue tree, on top of the sound base archive.
    json rogue_patch = pack_artifact();
    rogue_patch["patches"] = json::array({{{"to", "2"}, {"file", "data-2.zip"}, {"src", "rogue"}, {"method", 0}}});
    json rogue_last_patch = pack_artifact();
    rogue_last_patch["patches"][1]["src"] = "rogue3";
    // The first patch now lists Ragexe.exe as removed in place of data/gone.txt. Here the manifest
    // itself names the path out of scope, so no archive has to be opened to find it.
    json removes_root = pack_artifact();
    removes_root["patches"][0]["removed"] = json::array({"Ragexe.exe"});
    // The version also picks the source folder: "6" reads ragexe6 and "7" reads ragexe7, so a new
    // version needs a folder of that name written above.
    const auto ragexe = [](std::string product, std::string version) {
      return json{{"product", product}, {"schema", 2}, {"version", version}, {"segment_size", kSeg},
                  {"artifacts", json::array({{{"name", "ragexe.zip"}, {"role", "pack"}, {"version", version},
                                              {"src", "ragexe" + version}, {"method", 0}, {"segments", true}}})}};
    };
    // A publisher's slip: paths of the release also listed as removed, by the
    // release and by the patch that changes one of them.
    json client_slip = client;
    // The slip covers each kind of listed path: data/text.txt in a patch, then a loose file, a
    // pack file and the GRF itself in the release's list. Only old/legacy.dll is a true removal.
    client_slip["product"] = "client-slip";
    client_slip["artifacts"][0]["patches"][1]["removed"] = json::array({"data/text.txt"});
    client_slip["removed"] = json::array({"old/legacy.dll", "readme.txt", "data/texture/a.bmp", "data.grf"});
    // Release 4 of the same gate: one more patch.
    write_tree(src / "patch4", {{"data/text.txt", "version 4 text\n"}});
    // Copied from the untouched client, so it shares the whole chain up to 3 and a gate at client
    // release 3 needs data-4.zip alone.
    json client_next = client;
    client_next["product"] = "client-next";
    client_next["version"] = "4";
    client_next["artifacts"][0]["patches"].push_back(
        {{"to", "4"}, {"file", "data-4.zip"}, {"src", "patch4"}, {"method", 0}});
    json recipe = {{"products", json::array({client, client_v2, client_slip, client_next, grf_odd, ragexe("ragexe-old", "6"),
                                             ragexe("ragexe", "7"), tr_v2,
                                             translation_product("translation", json::array({pack_artifact()})),
                                             translation_product("tr-rogue-entry", json::array({rogue_pack})),
                                             translation_product("tr-rogue-patch", json::array({rogue_patch})),
                                             translation_product("tr-rogue-last", json::array({rogue_last_patch})),
                                             translation_product("tr-removes-root", json::array({removes_root})),
                                             translation_product("tr-client-name",
                                                                 json::array({pack_artifact("Ragexe.exe")}))})}};
    // The recipe is stored in the source folder, beside the trees and files that its src and file
    // values name.
    put_file(src / "recipe.json", recipe.dump(2));
    test::run_publisher({"recipe", (src / "recipe.json").string(), "--out", mirror().string()});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // Each product has a folder here with manifest.json, its .sig file and a payload folder. The
  // path is valid only between suite setup and teardown, since it reads root_.
  static fs::path mirror() { return root_->path() / "mirror"; }

  // Static because the suite's setup and teardown are static and googletest makes a new fixture
  // object for each test. It is owned here and freed in TearDownTestSuite.
  static GateDir* root_;
};
GateDir* V2E2ETest::root_ = nullptr;

// The final files of the client release, from the fixture's source files.
std::map<std::string, std::string> expected_client_sums() {
  std::map<std::string, std::string> files;
  for (const auto* tree : {&kBase, &kPatch2, &kPatch3}) {
    for (const auto& [path, data] : *tree) files[path] = sha256_hex(data);
  }
  // The merge only adds and overwrites, so the file removed by the second release has to be taken
  // out by hand.
  files.erase("data/gone.txt");
  files["data.grf"] = sha256_hex(grf_new());
  files["readme.txt"] = sha256_hex("read me\n");
  files["bin/tool.exe"] = sha256_hex(pattern_bytes(5000, 9));
  return files;
}

TEST_F(V2E2ETest, FreshInstallLeavesExactlyTheReleaseFiles) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  // A path from the release's removed list, so the exact listing below also proves that it was
  // deleted.
  put_file(gate / "old/legacy.dll", "from an older release");

  V2Result r = sync_v2(gate.path(), nginx, "client", false);
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  EXPECT_TRUE(r.outcome->kept_paths.empty());

  const auto sums = expected_client_sums();
  // The digests prove that each expected file is right, and the path listing after it proves that
  // nothing else is left, such as data/gone.txt, a temporary or a downloaded archive.
  EXPECT_TRUE(sha256sum_confirms(gate.path(), sums));
  std::set<std::string> expected_paths;
  for (const auto& [path, digest] : sums) expected_paths.insert(path);
  EXPECT_EQ(gate_files(gate.path()), expected_paths);

  const Served s = served(mirror(), "client");
  const ArtifactFileMap map = artifact_file_map(s.manifest.artifacts[0]);
  // The published map is compared with digests worked out from the fixture's sources. A path in
  // the map that the release should not have makes at() throw, which fails the test.
  for (const auto& [path, digest] : map) EXPECT_EQ(sums.at(path), digest) << path;
  // With the patches merged the pack's map has four paths, and 4 + 3 gives the seven expected
  // files.
  EXPECT_EQ(map.size() + 3, sums.size());  // + the GRF file and two loose files

  const Installed installed = load_installed_root(gate.path());
  EXPECT_TRUE(is_installed(installed, "data.zip", "3"));
  EXPECT_TRUE(is_installed(installed, "data.grf", "2"));
  // The stored manifest must equal the mirror's byte for byte, not just in meaning.
  EXPECT_EQ(run_status(fmt::format("cmp -s '{}' '{}'", (state_root(gate.path()) / "manifest.json").string(),
                                  (mirror() / "client/manifest.json").string())),
            0);

  // A second run has nothing to do.
  V2Result again = sync_v2(gate.path(), nginx, "client", false);
  // A plan is reported even when there is nothing to do, and it has to exist before it is read.
  ASSERT_TRUE(again.plan);
  EXPECT_FALSE(again.plan->has_work());
  ASSERT_TRUE(again.outcome) << again.outcome.error().display();
  EXPECT_EQ(again.outcome->ending, SyncEnding::UpToDate);
  // The two are data.zip and data.grf; loose files are not artifacts and are not counted.
  EXPECT_EQ(again.plan->current.size(), 2u);
}

TEST_F(V2E2ETest, PathsBothListedAndRemovedStay) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  put_file(gate / "old/legacy.dll", "from an older release");
  // This file already has the release's content, so there is something real to lose if the removed
  // list were to win over the file list.
  put_file(gate / "readme.txt", "read me\n");

  V2Result r = sync_v2(gate.path(), nginx, "client-slip", false);
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  ASSERT_TRUE(r.plan);
  // The plan is checked as well as the result. A file deleted and then fetched again would leave
  // the same gate, and only the plan would show it.
  EXPECT_EQ(r.plan->fetch.delete_paths, std::vector<std::string>{"old/legacy.dll"});
  const auto sums = expected_client_sums();
  EXPECT_TRUE(sha256sum_confirms(gate.path(), sums));
  std::set<std::string> expected_paths;
  for (const auto& [path, digest] : sums) expected_paths.insert(path);
  EXPECT_EQ(gate_files(gate.path()), expected_paths);
}

// A crash after the last installed record and before the manifest copy's
// rename: installed.json at the release, the copy still at the one before,
// temporaries of both records beside them. The rerun mends the copy and
// clears the temporaries, so the next release judges the gate's files
// against the right map and replaces them cleanly.
TEST_F(V2E2ETest, CopyLeftBehindByACrashIsMendedByTheRerun) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  V2Result three = sync_v2(gate.path(), nginx, "client", false);
  ASSERT_TRUE(three.outcome) << three.outcome.error().display();
  const fs::path copy = state_root(gate.path()) / "manifest.json";
  // Puts the release 2 manifest in place of the copy while installed.json still says 3, the state
  // a crash between the two writes leaves.
  put_file(copy, get_file(mirror() / "client-v2/manifest.json"));
  // Forty bytes of the manifest stand for a write that broke off, so this file is not valid JSON.
  put_file(state_root(gate.path()) / "manifest.json.tmp", get_file(mirror() / "client/manifest.json").substr(0, 40));
  put_file(state_root(gate.path()) / "installed.json.tmp", "{\"artifacts\"");

  V2Result again = sync_v2(gate.path(), nginx, "client", false);
  ASSERT_TRUE(again.outcome) << again.outcome.error().display();
  // The run still counts as up to date: mending the copy is not artifact work, and no file of the
  // release changes.
  EXPECT_EQ(again.outcome->ending, SyncEnding::UpToDate);
  EXPECT_EQ(get_file(copy), get_file(mirror() / "client/manifest.json"));
  EXPECT_FALSE(fs::exists(state_root(gate.path()) / "manifest.json.tmp"));
  EXPECT_FALSE(fs::exists(state_root(gate.path()) / "installed.json.tmp"));

  V2Result next = sync_v2(gate.path(), nginx, "client-next", false);
  ASSERT_TRUE(next.outcome) << next.outcome.error().display();
  // This is where a stale copy would show. The gate holds the version 3 text, which does not match
  // release 2's digest for it, so judged by the old map it would look like the player's edit and
  // be kept or backed up.
  EXPECT_TRUE(next.outcome->kept_paths.empty());
  EXPECT_EQ(get_file(gate / "data/text.txt"), "version 4 text\n");
  EXPECT_FALSE(fs::exists(gate / "data/text.txt.bak"));
  EXPECT_TRUE(is_installed(load_installed_root(gate.path()), "data.zip", "4"));
}

TEST_F(V2E2ETest, PackAtTheMiddleVersionFetchesOnlyTheLastPatch) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  // The gate as release 2 left it.
  V2Result two = sync_v2(gate.path(), nginx, "client-v2", false);
  ASSERT_TRUE(two.outcome) << two.outcome.error().display();
  ASSERT_TRUE(is_installed(load_installed_root(gate.path()), "data.zip", "2"));

  V2Result r = sync_v2(gate.path(), nginx, "client", false);
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  // No log offset is needed, because the first run's requests lie under /client-v2/. The GRF is
  // absent from the set since client-v2 already brought it to version 2.
  EXPECT_EQ(requested_paths(nginx.access_log(), "client"), (std::set<std::string>{"data-3.zip"}));
  EXPECT_TRUE(sha256sum_confirms(gate.path(), expected_client_sums()));
  EXPECT_TRUE(is_installed(load_installed_root(gate.path()), "data.zip", "3"));
}

// The product's requests in the log other than for its manifest and the
// manifest's signature (probes included).
std::vector<std::string> requests_beyond_manifest(const std::string& log, std::string_view product) {
  std::vector<std::string> out;
  const std::regex request("\"(?:GET|HEAD) (\\S+) HTTP/1\\.1\"");
  // The slashes on both sides keep products with a common beginning apart: "/client/" does not
  // match a request for "/client-v2/manifest.json".
  const std::string folder = fmt::format("/{}/", product);
  const std::string manifest = folder + "manifest.json";
  for (auto it = std::sregex_iterator(log.begin(), log.end(), request); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1].str();
    if (!path.starts_with(folder)) continue;
    if (path != manifest && path != manifest + ".sig") out.push_back(path);
  }
  return out;
}

// A client folder that holds every file of the release, the release's
// archives beside them, and no state folder: an adopted gate, or one whose
// records were lost.
void intact_client_without_records(const fs::path& gate, const fs::path& mirror) {
  write_tree(gate, kBase);
  write_tree(gate, kPatch2);
  write_tree(gate, kPatch3);
  // Writing the trees in order brings back what the second patch removes, so it is deleted here to
  // match the real release.
  fs::remove(gate / "data/gone.txt");
  put_file(gate / "data.grf", grf_new());
  put_file(gate / "readme.txt", "read me\n");
  put_file(gate / "bin/tool.exe", pattern_bytes(5000, 9));
  for (const char* archive : {"data.zip", "data-2.zip", "data-3.zip"}) {
    // Archives are copied from the published payload, so their bytes are the ones the manifest
    // describes.
    fs::copy_file(mirror / "client/payload" / archive, gate / archive);
  }
}

TEST_F(V2E2ETest, IntactFolderWithoutRecordsFetchesOnlyTheManifest) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  intact_client_without_records(gate.path(), mirror());

  V2Result r = sync_v2(gate.path(), nginx, "client", false);
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  // The first run ends as Complete and not as UpToDate, since the records had to be written even
  // though no file was fetched. The run after it finds them and ends as UpToDate.
  EXPECT_EQ(r.outcome->ending, SyncEnding::Complete);
  ASSERT_TRUE(r.plan);
  EXPECT_TRUE(r.plan->fetch.tasks.empty());
  EXPECT_EQ(requests_beyond_manifest(nginx.access_log(), "client"), std::vector<std::string>{});
  EXPECT_TRUE(sha256sum_confirms(gate.path(), expected_client_sums()));
  const Installed installed = load_installed_root(gate.path());
  EXPECT_TRUE(is_installed(installed, "data.zip", "3"));
  EXPECT_TRUE(is_installed(installed, "data.grf", "2"));

  V2Result again = sync_v2(gate.path(), nginx, "client", false);
  ASSERT_TRUE(again.outcome) << again.outcome.error().display();
  EXPECT_EQ(again.outcome->ending, SyncEnding::UpToDate);
  // The log is read from its start, so this covers both runs together.
  EXPECT_EQ(requests_beyond_manifest(nginx.access_log(), "client"), std::vector<std::string>{});
}

// Gives the gate an archive with a record at version 1, the starting point of the in-place update.
// The bytes are the caller's, so a test can claim version 1 for content that is not. A failed
// assertion in here leaves only this helper, not the calling test.
void install_old_grf(const fs::path& gate, std::string_view bytes) {
  put_file(gate / "data.grf", bytes);
  Installed installed;
  set_artifact_state(installed, "data.grf", "1", true);
  ASSERT_TRUE(save_installed_root(installed, gate));
}

TEST_F(V2E2ETest, GrfUpdateFetchesOnlyTheTail) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  install_old_grf(gate.path(), grf_old());
  // Only the GRF artifact is planned: the rest is already there.
  write_tree(gate.path(), kBase);
  write_tree(gate.path(), kPatch2);
  write_tree(gate.path(), kPatch3);
  fs::remove(gate / "data/gone.txt");
  put_file(gate / "readme.txt", "read me\n");
  put_file(gate / "bin/tool.exe", pattern_bytes(5000, 9));
  // The pack's files were written by hand, so its version has to be recorded too, or the pack
  // would be planned as well and the byte count below would not be the GRF's alone.
  ASSERT_TRUE(record_artifact_state(state_root(gate.path()), "data.zip", "3", true));

  V2Result r = sync_v2(gate.path(), nginx, "client", false);
  ASSERT_TRUE(r.plan);
  ASSERT_EQ(r.plan->grf_steps.size(), 1u);
  // Five whole segments are already held, so 675020 - 327680 = 347340 bytes remain. The half of
  // segment 5 that the old file has is fetched again, because segments are fetched and checked
  // whole.
  EXPECT_EQ(r.plan->fetch.bytes, grf_new().size() - 5 * kSeg);
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();

  const auto requests = payload_requests(nginx.access_log(), "client");
  std::set<std::uint64_t> segments;
  for (const auto& [path, start] : requests) {
    EXPECT_EQ(path, "data.grf");
    // An empty start means a plain GET for the full archive. It must stop the test here, since the
    // number conversion below would throw on it.
    ASSERT_FALSE(start.empty()) << "whole-file request";
    // A request counts for the segment in which it starts: 327680 / 65536 = 5.
    segments.insert(std::stoull(start) / kSeg);
  }
  // Segment 0 is missing although its first 46 bytes change, so the new header does not come from
  // the payload.
  EXPECT_EQ(segments, (std::set<std::uint64_t>{5, 6, 7, 8, 9, 10}));
  put_file(work / "new.grf", grf_new());
  EXPECT_EQ(run_status(fmt::format("cmp -s '{}' '{}'", (gate / "data.grf").string(), (work / "new.grf").string())), 0);
  EXPECT_TRUE(is_installed(load_installed_root(gate.path()), "data.grf", "2"));
  // A run whose only work was the GRF step still stores the manifest copy.
  EXPECT_EQ(get_file(state_root(gate.path()) / "manifest.json"), get_file(mirror() / "client/manifest.json"));
}

TEST_F(V2E2ETest, GrfFromAnotherBaseIsRemovedForACleanDownload) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  // Same length as the true old archive but other content, so the size gives nothing away and the
  // mismatch comes out only when the finished file is hashed.
  install_old_grf(gate.path(), pattern_bytes(kSeg * 11 / 2, 777));

  V2Result r = sync_v2(gate.path(), nginx, "client", false);
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(r.outcome.error().text(),
            "data.grf: grf update whole-file check failed (wrong base version?) - removed for a clean re-download");
  EXPECT_FALSE(fs::exists(gate / "data.grf"));
  // The next plan fetches it whole.
  const Served s = served(mirror(), "client");
  // Planning is called directly with the records the failed run left, which shows the next step
  // without downloading anything. With the archive gone there is no base to update, so the plan
  // must hold a whole fetch and no GRF step.
  auto next = plan_v2(gate.path(), s.manifest, load_installed_root(gate.path()));
  ASSERT_TRUE(next);
  ASSERT_EQ(next->grf_fetches.size(), 1u);
  EXPECT_TRUE(next->grf_steps.empty());
}

// The body bytes nginx sent for one payload path, over every request of the
// log.
std::uint64_t payload_bytes_sent(const std::string& log, std::string_view product, std::string_view path) {
  const std::regex line(fmt::format("\"GET /{}/payload/{} HTTP/1\\.1\" \\d+ (\\d+) ", product, path));
  std::uint64_t total = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    total += std::stoull((*it)[1].str());
  }
  return total;
}

// A tail piece that fails its check is cut off before the run ends: the
// next run fetches that piece alone, rather than starting after it, failing
// the whole file's check and fetching the archive whole on the run after.
TEST_F(V2E2ETest, GrfTailPieceFailingItsCheckIsCutOffAndTheNextRunFetchesOnlyIt) {
  GateDir work, gate;
  const fs::path served = work / "mirror";
  // The payload is about to be damaged, so the test serves its own copy and the suite's mirror
  // stays as published. The local name hides the served() function within this test.
  fs::copy(mirror(), served, fs::copy_options::recursive);
  const fs::path served_grf = served / "client" / "payload" / "data.grf";
  const std::string good = grf_new();
  // Makes sure the published archive is exactly what the sizes below are worked out from.
  ASSERT_EQ(get_file(served_grf), good);
  std::string damaged = good;
  // Offset 655367 lies in segment 10. Flipping bits keeps the length, so only the hash can give
  // the damage away, and segments 5 to 9 still pass.
  damaged[10 * kSeg + 7] ^= 0x55;  // in the last piece
  put_file(served_grf, damaged);
  NginxServer nginx({served}, work / "nginx");
  install_old_grf(gate.path(), grf_old());
  write_tree(gate.path(), kBase);
  write_tree(gate.path(), kPatch2);
  write_tree(gate.path(), kPatch3);
  fs::remove(gate / "data/gone.txt");
  put_file(gate / "readme.txt", "read me\n");
  put_file(gate / "bin/tool.exe", pattern_bytes(5000, 9));
  ASSERT_TRUE(record_artifact_state(state_root(gate.path()), "data.zip", "3", true));

  V2Result bad = sync_v2(gate.path(), nginx, "client", false);
  ASSERT_FALSE(bad.outcome);
  EXPECT_EQ(bad.outcome.error().display(), "integrity: data.grf segment 10: hash/size mismatch");
  // The file ends at 655360 bytes, the start of the failed segment, so the good pieces before it
  // are kept and the next run can go on from there.
  EXPECT_EQ(fs::file_size(gate / "data.grf"), 10 * kSeg);
  // The version must not move on while the archive is incomplete, or the next run would take it
  // for finished.
  EXPECT_FALSE(is_installed(load_installed_root(gate.path()), "data.grf", "2"));

  put_file(served_grf, good);
  // The failed run also fetched from this path, so only the log written after this point may be
  // counted.
  const std::size_t before = nginx.access_log().size();
  V2Result healthy = sync_v2(gate.path(), nginx, "client", false);
  ASSERT_TRUE(healthy.outcome) << healthy.outcome.error().display();
  const std::uint64_t sent = payload_bytes_sent(nginx.access_log().substr(before), "client", "data.grf");
  // Just the last piece is sent: 675020 - 655360 = 19660 bytes, well under the tenth of the
  // archive (67502) that the next check allows.
  EXPECT_EQ(sent, good.size() - 10 * kSeg);
  EXPECT_LT(sent, good.size() / 10);
  EXPECT_EQ(get_file(gate / "data.grf"), good);
  EXPECT_TRUE(is_installed(load_installed_root(gate.path()), "data.grf", "2"));
}

TEST_F(V2E2ETest, GrfHeaderOfOddLengthIsRefusedBeforeTheHeaderIsWritten) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  install_old_grf(gate.path(), grf_old());

  V2Result r = sync_v2(gate.path(), nginx, "grf-odd", false);
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().display(), "bad header_hex: Odd number of digits");
  // Only the first 46 bytes are compared, so the test makes no claim about whether the tail had
  // been appended by then.
  EXPECT_EQ(get_file(gate / "data.grf").substr(0, 46), grf_old().substr(0, 46));
}

// Two products' jobs on one gate at once, each record loaded before the
// other saved: neither rolls back the other's artifacts.
TEST_F(V2E2ETest, ClientAndRagexeJobsOnOneGateKeepEachOthersRecords) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  // Both products start one release behind, so the two parallel runs each have files to replace
  // and records to save.
  for (const char* earlier : {"client-v2", "ragexe-old"}) {
    V2Result r = sync_v2(gate.path(), nginx, earlier, false);
    ASSERT_TRUE(r.outcome) << earlier << ": " << r.outcome.error().display();
  }
  ASSERT_TRUE(is_installed(load_installed_root(gate.path()), "data.zip", "2"));
  ASSERT_TRUE(is_installed(load_installed_root(gate.path()), "ragexe.zip", "6"));

  // Filled by the threads and read afterwards. Each thread writes its own object, and the
  // assertions wait until both runs are over.
  std::optional<V2Result> client, ragexe;
  {
    // The inner block ends the jthreads' lifetime, and their destructors join. Without it the
    // results would be read while the runs were still going.
    std::jthread a([&] { client = sync_v2(gate.path(), nginx, "client", false); });
    std::jthread b([&] { ragexe = sync_v2(gate.path(), nginx, "ragexe", false); });
  }
  ASSERT_TRUE(client->outcome) << client->outcome.error().display();
  ASSERT_TRUE(ragexe->outcome) << ragexe->outcome.error().display();
  EXPECT_EQ(client->outcome->ending, SyncEnding::Complete);
  EXPECT_EQ(ragexe->outcome->ending, SyncEnding::Complete);
  EXPECT_TRUE(client->outcome->kept_paths.empty());

  const Installed installed = load_installed_root(gate.path());
  EXPECT_TRUE(is_installed(installed, "data.zip", "3"));
  EXPECT_TRUE(is_installed(installed, "data.grf", "2"));
  EXPECT_TRUE(is_installed(installed, "ragexe.zip", "7"));
  // The client's expected files plus the new Ragexe.exe, built from the same size and seed as the
  // ragexe7 source.
  auto sums = expected_client_sums();
  sums["Ragexe.exe"] = sha256_hex(pattern_bytes(120 * 1024, 71));
  EXPECT_TRUE(sha256sum_confirms(gate.path(), sums));

  // One offset serves both products, since the check filters the log by product folder.
  const std::size_t before = nginx.access_log().size();
  for (const char* product : {"client", "ragexe"}) {
    V2Result again = sync_v2(gate.path(), nginx, product, false);
    ASSERT_TRUE(again.outcome) << product << ": " << again.outcome.error().display();
    EXPECT_EQ(again.outcome->ending, SyncEnding::UpToDate) << product;
    EXPECT_EQ(requests_beyond_manifest(nginx.access_log().substr(before), product), std::vector<std::string>{})
        << product;
  }
}

TEST(V2HeaderHex, Decoding) {
  // White space around the digits is dropped and both letter cases are accepted. The expected
  // string needs its length given, because it starts with a zero byte that would otherwise end it.
  EXPECT_EQ(*decode_header_hex("  00fF10\n"), std::string("\x00\xff\x10", 3));
  EXPECT_EQ(*decode_header_hex(""), "");
  EXPECT_EQ(decode_header_hex("abc").error().text(), "bad header_hex: Odd number of digits");
  EXPECT_EQ(decode_header_hex("0g").error().text(), "bad header_hex: Invalid character 'g' at position 1");
  // Positions count from the first character after trimming, so the leading space does not shift
  // the reported place.
  EXPECT_EQ(decode_header_hex(" zz").error().text(), "bad header_hex: Invalid character 'z' at position 0");
}

// The translation as release 2 left it, with one file edited by the player.
void translation_at_2(const fs::path& gate, const NginxServer& nginx) {
  V2Result r = sync_v2(gate, nginx, "tr-v2", false);
  ASSERT_TRUE(r.outcome) << r.outcome.error().display();
  // A translation keeps its records in a subfolder of the state folder, apart from the client's,
  // so they are loaded from there and not with load_installed_root.
  ASSERT_TRUE(is_installed(load_installed(state_root(gate) / "translation"), "data.zip", "2"));
  // The edit comes after the install, to a file that the third release changes again, so the next
  // run has to choose between the player's text and the release's.
  put_file(gate / "data/text.txt", "the player's own words\n");
}

TEST_F(V2E2ETest, TranslationKeepsEditedFilesOrBacksThemUp) {
  for (const bool take : {false, true}) {
    // A new gate for each mode, as the first pass would otherwise leave the artifact at version 3
    // with nothing to decide.
    GateDir work, gate;
    NginxServer nginx({mirror()}, work / "nginx");
    translation_at_2(gate.path(), nginx);

    V2Result r = sync_v2(gate.path(), nginx, "translation", take);
    ASSERT_TRUE(r.outcome) << r.outcome.error().display();
    // In both modes the untouched file is updated, so one edited file does not hold back the rest
    // of the patch.
    EXPECT_EQ(get_file(gate / "data/sprite/b.spr"), kPatch3.at("data/sprite/b.spr"));
    if (take) {
      EXPECT_EQ(r.outcome->backed_up_paths, (std::vector<std::string>{"data/text.txt"}));
      EXPECT_EQ(get_file(gate / "data/text.txt"), kPatch3.at("data/text.txt"));
      EXPECT_EQ(get_file(gate / "data/text.txt.bak"), "the player's own words\n");
    } else {
      EXPECT_EQ(r.outcome->kept_paths, (std::vector<std::string>{"data/text.txt"}));
      EXPECT_EQ(get_file(gate / "data/text.txt"), "the player's own words\n");
      EXPECT_FALSE(fs::exists(gate / "data/text.txt.bak"));
    }
  }
}

TEST_F(V2E2ETest, TakingKeptUpdatesFetchesOnlyTheLatestPatchCarryingTheFile) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  translation_at_2(gate.path(), nginx);
  V2Result kept = sync_v2(gate.path(), nginx, "translation", false);
  ASSERT_TRUE(kept.outcome);
  ASSERT_EQ(kept.outcome->kept_paths, (std::vector<std::string>{"data/text.txt"}));
  // The run that kept the file had already fetched data-3.zip, so only requests after this point
  // show what taking it costs.
  const std::size_t before = nginx.access_log().size();

  V2Result taken = sync_v2(gate.path(), nginx, "translation", true);
  ASSERT_TRUE(taken.plan);
  // The artifact counts as installed at version 3 even though one of its files was kept, so taking
  // the update happens without any planned artifact work.
  EXPECT_FALSE(taken.plan->has_work());
  ASSERT_TRUE(taken.outcome) << taken.outcome.error().display();
  EXPECT_EQ(taken.outcome->ending, SyncEnding::Taken);
  EXPECT_EQ(taken.outcome->taken_paths, (std::vector<std::string>{"data/text.txt"}));
  // The file is also in the base archive and in data-2.zip, but those hold older texts, so neither
  // is requested.
  EXPECT_EQ(requested_paths(nginx.access_log().substr(before), "translation"),
            (std::set<std::string>{"data-3.zip"}));
  EXPECT_EQ(get_file(gate / "data/text.txt"), kPatch3.at("data/text.txt"));
  EXPECT_EQ(get_file(gate / "data/text.txt.bak"), "the player's own words\n");

  // Nothing left to take.
  V2Result nothing = sync_v2(gate.path(), nginx, "translation", true);
  ASSERT_TRUE(nothing.outcome) << nothing.outcome.error().display();
  // The file now matches the release, so the ending is still Taken, with an empty list.
  EXPECT_EQ(nothing.outcome->ending, SyncEnding::Taken);
  EXPECT_TRUE(nothing.outcome->taken_paths.empty());
}

// Taking a kept update where "<file>.bak" is a folder: the folder stays as it
// is, the player's version goes to "<file>.bak.1" and the release's is taken.
TEST_F(V2E2ETest, TakingKeptUpdatesBesideABackupFolderSavesThePlayersVersionUnderAFreeName) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  translation_at_2(gate.path(), nginx);
  V2Result kept = sync_v2(gate.path(), nginx, "translation", false);
  ASSERT_TRUE(kept.outcome) << kept.outcome.error().display();
  ASSERT_EQ(kept.outcome->kept_paths, (std::vector<std::string>{"data/text.txt"}));
  // Writing a file below the backup name turns that name into a folder, which a plain rename or
  // copy of the player's file could not replace.
  put_file(gate / "data/text.txt.bak" / "notes.txt", "the player's folder\n");

  V2Result taken = sync_v2(gate.path(), nginx, "translation", true);
  ASSERT_TRUE(taken.outcome) << taken.outcome.error().display();
  EXPECT_EQ(taken.outcome->ending, SyncEnding::Taken);
  EXPECT_EQ(taken.outcome->taken_paths, (std::vector<std::string>{"data/text.txt"}));
  EXPECT_EQ(get_file(gate / "data/text.txt"), kPatch3.at("data/text.txt"));
  EXPECT_EQ(get_file(gate / "data/text.txt.bak.1"), "the player's own words\n");
  EXPECT_EQ(get_file(gate / "data/text.txt.bak" / "notes.txt"), "the player's folder\n");
}

TEST_F(V2E2ETest, TranslationReleasesOutOfScopeLeaveTheGateUnchanged) {
  // The rogue archives' file lists are cut to what is in scope, so only the
  // archives' own entries can give them away. The rogue patch comes after a
  // sound base archive that the same run fetches.
  const auto cut_list = [](std::string_view product, const std::function<json&(json&)>& list_of) {
    const fs::path manifest = mirror() / product / "manifest.json";
    json m = json::parse(get_file(manifest));
    json& files = list_of(m);
    json kept = json::array();
    for (const json& f : files) {
      if (f["path"] != "Ragexe.exe") kept.push_back(f);
    }
    files = kept;
    put_file(manifest, m.dump(2));
    // The edited bytes no longer match the old signature. Without signing again the run would stop
    // at the signature check and not reach the scope check under test.
    test::run_publisher({"sign", manifest.string(), "--key", "translation"});
  };
  // The base archive's own list is cut here; for the next product it is the list of changed files
  // in its first patch.
  cut_list("tr-rogue-entry", [](json& m) -> json& { return m["artifacts"][0]["files"]; });
  cut_list("tr-rogue-patch", [](json& m) -> json& { return m["artifacts"][0]["patches"][0]["changed"]; });
  // The last two fields are the arguments of translation_scope_error, so each case states which
  // part of the release is refused and for which path.
  struct Case {
    std::string product;
    std::string kind_word;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"tr-rogue-entry", "archive entry", "Ragexe.exe"},
      {"tr-rogue-patch", "archive entry", "Ragexe.exe"},
      {"tr-removes-root", "removed file", "Ragexe.exe"},
      {"tr-client-name", "artifact", "Ragexe.exe"},
  };
  for (const Case& c : cases) {
    GateDir work, gate;
    NginxServer nginx({mirror()}, work / "nginx");
    // The client's file already exists with content of its own, so both an overwrite and a
    // deletion would show up in the comparison below.
    put_file(gate / "Ragexe.exe", "the client");
    put_file(gate / "data/mine.txt", "mine");
    // The target does not exist yet, so cp makes it the copy itself and not a folder around it.
    ASSERT_EQ(run_status(fmt::format("cp -a '{}' '{}'", gate.path().string(), (work / "before").string())), 0);

    V2Result r = sync_v2(gate.path(), nginx, c.product, false);
    ASSERT_FALSE(r.outcome) << c.product;
    EXPECT_EQ(r.outcome.error().kind(), ErrorKind::Signature) << c.product;
    // The text is compared as well as the kind, because a bad signature could end in the same
    // error kind for another reason.
    EXPECT_EQ(r.outcome.error().text(), translation_scope_error(c.kind_word, c.path).text()) << c.product;
    // The whole gate is compared, state folder included, so a refused release may not leave
    // records or downloads behind either.
    EXPECT_EQ(run_status(fmt::format("diff -r '{}' '{}' >/dev/null", (work / "before").string(), gate.path().string())),
              0)
        << c.product;
  }
}

// Taking kept updates from two patch archives, the later one carrying an
// entry out of scope that its file list does not name: both archives are
// checked before either is extracted, so not even the sound one's file is
// taken.
TEST_F(V2E2ETest, TakingKeptUpdatesChecksEveryArchiveBeforeWritingAny) {
  const fs::path manifest = mirror() / "tr-rogue-last" / "manifest.json";
  json m = json::parse(get_file(manifest));
  json kept = json::array();
  // Index 1 is the step to 3, the later of the two archives from which files will be taken.
  for (const json& f : m["artifacts"][0]["patches"][1]["changed"]) {
    if (f["path"] != "Ragexe.exe") kept.push_back(f);
  }
  m["artifacts"][0]["patches"][1]["changed"] = kept;
  put_file(manifest, m.dump(2));
  test::run_publisher({"sign", manifest.string(), "--key", "translation"});

  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  // The sound product brings the gate to version 3 first. tr-rogue-last has the same artifact name
  // and version, so the run under test has no artifact work and only takes kept files.
  V2Result current = sync_v2(gate.path(), nginx, "translation", false);
  ASSERT_TRUE(current.outcome) << current.outcome.error().display();
  // This file is carried last by data-2.zip and data/text.txt by data-3.zip, so taking both needs
  // the sound archive and the rogue one.
  put_file(gate / "data/new2.txt", "the player's second file\n");
  put_file(gate / "data/text.txt", "the player's own words\n");
  ASSERT_EQ(run_status(fmt::format("cp -a '{}' '{}'", gate.path().string(), (work / "before").string())), 0);

  V2Result r = sync_v2(gate.path(), nginx, "tr-rogue-last", true);
  ASSERT_TRUE(r.plan);
  EXPECT_FALSE(r.plan->has_work());
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().text(), translation_scope_error("archive entry", "Ragexe.exe").text());
  // If extraction began before all checks were done, data/new2.txt would already hold the
  // release's content and a .bak file would lie beside it; either would make diff report a
  // difference.
  EXPECT_EQ(run_status(fmt::format("diff -r '{}' '{}' >/dev/null", (work / "before").string(), gate.path().string())),
            0);
}

}  // namespace
}  // namespace qx
