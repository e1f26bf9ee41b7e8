// A gate and the settings folder against what another program or a copied
// folder can leave in them, through the headless driver against nginx: a
// second program's job on a gate another program is working in, links
// planted at every record, cache, ledger and settings file and at their
// temporary names, and another product's signed manifest served at the
// client's address.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless_driver.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::create_gate;
using test::Driver;
using test::get_file;
using test::is_phase;
using test::NginxServer;
using test::pattern_bytes;
using test::put_file;
using test::sums_match;

constexpr std::uint64_t kSeg = 65536;
// A piece larger than what a mirror held to 200 kB/s sends at once.
constexpr std::uint64_t kSlowSeg = 1 << 20;

class GateGuardRoadTest : public ::testing::Test {
 protected:
  GateGuardRoadTest() : exe_(test::install_driver(dir_ / "bin")) {}

  std::unique_ptr<Driver> driver(const fs::path& xdg, const std::vector<std::string>& mirrors) {
    return std::make_unique<Driver>(exe_, xdg, mirrors);
  }
  // "client": a schema 2 pack; "ragexe": a schema 1 release whose big.bin is
  // fetched in segments.
  fs::path publish() {
    const fs::path src = dir_ / "src";
    put_file(src / "pack" / "a.txt", "pack file\n");
    put_file(src / "pack" / "data" / "b.bin", pattern_bytes(30'000, 5));
    put_file(src / "rag" / "big.bin", pattern_bytes(3 * kSeg + 100, 6));
    put_file(src / "rag" / "small.txt", "small\n");
    json client = {{"product", "client"}, {"schema", 2}, {"version", "1"}, {"title", "Quill Client"},
                   {"segment_size", kSeg},
                   {"artifacts", json::array({{{"name", "data.zip"}, {"role", "pack"}, {"version", "1"},
                                               {"src", "pack"}, {"method", 0}}})}};
    json ragexe = {{"product", "ragexe"}, {"schema", 1}, {"version", "1"}, {"title", "Ragexe"},
                   {"segment_size", kSeg}, {"src", "rag"}};
    put_file(src / "recipe.json", json{{"products", json::array({client, ragexe})}}.dump(2));
    const fs::path mirror = dir_ / "mirror";
    test::run_publisher({"recipe", (src / "recipe.json").string(), "--out", mirror.string()});
    return mirror;
  }

  test::GateDir dir_;
  fs::path exe_;
};

json final_phase(Driver& d, const char* product) {
  return d.until([product](const json& l) {
    if (!is_phase(l, product)) return false;
    const std::string state = l["payload"]["state"];
    return state == "complete" || state == "uptodate" || state == "error";
  })["payload"];
}

TEST_F(GateGuardRoadTest, SecondProgramOnAGateIsRefusedNamingItUntilTheFirstEnds) {
  const fs::path src = dir_ / "src";
  put_file(src / "big.bin", pattern_bytes(1'500'000, 3));
  test::run_publisher({"v1", "--src", src.string(), "--out", (dir_ / "mirror").string(), "--product", "client",
                       "--version", "1.0", "--title", "Quill Client", "--segment-size", "65536"});
  NginxServer slow({dir_ / "mirror"}, dir_ / "nginx-slow", {.limit_rate = "60k", .tls_cert = {}, .tls_key = {}});
  NginxServer fast({dir_ / "mirror"}, dir_ / "nginx-fast");
  const fs::path gate = dir_ / "games" / "Main";

  auto first = driver(dir_ / "xdg-first", slow.bases());
  ASSERT_EQ(first->call("set_settings", {{"workers", 1}})["ok"], nullptr);
  create_gate(*first, gate);
  ASSERT_EQ(first->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  first->until([](const json& l) { return is_phase(l) && l["payload"]["state"] == "downloading"; });

  // Another settings folder, the same gate.
  auto second = driver(dir_ / "xdg-second", fast.bases());
  create_gate(*second, gate);
  ASSERT_EQ(second->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  const std::string busy_text =
      "another program is working in the gate " + gate.string() + ": only one can use a gate at a time";
  EXPECT_EQ(final_phase(*second, "client"),
            test::with_report(json{{"extra", json::object()},
                                   {"message", busy_text},
                                   {"product", "client"},
                                   {"state", "error"}},
                              {{"failure", test::failure("other", busy_text)},
                               {"offered", "1.0"},
                               {"verdict", "install"}}));

  ASSERT_EQ(first->call("cancel_job", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(final_phase(*first, "client")["message"], "cancelled");
  EXPECT_EQ(first->finish(), 0);

  // The first program is done with the gate: the second may go on, and
  // picks up the pieces the first left.
  ASSERT_EQ(second->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(final_phase(*second, "client")["state"], "complete");
  EXPECT_TRUE(sums_match(src, gate, dir_ / "sums"));
  EXPECT_EQ(second->finish(), 0);
}

// Another program's deletion of a gate this one is updating is refused
// with the text that names the gate, and the update ends with every file of
// the release in place; files removed by hand while it runs keep it from
// saying complete.
TEST_F(GateGuardRoadTest, AnotherProgramsDeletionDuringASyncIsRefusedAndTheSyncEndsWithTheRelease) {
  const fs::path src = dir_ / "src";
  put_file(src / "Setup.ini", "[setup]\n");
  put_file(src / "data" / "small.txt", "small\n");
  put_file(src / "data" / "big1.bin", pattern_bytes(300'000, 7));
  // Pieces of 1 MiB from a mirror held to 200 kB/s (its first second's worth
  // comes at once): each changed file keeps the run at work for seconds.
  auto publish = [&](const char* version) {
    test::run_publisher({"v1", "--src", src.string(), "--out", (dir_ / "mirror").string(), "--product", "client",
                         "--version", version, "--title", "Client", "--segment-size", std::to_string(kSlowSeg)});
  };
  publish("1.0.0");
  NginxServer fast({dir_ / "mirror"}, dir_ / "nginx-fast");
  const fs::path gate = dir_ / "games" / "Main";
  {
    auto installer = driver(dir_ / "xdg-first", fast.bases());
    create_gate(*installer, gate);
    ASSERT_EQ(installer->start("start_sync", {{"product", "client"}})["ok"], nullptr);
    ASSERT_EQ(final_phase(*installer, "client")["state"], "complete");
    EXPECT_EQ(installer->finish(), 0);
  }
  put_file(src / "data" / "big2.bin", pattern_bytes(kSlowSeg + 100'000, 8));
  publish("1.0.1");

  NginxServer slow({dir_ / "mirror"}, dir_ / "nginx-slow", {.limit_rate = "200k", .tls_cert = {}, .tls_key = {}});
  auto first = driver(dir_ / "xdg-first", slow.bases());
  ASSERT_EQ(first->call("set_settings", {{"workers", 1}})["ok"], nullptr);
  ASSERT_EQ(first->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  // Paused, the update stays at work in the gate for as long as the test
  // needs.
  const auto pause = [&](bool paused) {
    ASSERT_EQ(first->call("set_paused", {{"product", "client"}, {"paused", paused}})["ok"], nullptr);
  };
  first->until([](const json& l) { return is_phase(l) && l["payload"]["state"] == "downloading"; });
  pause(true);

  auto second = driver(dir_ / "xdg-second", fast.bases());
  const std::string id = create_gate(*second, gate);
  EXPECT_EQ(second->call("delete_instance_files", {{"id", id}})["err"],
            "another program is working in the gate " + gate.string() + ": only one can use a gate at a time");
  EXPECT_EQ(second->finish(), 0);
  pause(false);

  EXPECT_EQ(final_phase(*first, "client")["state"], "complete");
  EXPECT_TRUE(sums_match(src, gate, dir_ / "sums"));

  // Files removed behind the program's back while it updates (files this
  // run does not fetch) keep the run from ending complete; the next run
  // brings them back.
  put_file(src / "data" / "big2.bin", pattern_bytes(kSlowSeg + 100'000, 9));
  publish("1.0.2");
  ASSERT_EQ(first->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  first->until([](const json& l) { return is_phase(l) && l["payload"]["state"] == "downloading"; });
  pause(true);
  fs::remove(gate / "Setup.ini");
  fs::remove(gate / "data" / "small.txt");
  pause(false);
  const json ended = final_phase(*first, "client");
  EXPECT_EQ(ended["state"], "error");
  EXPECT_EQ(ended["message"], "sync aborted: Setup.ini: incomplete; data/small.txt: incomplete") << ended;
  ASSERT_EQ(first->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(final_phase(*first, "client")["state"], "complete");
  EXPECT_TRUE(sums_match(src, gate, dir_ / "sums"));
  EXPECT_EQ(first->finish(), 0);
}

// A schema 2 update from which files it does not fetch are removed while
// it runs, a pack's file and a loose file, does not end complete: it names
// them, and the release's record stays the earlier one's.
TEST_F(GateGuardRoadTest, FilesRemovedDuringAnArtifactUpdateKeepItFromEndingComplete) {
  const fs::path src = dir_ / "src";
  put_file(src / "pack" / "data" / "a.txt", "pack file\n");
  put_file(src / "loose" / "readme.txt", "read me\n");
  put_file(src / "loose" / "big.bin", pattern_bytes(300'000, 7));
  auto publish = [&](const char* version) {
    json pack = {{"name", "data.zip"}, {"role", "pack"}, {"version", "1"}, {"src", "pack"}, {"method", 0}};
    json loose = json::array({{{"path", "readme.txt"}, {"file", "loose/readme.txt"}},
                              {{"path", "big.bin"}, {"file", "loose/big.bin"}}});
    if (fs::exists(src / "loose" / "big2.bin")) loose.push_back({{"path", "big2.bin"}, {"file", "loose/big2.bin"}});
    json client = {{"product", "client"}, {"schema", 2}, {"version", version}, {"title", "Quill Client"},
                   {"segment_size", kSlowSeg}, {"artifacts", json::array({pack})}, {"loose", loose}};
    put_file(src / "recipe.json", json{{"products", json::array({client})}}.dump(2));
    test::run_publisher({"recipe", (src / "recipe.json").string(), "--out", (dir_ / "mirror").string()});
  };
  publish("1");
  NginxServer fast({dir_ / "mirror"}, dir_ / "nginx-fast");
  const fs::path gate = dir_ / "games" / "Main";
  {
    auto installer = driver(dir_ / "xdg", fast.bases());
    create_gate(*installer, gate);
    ASSERT_EQ(installer->start("start_sync", {{"product", "client"}})["ok"], nullptr);
    ASSERT_EQ(final_phase(*installer, "client")["state"], "complete");
    EXPECT_EQ(installer->finish(), 0);
  }
  const std::string copy_before = get_file(gate / ".quillarc" / "manifest.json");
  // A new loose file of 1.4 MB from a mirror held to 200 kB/s keeps the
  // update at work; paused, it stays so for as long as the test needs.
  put_file(src / "loose" / "big2.bin", pattern_bytes(1'400'000, 8));
  publish("2");
  NginxServer slow({dir_ / "mirror"}, dir_ / "nginx-slow", {.limit_rate = "200k", .tls_cert = {}, .tls_key = {}});
  auto d = driver(dir_ / "xdg", slow.bases());
  const auto pause = [&](bool paused) {
    ASSERT_EQ(d->call("set_paused", {{"product", "client"}, {"paused", paused}})["ok"], nullptr);
  };
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  d->until([](const json& l) { return is_phase(l) && l["payload"]["state"] == "downloading"; });
  pause(true);
  fs::remove(gate / "data" / "a.txt");
  fs::remove(gate / "readme.txt");
  pause(false);
  const json ended = final_phase(*d, "client");
  EXPECT_EQ(ended["state"], "error");
  EXPECT_EQ(ended["message"], "sync aborted: data/a.txt: incomplete; readme.txt: incomplete") << ended;
  EXPECT_EQ(get_file(gate / ".quillarc" / "manifest.json"), copy_before);

  // The check of every file brings them back and records the release.
  ASSERT_EQ(d->start("start_verify", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(final_phase(*d, "client")["state"], "complete");
  EXPECT_EQ(get_file(gate / "data" / "a.txt"), "pack file\n");
  EXPECT_EQ(get_file(gate / "readme.txt"), "read me\n");
  EXPECT_EQ(get_file(gate / ".quillarc" / "manifest.json"), get_file(dir_ / "mirror" / "client" / "manifest.json"));
  EXPECT_EQ(d->finish(), 0);
}

// A staging file that is a link, or has another name (a hard link to a
// file outside the gate), is never written: planted before the run with a
// ledger claiming some of its pieces or without one, or put in the staging
// name's place while the run writes it, the outside file keeps its bytes
// and the gate ends with the release in files of its own.
TEST_F(GateGuardRoadTest, LinkedStagingFilesLeaveTheOutsideFileUntouched) {
  const fs::path src = dir_ / "src";
  put_file(src / "data" / "big0.bin", pattern_bytes(2 * kSlowSeg + 100, 11));
  put_file(src / "data" / "small.txt", "small\n");
  test::run_publisher({"v1", "--src", src.string(), "--out", (dir_ / "mirror").string(), "--product", "client",
                       "--version", "1", "--title", "Client", "--segment-size", std::to_string(kSlowSeg)});
  const json listed = json::parse(get_file(dir_ / "mirror" / "client" / "manifest.json"));
  json big_entry;
  for (const json& file : listed["files"]) {
    if (file["path"] == "data/big0.bin") big_entry = file;
  }
  ASSERT_FALSE(big_entry.is_null());
  NginxServer fast({dir_ / "mirror"}, dir_ / "nginx-fast");
  // Held to 200 kB/s, the run is still writing its staging file when the
  // test swaps the name.
  NginxServer slow({dir_ / "mirror"}, dir_ / "nginx-slow", {.limit_rate = "200k", .tls_cert = {}, .tls_key = {}});

  enum class Plant { HardLinkWithLedger, HardLinkAlone, SymlinkWithLedger, HardLinkSwappedInMidRun };
  int round = 0;
  for (Plant plant : {Plant::HardLinkWithLedger, Plant::HardLinkAlone, Plant::SymlinkWithLedger,
                      Plant::HardLinkSwappedInMidRun}) {
    SCOPED_TRACE(static_cast<int>(plant));
    const fs::path world = dir_ / ("round-" + std::to_string(++round));
    const fs::path gate = world / "games" / "Main";
    const fs::path outside = world / "outside.bin";
    const std::string outside_bytes = pattern_bytes(4'800, 12);
    put_file(outside, outside_bytes);
    const fs::path staging = gate / "data" / "big0.bin.qxpart";
    fs::create_directories(staging.parent_path());
    if (plant == Plant::HardLinkWithLedger || plant == Plant::HardLinkAlone) fs::create_hard_link(outside, staging);
    if (plant == Plant::SymlinkWithLedger) fs::create_symlink(outside, staging);
    if (plant == Plant::HardLinkWithLedger || plant == Plant::SymlinkWithLedger) {
      const json ledger = {{"file_sha256", big_entry["sha256"]}, {"size", big_entry["size"]},
                           {"segment_size", kSlowSeg}, {"done", {true, false, true}}};
      put_file(gate / "data" / "big0.bin.qxpart.ledger", ledger.dump());
    }

    auto d = driver(world / "xdg", (plant == Plant::HardLinkSwappedInMidRun ? slow : fast).bases());
    ASSERT_EQ(d->call("set_settings", {{"workers", 1}})["ok"], nullptr);
    create_gate(*d, gate);
    ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
    if (plant == Plant::HardLinkSwappedInMidRun) {
      d->until([](const json& l) { return is_phase(l) && l["payload"]["state"] == "downloading"; });
      // The run's own staging file first, then the swap while the run is
      // paused in the middle of it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(staging) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(fs::exists(staging)) << "the run made no staging file within 60 s";
      ASSERT_EQ(d->call("set_paused", {{"product", "client"}, {"paused", true}})["ok"], nullptr);
      fs::remove(staging);
      fs::create_hard_link(outside, staging);
      ASSERT_EQ(d->call("set_paused", {{"product", "client"}, {"paused", false}})["ok"], nullptr);
    }
    EXPECT_EQ(final_phase(*d, "client")["state"], "complete");
    EXPECT_TRUE(get_file(outside) == outside_bytes) << "the outside file now holds " << fs::file_size(outside)
                                                    << " bytes, not its own " << outside_bytes.size();
    std::error_code missing;
    EXPECT_EQ(fs::hard_link_count(gate / "data" / "big0.bin", missing), 1u) << missing.message();
    EXPECT_TRUE(sums_match(src, gate, world / "sums"));
    EXPECT_EQ(d->finish(), 0);
  }
}

// A gate folder copied from elsewhere, or a settings folder someone
// prepared, may hold links at the names the program writes. Each is
// replaced (or removed), never written through or read through.
TEST_F(GateGuardRoadTest, LinksPlantedAtRecordsAndSettingsLeaveWhatTheyPointAtUntouched) {
  const fs::path mirror = publish();
  NginxServer nginx({mirror}, dir_ / "nginx");
  const fs::path gate = dir_ / "games" / "Main";
  const fs::path xdg = dir_ / "xdg";
  const fs::path settings = xdg / "Quillarc";
  const fs::path outside = dir_ / "outside";
  const std::vector<fs::path> planted = {
      settings / "config.json",
      settings / "config.json.tmp",
      settings / "instances.json",
      settings / "instances.json.tmp",
      gate / ".quillarc" / "instance.json",
      gate / ".quillarc" / "instance.json.tmp",
      gate / ".quillarc" / "state.json",
      gate / ".quillarc" / "state.json.tmp",
      gate / ".quillarc" / "installed.json",
      gate / ".quillarc" / "installed.json.tmp",
      gate / ".quillarc" / "manifest.json",
      gate / ".quillarc" / "manifest.json.tmp",
      gate / ".quillarc" / "cache.bin",
      gate / ".quillarc" / "cache.bin.tmp",
      gate / "big.bin.qxpart.ledger",
      gate / "big.bin.qxpart.ledger.qxtmp",
  };
  // What each link points at: a file of its own outside both folders.
  const auto victim = [&](std::size_t i) { return outside / ("victim-" + std::to_string(i)); };
  const auto victim_text = [](std::size_t i) { return "not the program's " + std::to_string(i) + "\n"; };
  for (std::size_t i = 0; i < planted.size(); ++i) {
    put_file(victim(i), victim_text(i));
    fs::create_directories(planted[i].parent_path());
    fs::create_symlink(victim(i), planted[i]);
  }
  // An earlier run's staging file keeps the ledger link from being cleared
  // away as a leftover, so the download itself meets it.
  put_file(gate / "big.bin.qxpart", pattern_bytes(3 * kSeg + 100, 99));

  auto d = driver(xdg, nginx.bases());
  ASSERT_EQ(d->call("set_settings", {{"workers", 2}})["ok"], nullptr);
  create_gate(*d, gate);
  for (const char* product : {"client", "ragexe"}) {
    ASSERT_EQ(d->start("start_sync", {{"product", product}})["ok"], nullptr);
    EXPECT_EQ(final_phase(*d, product)["state"], "complete") << product;
  }
  EXPECT_EQ(d->finish(), 0);

  for (std::size_t i = 0; i < planted.size(); ++i) {
    SCOPED_TRACE(planted[i].string());
    EXPECT_EQ(get_file(victim(i)), victim_text(i));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(planted[i])));
  }
  EXPECT_TRUE(sums_match(dir_ / "src" / "pack", gate, dir_ / "sums-pack"));
  EXPECT_TRUE(sums_match(dir_ / "src" / "rag", gate, dir_ / "sums-rag"));
  // The records the program wrote stand as its own files.
  EXPECT_EQ(json::parse(get_file(gate / ".quillarc" / "state.json")),
            (json{{"last_versions", {{"client", "1"}, {"ragexe", "1"}}}}));
  EXPECT_EQ(get_file(gate / ".quillarc" / "manifest.json"), get_file(mirror / "client" / "manifest.json"));
  EXPECT_EQ(json::parse(get_file(settings / "config.json"))["workers"], 2);
}

// A correctly signed manifest of another product, served where the client's
// belongs, is refused as the signature's failure and changes nothing.
TEST_F(GateGuardRoadTest, AnotherProductsManifestAtTheClientsAddressIsRefused) {
  const fs::path mirror = publish();
  for (const char* name : {"manifest.json", "manifest.json.sig"}) {
    fs::copy_file(mirror / "ragexe" / name, mirror / "client" / name, fs::copy_options::overwrite_existing);
  }
  NginxServer nginx({mirror}, dir_ / "nginx");
  const fs::path gate = dir_ / "games" / "Main";

  auto d = driver(dir_ / "xdg", nginx.bases());
  create_gate(*d, gate);
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  const std::string refusal = "signature: manifest declares product \"ragexe\" but was fetched as \"client\"";
  EXPECT_EQ(final_phase(*d, "client"),
            test::with_report(
                json{{"extra", json::object()}, {"message", refusal}, {"product", "client"}, {"state", "error"}},
                {{"failure", test::failure("signature", refusal)}, {"verdict", "refused"}}));
  EXPECT_EQ(d->finish(), 0);
  EXPECT_FALSE(fs::exists(gate / "big.bin"));
  EXPECT_FALSE(fs::exists(gate / ".quillarc" / "state.json"));
  EXPECT_EQ(nginx.access_log().find("/payload/"), std::string::npos) << nginx.access_log();
}

}  // namespace
}  // namespace qx
