// The translation end to end through the headless driver: installing either
// era into a gate that holds the client, its events, its status and skips,
// the switch of eras, refused manifests, and cancel with a rerun. Mirrors
// are nginx serving trees that qx-publish signs (translation manifests with
// the translation test key).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/headless_driver.hpp"
#include "base/sha256.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Driver;
using test::get_file;
using test::NginxServer;
using test::pattern_bytes;
using test::put_file;

using Files = std::map<std::string, std::string>;

// The client as a schema 1 release; none of its paths is a translation's.
const Files kClient = {
    {"Ragexe.exe", pattern_bytes(90'000, 7)},
    {"BGM/01.mp3", pattern_bytes(40'000, 8)},
    {"readme.txt", "the client\n"},
};

bool is_lang(const json& line) { return line.value("event", "") == "qx://lang"; }
bool is_lang_end(const json& line) {
  if (!is_lang(line)) return false;
  const std::string kind = line["payload"]["kind"];
  return kind == "done" || kind == "error";
}

std::vector<json> lang_events(const std::vector<json>& lines) {
  std::vector<json> out;
  for (const auto& line : lines) {
    if (is_lang(line)) out.push_back(line["payload"]);
  }
  return out;
}

// Between the first and the last event only beats: downloading ones, then
// extracting ones, counts growing within each and never above their total.
void expect_beats_in_order(const std::vector<json>& events) {
  std::string phase = "downloading";
  std::uint64_t done = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const json& beat = events[i];
    ASSERT_EQ(beat.size(), 4u) << beat;
    EXPECT_EQ(beat["kind"], "phase");
    if (beat["phase"] != phase) {
      EXPECT_EQ(phase, "downloading") << "no downloading beat after extracting: " << beat;
      EXPECT_EQ(beat["phase"], "extracting") << beat;
      phase = beat["phase"];
      done = 0;
    }
    EXPECT_GE(beat["done"].get<std::uint64_t>(), done) << beat;
    EXPECT_LE(beat["done"].get<std::uint64_t>(), beat["total"].get<std::uint64_t>()) << beat;
    done = beat["done"];
  }
}

void write_files(const fs::path& root, const Files& files) {
  for (const auto& [path, data] : files) put_file(root / path, data);
}

class LangRoadTest : public ::testing::Test {
 protected:
  LangRoadTest() : exe_(test::install_driver(dir_ / "bin")), mirror_(dir_ / "mirror") {}

  std::unique_ptr<Driver> driver(const std::vector<std::string>& mirrors, const std::vector<std::string>& env = {}) {
    return std::make_unique<Driver>(exe_, dir_ / "xdg", mirrors, env);
  }

  // The gate ("gate") and the settings folder ("xdg") copied aside, and put
  // back as they were, so one start can be cut off at each point in turn.
  void snapshot_gate() {
    const fs::path snapshot = dir_ / "snapshot";
    fs::create_directories(snapshot);
    ASSERT_EQ(test::run_status("cp -a " + test::shell_quote(dir_ / "gate") + " " + test::shell_quote(dir_ / "xdg") +
                               " " + test::shell_quote(snapshot)),
              0);
  }
  void restore_gate() {
    const fs::path snapshot = dir_ / "snapshot";
    fs::remove_all(dir_ / "gate");
    fs::remove_all(dir_ / "xdg");
    ASSERT_EQ(test::run_status("cp -a " + test::shell_quote(snapshot / "gate") + " " +
                               test::shell_quote(snapshot / "xdg") + " " + test::shell_quote(dir_.path())),
              0);
  }

  // A translation install with its default arguments, ended right before its
  // nth rename: whether it reported its end, and its exit status (86 at the
  // kill point).
  struct KilledInstall {
    bool ended = false;
    int status = -1;
  };
  KilledInstall install_killed_before_rename(const NginxServer& nginx, unsigned n) {
    KilledInstall run;
    auto d = driver(nginx.bases(), {fmt::format("QX_KILL_BEFORE_RENAME={}", n)});
    try {
      d->send("lang_install", json::object());
      d->until(is_lang_end);
      run.ended = true;
    } catch (const std::runtime_error&) {
      // The process ended at the kill point.
    }
    run.status = d->finish();
    return run;
  }

  void publish_client(const Files& files = kClient, const std::string& version = "1") {
    fs::remove_all(dir_ / "client-src");
    write_files(dir_ / "client-src", files);
    test::run_publisher({"v1", "--src", (dir_ / "client-src").string(), "--out", mirror_.string(), "--product",
                         "client", "--version", version, "--title", "Quill Client", "--segment-size", "65536"});
  }

  // The client as a schema 3 release: one pack "client.zip" of `files`, its
  // base at the release's version.
  void publish_client_pack(const Files& files, const std::string& version = "1") {
    const fs::path root = dir_ / "client-pack-src";
    fs::remove_all(root);
    write_files(root / "pack", files);
    const json pack = {{"name", "client.zip"}, {"role", "pack"}, {"version", version}, {"src", "pack"}, {"method", 93}};
    const json product = {{"product", "client"}, {"schema", 3},           {"version", version},
                          {"title", "Quill Client"}, {"segment_size", 65536}, {"artifacts", json::array({pack})}};
    put_file(root / "recipe.json", json{{"products", json::array({product})}}.dump(2));
    test::run_publisher({"recipe", (root / "recipe.json").string(), "--out", mirror_.string()});
  }

  void client_leaves_the_translation_alone(int schema);

  // One era's release: a "data.zip" pack of `files` at version `version`,
  // on the channel of the same name, signed with the translation key.
  // `pack_keys` adds keys to the pack ("extract_to"), `release_keys` to the
  // release ("removed"); `loose` files are published as the release's loose
  // files.
  void publish_era(const std::string& channel, const std::string& version, const Files& files,
                   json provenance = nullptr, const json& pack_keys = json::object(),
                   const json& release_keys = json::object(), const Files& loose = {}) {
    const fs::path root = dir_ / ("src-" + channel + "-" + version);
    fs::remove_all(root);
    write_files(root / "pack", files);
    json pack = {{"name", "data.zip"}, {"role", "pack"}, {"version", version}, {"src", "pack"}, {"method", 93}};
    pack.update(pack_keys);
    json product = {{"product", channel},    {"schema", 3},        {"version", version},
                    {"title", "English"},    {"channel", channel}, {"key", "translation"},
                    {"segment_size", 65536}, {"artifacts", json::array({pack})}};
    product.update(release_keys);
    json loose_list = json::array();
    for (const auto& [path, data] : loose) {
      put_file(root / "loose" / path, data);
      loose_list.push_back({{"path", path}, {"file", "loose/" + path}});
    }
    if (!loose.empty()) product["loose"] = loose_list;
    if (!provenance.is_null()) product["provenance"] = provenance;
    put_file(root / "recipe.json", json{{"products", json::array({product})}}.dump(2));
    test::run_publisher({"recipe", (root / "recipe.json").string(), "--out", mirror_.string()});
  }

  // Changes a published manifest by hand and signs it again with `key`.
  void rewrite_manifest(const std::string& product, const std::function<void(json&)>& edit,
                        const std::string& key = "translation") {
    const fs::path file = mirror_ / product / "manifest.json";
    json manifest = json::parse(get_file(file));
    edit(manifest);
    put_file(file, manifest.dump(2));
    test::run_publisher({"sign", file.string(), "--key", key});
  }

  // Takes `path` out of the first artifact's signed file list of a
  // published era; its archive still holds the entry.
  void unlist_pack_file(const std::string& channel, const std::string& path) {
    rewrite_manifest(channel, [&](json& manifest) {
      json& files = manifest["artifacts"][0]["files"];
      for (auto it = files.begin(); it != files.end(); ++it) {
        if ((*it)["path"] == path) {
          files.erase(it);
          break;
        }
      }
    });
  }

  static std::string create_gate(Driver& d, const fs::path& gate, const std::string& name) {
    fs::create_directories(gate);
    EXPECT_EQ(d.call("__pick", {{"path", gate.string()}})["ok"], nullptr);
    json made = d.call("create_instance", {{"name", name}});
    EXPECT_EQ(made["ok"]["name"], name) << made;
    return made["ok"].value("id", "");
  }

  // Starts lang_install and gives every event up to its end.
  static std::vector<json> install(Driver& d, const json& args) {
    const auto mark = d.mark();
    json answer = d.start("lang_install", args);
    EXPECT_EQ(answer["ok"], nullptr) << answer;
    d.until(is_lang_end);
    return lang_events(d.since(mark));
  }

  // sha256sum -c in `gate` of every file of `files`.
  bool holds(const fs::path& gate, const Files& files) {
    const fs::path src = dir_ / "expected";
    fs::remove_all(src);
    write_files(src, files);
    const fs::path sums = dir_ / "sums";
    return test::run_status("cd " + test::shell_quote(src) + " && find . -type f -print0 | xargs -0 sha256sum > " +
                            test::shell_quote(sums) + " && cd " + test::shell_quote(gate) +
                            " && sha256sum -c --quiet " + test::shell_quote(sums)) == 0;
  }

  std::string log_text() {
    for (const fs::path& log : {dir_ / "bin" / "quillarc.log", dir_ / "xdg" / "Quillarc" / "quillarc.log"}) {
      if (fs::exists(log)) return get_file(log);
    }
    return {};
  }

  test::GateDir dir_;
  fs::path exe_;
  fs::path mirror_;
};

const Files kPreRenewal = {
    {"data/msgstringtable.txt", "pre-renewal strings\n"},
    {"data/prere_only.txt", "only in pre-renewal\n"},
    {"SystemEN/itemInfo.lub", pattern_bytes(120'000, 3)},
};
const Files kRenewal = {
    {"data/msgstringtable.txt", "renewal strings\n"},
    {"data/renewal_only.txt", "only in renewal\n"},
    {"SystemEN/itemInfo.lub", pattern_bytes(130'000, 4)},
};

TEST_F(LangRoadTest, WithoutAGateTheInstallIsRefused) {
  publish_era("translation", "1", kRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  EXPECT_EQ(d->start("lang_install", {{"variant", "prere"}})["err"],
            "install the client first, then add the translation");
  EXPECT_EQ(d->start("lang_install")["err"], "install the client first, then add the translation");
  EXPECT_EQ(d->call("lang_installed_local")["ok"], false);
  // Without a gate the status still fetches the release but offers nothing.
  json status = d->call("lang_status")["ok"];
  EXPECT_EQ(status, (json{{"installed", nullptr},
                          {"latest", {{"date", "1"}, {"message", "English translation update"}, {"short", "1"},
                                      {"version", "1"}}},
                          {"update", false}}))
      << status;
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(LangRoadTest, InstallSkipAndSwitchOfEras) {
  publish_client();
  publish_era("translation-prere", "1", kPreRenewal);
  publish_era("translation", "1", kRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const fs::path gate_a = dir_ / "games" / "A";
  const fs::path gate_b = dir_ / "games" / "B";
  const std::string id_a = create_gate(*d, gate_a, "A");
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  d->until([](const json& line) {
    return line.value("event", "") == "qx://phase" && line["payload"]["state"] == "complete";
  });
  ASSERT_TRUE(holds(gate_a, kClient));

  // Pre-Renewal: downloading first, then beats, then done with the version.
  std::vector<json> events = install(*d, {{"variant", "prere"}});
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (json{{"kind", "phase"}, {"phase", "downloading"}}));
  EXPECT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
  expect_beats_in_order(events);
  EXPECT_TRUE(holds(gate_a, kPreRenewal));
  EXPECT_TRUE(fs::exists(gate_a / ".quillarc" / "translation-prere" / "installed.json"));
  EXPECT_EQ(d->call("lang_installed_local", {{"variant", "prere"}})["ok"], true);
  EXPECT_EQ(d->call("lang_installed_local")["ok"], false);
  const json current = {{"date", "1"}, {"message", "your current translation"}, {"short", "1"}, {"version", "1"}};
  json status = d->call("lang_status", {{"variant", "prere"}})["ok"];
  EXPECT_EQ(status["installed"], current);
  EXPECT_EQ(status["latest"]["version"], "1");
  EXPECT_EQ(status["update"], false);

  // Installed already: no phase event, done at once with the version.
  events = install(*d, {{"variant", "translation-prere"}});
  EXPECT_EQ(events, (std::vector<json>{{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}}));

  // With takeUpdates a file the player edited is taken back, still without
  // a phase event; the edit is kept beside it.
  put_file(gate_a / "data" / "msgstringtable.txt", "the player's strings\n");
  events = install(*d, {{"variant", "prere"}, {"takeUpdates", true}});
  EXPECT_EQ(events, (std::vector<json>{{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}}));
  EXPECT_TRUE(holds(gate_a, kPreRenewal));
  EXPECT_EQ(get_file(gate_a / "data" / "msgstringtable.txt.bak"), "the player's strings\n");

  // A second gate with the same era.
  const std::string id_b = create_gate(*d, gate_b, "B");
  events = install(*d, {{"variant", "prere"}});
  ASSERT_EQ(events.back()["kind"], "done") << events.back();

  // A newer release is offered; skipping it in gate A hides it there only.
  publish_era("translation-prere", "2", kPreRenewal, json{{"darezuvirar_commit", "abc1234"}});
  ASSERT_EQ(d->call("set_active_instance", {{"id", id_a}})["ok"], nullptr);
  status = d->call("lang_status", {{"variant", "prere"}})["ok"];
  EXPECT_EQ(status["update"], true) << status;
  EXPECT_EQ(status["latest"], (json{{"date", "2"}, {"message", "English translation update"}, {"short", "abc1234"},
                                    {"version", "2"}}));
  EXPECT_EQ(d->call("lang_skip", {{"variant", "prere"}, {"version", "2"}})["ok"], nullptr);
  EXPECT_EQ(d->call("lang_status", {{"variant", "prere"}})["ok"]["update"], false);
  json settings = json::parse(get_file(dir_ / "xdg" / "Quillarc" / "config.json"));
  EXPECT_EQ(settings["lang_skip_gate"], (json{{id_a + "|translation-prere", "2"}}));
  ASSERT_EQ(d->call("set_active_instance", {{"id", id_b}})["ok"], nullptr);
  EXPECT_EQ(d->call("lang_status", {{"variant", "prere"}})["ok"]["update"], true);
  ASSERT_EQ(d->call("set_active_instance", {{"id", id_a}})["ok"], nullptr);
  publish_era("translation-prere", "3", kPreRenewal);
  status = d->call("lang_status", {{"variant", "prere"}})["ok"];
  EXPECT_EQ(status["update"], true);
  EXPECT_EQ(status["latest"]["short"], "3");

  // Switching gate A to Renewal removes what only Pre-Renewal had, its state
  // folder, and leaves the client as it was.
  events = install(*d, json::object());
  EXPECT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}})) << events.back();
  EXPECT_TRUE(holds(gate_a, kRenewal));
  EXPECT_FALSE(fs::exists(gate_a / "data" / "prere_only.txt"));
  EXPECT_FALSE(fs::exists(gate_a / ".quillarc" / "translation-prere"));
  EXPECT_TRUE(holds(gate_a, kClient));
  EXPECT_NE(log_text().find("lang: removed 1 file(s) left by the previous era"), std::string::npos) << log_text();
  EXPECT_EQ(d->call("lang_installed_local")["ok"], true);
  EXPECT_EQ(d->call("lang_installed_local", {{"variant", "prere"}})["ok"], false);
  // Gate B keeps its era.
  EXPECT_TRUE(holds(gate_b, kPreRenewal));
  EXPECT_EQ(d->finish(), 0);
}

// A path an applied translation put in place is the translation's: the
// client's verify, sync and status leave it alone (a repair of the client's
// pack too); once no era ships it, the client's next verify puts the
// client's bytes back.
void LangRoadTest::client_leaves_the_translation_alone(int schema) {
  Files client = kClient;
  client["data/msgstringtable.txt"] = "the client's strings\n";
  if (schema == 1) {
    publish_client(client);
  } else {
    publish_client_pack(client);
  }
  publish_era("translation-prere", "1", kPreRenewal);
  Files renewal = kRenewal;
  renewal.erase("data/msgstringtable.txt");
  publish_era("translation", "1", renewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  create_gate(*d, gate, "Main");
  const auto client_job = [&](const char* command) {
    EXPECT_EQ(d->start(command, {{"product", "client"}})["ok"], nullptr);
    return d->until(test::is_final_phase)["payload"];
  };
  ASSERT_EQ(client_job("start_sync")["state"], "complete");
  ASSERT_TRUE(holds(gate, client));

  // The client's own strings table is not the player's: replaced without a
  // copy kept.
  std::vector<json> events = install(*d, {{"variant", "prere"}, {"takeUpdates", true}});
  ASSERT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
  ASSERT_TRUE(holds(gate, kPreRenewal));
  EXPECT_FALSE(fs::exists(gate / "data" / "msgstringtable.txt.bak"));

  json verified = client_job("start_verify");
  EXPECT_EQ(verified["state"], "uptodate") << verified;
  EXPECT_EQ(verified["message"], "all files verified");
  EXPECT_TRUE(holds(gate, kPreRenewal));
  json synced = client_job("start_sync");
  EXPECT_EQ(synced["state"], "uptodate") << synced;
  EXPECT_TRUE(holds(gate, kPreRenewal));
  EXPECT_EQ(d->call("status", {{"product", "client"}})["ok"]["state"], "uptodate");
  json status = d->call("lang_status", {{"variant", "prere"}})["ok"];
  EXPECT_EQ(status["installed"]["version"], "1") << status;
  EXPECT_EQ(status["update"], false);
  EXPECT_EQ(d->call("lang_installed_local", {{"variant", "prere"}})["ok"], true);
  // Everything else of the client is still the client's to repair.
  put_file(gate / "Ragexe.exe", "damaged\n");
  EXPECT_EQ(client_job("start_verify")["state"], "complete");
  EXPECT_TRUE(holds(gate, kPreRenewal));
  EXPECT_EQ(get_file(gate / "Ragexe.exe"), client.at("Ragexe.exe"));

  // Renewal does not ship the strings table: after the switch the path is
  // the client's again, and its verify brings the client's bytes back.
  events = install(*d, json::object());
  ASSERT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
  ASSERT_TRUE(holds(gate, renewal));
  verified = client_job("start_verify");
  EXPECT_EQ(verified["state"], "complete") << verified;
  EXPECT_TRUE(holds(gate, client));
  EXPECT_TRUE(holds(gate, renewal));
  EXPECT_EQ(d->call("status", {{"product", "client"}})["ok"]["state"], "uptodate");
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(LangRoadTest, ASchemaOneClientLeavesTheTranslationsFilesAlone) { client_leaves_the_translation_alone(1); }
TEST_F(LangRoadTest, ASchemaThreeClientLeavesTheTranslationsFilesAlone) { client_leaves_the_translation_alone(3); }

TEST_F(LangRoadTest, RefusedManifestsWriteNothing) {
  publish_client();
  // A pack that names a file outside the translation's folders.
  Files rogue = kRenewal;
  rogue["Ragexe.exe"] = "not the client\n";
  publish_era("translation", "1", rogue);
  // The client's own manifest served as the Pre-Renewal translation.
  fs::create_directories(mirror_ / "translation-prere");
  fs::copy_file(mirror_ / "client" / "manifest.json", mirror_ / "translation-prere" / "manifest.json");
  fs::copy_file(mirror_ / "client" / "manifest.json.sig", mirror_ / "translation-prere" / "manifest.json.sig");
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  create_gate(*d, gate, "Main");
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  d->until([](const json& line) {
    return line.value("event", "") == "qx://phase" && line["payload"]["state"] == "complete";
  });
  ASSERT_EQ(test::run_status("cp -a " + test::shell_quote(gate) + " " + test::shell_quote(dir_ / "before")), 0);

  const std::string scope_text =
      "signature: translation manifest is out of scope: file \"Ragexe.exe\" is not under [\"data/\", "
      "\"SystemEN/\", \"System/\"] (this key may only ship translation data)";
  std::vector<json> events = install(*d, json::object());
  EXPECT_EQ(events, (std::vector<json>{{{"kind", "error"}, {"message", scope_text}}}));
  EXPECT_EQ(d->call("lang_status")["err"], scope_text);

  const std::string signature_text = "signature: manifest signature verification FAILED";
  events = install(*d, {{"variant", "prere"}});
  EXPECT_EQ(events, (std::vector<json>{{{"kind", "error"}, {"message", signature_text}}}));
  EXPECT_EQ(d->call("lang_status", {{"variant", "prere"}})["err"], signature_text);

  // A schema 1 release signed with the translation key is refused by the
  // translation's limits before it is read any further. (Above the copied
  // release 1: the publisher never lets a folder go back.)
  test::run_publisher({"v1", "--src", (dir_ / "client-src").string(), "--out", mirror_.string(), "--product",
                       "translation-prere", "--version", "2", "--key", "translation"});
  const std::string schema_text = "signature: translation manifests must be schema 2";
  events = install(*d, {{"variant", "prere"}});
  EXPECT_EQ(events, (std::vector<json>{{{"kind", "error"}, {"message", schema_text}}}));

  EXPECT_EQ(test::run_status("diff -r " + test::shell_quote(dir_ / "before") + " " + test::shell_quote(gate)), 0);
  EXPECT_EQ(d->finish(), 0);
}

// The translation keeps the release it last installed in the gate's
// "state.json" under its channel: a mirror that then offers an older one is
// refused and the gate stays as it was. A run with nothing to do puts back a
// lost manifest copy.
TEST_F(LangRoadTest, AnOlderReleaseThanTheLastSeenIsRefused) {
  publish_era("translation-prere", "2", kPreRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  create_gate(*d, gate, "Main");

  std::vector<json> events = install(*d, {{"variant", "prere"}});
  ASSERT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "2"}}));
  EXPECT_EQ(json::parse(get_file(gate / ".quillarc" / "state.json"))["last_versions"],
            (json{{"translation-prere", "2"}}));
  const fs::path copy = gate / ".quillarc" / "translation-prere" / "manifest.json";
  ASSERT_TRUE(fs::remove(copy));
  events = install(*d, {{"variant", "prere"}});
  EXPECT_EQ(events, (std::vector<json>{{{"conflicts", json::array()}, {"kind", "done"}, {"version", "2"}}}));
  EXPECT_EQ(get_file(copy), get_file(mirror_ / "translation-prere" / "manifest.json"));

  Files older = kPreRenewal;
  older["data/msgstringtable.txt"] = "older strings\n";
  publish_era("translation-prere", "1", older);
  ASSERT_EQ(test::run_status("cp -a " + test::shell_quote(gate) + " " + test::shell_quote(dir_ / "before")), 0);
  events = install(*d, {{"variant", "prere"}});
  EXPECT_EQ(events, (std::vector<json>{{{"kind", "error"},
                                        {"message",
                                         "mirror offered 1 which is OLDER than the last seen release; refusing"}}}));
  EXPECT_EQ(test::run_status("diff -r " + test::shell_quote(dir_ / "before") + " " + test::shell_quote(gate)), 0);
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(LangRoadTest, CancelDuringTheDownloadThenARerunCompletes) {
  publish_era("translation-prere", "1", kPreRenewal);
  // nginx sends the first second's worth at once: the limit must sit well
  // below the pack's size so the download outlasts a few beats.
  NginxServer nginx({mirror_}, dir_ / "nginx", {.limit_rate = "20k", .tls_cert = {}, .tls_key = {}});
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  create_gate(*d, gate, "Main");

  auto mark = d->mark();
  ASSERT_EQ(d->start("lang_install", {{"variant", "prere"}})["ok"], nullptr);
  d->until([](const json& line) { return is_lang(line) && line["payload"].contains("done"); });
  EXPECT_EQ(d->call("lang_install", {{"variant", "prere"}})["err"], "a translation-prere download is already running");
  ASSERT_EQ(d->call("cancel_job", {{"product", "translation-prere"}})["ok"], nullptr);
  json end = d->until(is_lang_end);
  EXPECT_EQ(end["payload"], (json{{"kind", "error"}, {"message", "cancelled"}}));
  std::vector<json> events = lang_events(d->since(mark));
  EXPECT_EQ(events.front(), (json{{"kind", "phase"}, {"phase", "downloading"}}));
  ASSERT_GE(events.size(), 3u);
  expect_beats_in_order(events);
  EXPECT_EQ(events[1]["phase"], "downloading");
  EXPECT_GT(events[1]["total"].get<std::uint64_t>(), 100'000u);
  EXPECT_FALSE(fs::exists(gate / "data" / "prere_only.txt"));

  // The channel is free again and a rerun completes, its beats counting up.
  events = install(*d, {{"variant", "prere"}});
  EXPECT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
  expect_beats_in_order(events);
  std::vector<std::uint64_t> downloaded;
  for (const json& beat : events) {
    if (beat.contains("done") && beat["phase"] == "downloading") downloaded.push_back(beat["done"]);
  }
  ASSERT_GE(downloaded.size(), 2u) << "the slow mirror leaves time for beats";
  EXPECT_GT(downloaded.back(), downloaded.front());
  EXPECT_TRUE(holds(gate, kPreRenewal));
  EXPECT_EQ(d->finish(), 0);
}

// Installs the client (schema 1) into a new gate "Main" at `gate`.
void sync_client(Driver& d, const fs::path& gate) {
  test::create_gate(d, gate);
  ASSERT_EQ(d.start("start_sync", {{"product", "client"}})["ok"], nullptr);
  d.until([](const json& line) {
    return line.value("event", "") == "qx://phase" && line["payload"]["state"] == "complete";
  });
}

bool is_beat(const json& line) { return is_lang(line) && line["payload"].contains("done"); }

// The page's PAUSE and RESUME reach a translation install through the job
// table, as they reach the client's: paused, the download holds where it
// stands (the beats go on with the same count, the taskbar shows paused);
// resumed, it goes on from there and completes.
TEST_F(LangRoadTest, PauseHoldsTheDownloadAndResumeCompletesIt) {
  publish_era("translation-prere", "1", kPreRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx", {.limit_rate = "20k", .tls_cert = {}, .tls_key = {}});
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  create_gate(*d, gate, "Main");

  ASSERT_EQ(d->start("lang_install", {{"variant", "prere"}})["ok"], nullptr);
  d->until([](const json& line) { return is_beat(line) && line["payload"]["done"] > 0; });
  const auto paused_at = d->mark();
  ASSERT_EQ(d->call("set_paused", {{"product", "translation-prere"}, {"paused", true}})["ok"], nullptr);
  // A beat read before the pause may still be on its way: the count is
  // taken from the one after it, and the next ones keep it.
  d->until(is_beat);
  const json held = d->until(is_beat)["payload"];
  ASSERT_EQ(held["phase"], "downloading") << held;
  ASSERT_LT(held["done"].get<std::uint64_t>(), held["total"].get<std::uint64_t>()) << held;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d->until(is_beat)["payload"], held);
  bool taskbar_paused = false;
  for (const json& line : d->since(paused_at)) {
    if (line.value("platform", "") == "taskbar" && line["state"] == "paused") taskbar_paused = true;
  }
  EXPECT_TRUE(taskbar_paused);
  EXPECT_FALSE(fs::exists(gate / "data" / "prere_only.txt"));

  ASSERT_EQ(d->call("set_paused", {{"product", "translation-prere"}, {"paused", false}})["ok"], nullptr);
  const std::uint64_t before = held["done"];
  d->until([before](const json& line) { return is_beat(line) && line["payload"]["done"].get<std::uint64_t>() > before; });
  const json end = d->until(is_lang_end);
  EXPECT_EQ(end["payload"], (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
  EXPECT_TRUE(holds(gate, kPreRenewal));
  EXPECT_EQ(d->call("lang_installed_local", {{"variant", "prere"}})["ok"], true);
  EXPECT_EQ(d->finish(), 0);
}

// Every file of `gate` with the SHA-256 of its bytes, working files (a
// download's staging file and ledger) left out.
Files gate_files(const fs::path& gate) {
  Files out;
  for (const auto& entry : fs::recursive_directory_iterator(gate)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".qxpart") || name.ends_with(".ledger")) continue;
    out[fs::relative(entry.path(), gate).generic_string()] = sha256_hex(get_file(entry.path()));
  }
  return out;
}

// CANCEL, which the page offers on a paused install, ends an era switch
// with nothing lost: the old era's files and records stay byte for byte,
// it stays the installed era, and the client is untouched.
TEST_F(LangRoadTest, CancellingAPausedEraSwitchKeepsTheOldEra) {
  publish_client();
  publish_era("translation-prere", "1", kPreRenewal);
  publish_era("translation", "1", kRenewal);
  const fs::path gate = dir_ / "gate";
  {
    NginxServer fast({mirror_}, dir_ / "nginx-fast");
    auto d = driver(fast.bases());
    sync_client(*d, gate);
    ASSERT_EQ(install(*d, {{"variant", "prere"}}).back()["kind"], "done");
    EXPECT_EQ(d->finish(), 0);
  }
  const Files before = gate_files(gate);
  ASSERT_TRUE(holds(gate, kClient));
  ASSERT_TRUE(holds(gate, kPreRenewal));

  NginxServer slow({mirror_}, dir_ / "nginx-slow", {.limit_rate = "20k", .tls_cert = {}, .tls_key = {}});
  auto d = driver(slow.bases());
  ASSERT_EQ(d->start("lang_install", json::object())["ok"], nullptr);
  d->until([](const json& line) { return is_beat(line) && line["payload"]["done"] > 0; });
  ASSERT_EQ(d->call("set_paused", {{"product", "translation"}, {"paused", true}})["ok"], nullptr);
  ASSERT_EQ(d->call("cancel_job", {{"product", "translation"}})["ok"], nullptr);
  const json end = d->until(is_lang_end);
  EXPECT_EQ(end["payload"], (json{{"kind", "error"}, {"message", "cancelled"}}));

  EXPECT_EQ(gate_files(gate), before);
  EXPECT_EQ(d->call("lang_installed_local", {{"variant", "prere"}})["ok"], true);
  EXPECT_EQ(d->call("lang_installed_local")["ok"], false);
  EXPECT_EQ(d->call("lang_status", {{"variant", "prere"}})["ok"]["installed"]["version"], "1");
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(LangRoadTest, ExtractingBeatsCountTheEntriesUpToTheTotal) {
  // The test build's extractor pauses after each entry: ten entries of 200 ms
  // outlast several beats however fast the machine is.
  Files pack;
  for (std::uint32_t i = 0; i < 10; ++i) pack[fmt::format("data/strings_{:02}.txt", i)] = pattern_bytes(3'000, i);
  publish_era("translation-prere", "1", pack);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases(), {"QX_PAUSE_AFTER_ENTRY_MS=200"});
  const fs::path gate = dir_ / "gate";
  create_gate(*d, gate, "Main");

  std::vector<json> events = install(*d, {{"variant", "prere"}});
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (json{{"kind", "phase"}, {"phase", "downloading"}}));
  EXPECT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
  expect_beats_in_order(events);
  std::vector<std::uint64_t> extracted;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    const json& beat = events[i];
    if (beat["phase"] != "extracting") continue;
    // Before the archive's directory is read the total is not known yet.
    if (beat["done"] != 0) {
      EXPECT_EQ(beat["total"], pack.size()) << beat;
    }
    extracted.push_back(beat["done"]);
  }
  ASSERT_GE(extracted.size(), 2u) << json(events).dump();
  EXPECT_GT(extracted.back(), extracted.front()) << json(events).dump();
  EXPECT_TRUE(holds(gate, pack));
  EXPECT_EQ(d->finish(), 0);
}

// The old era's pack sits below the gate root and holds files named like the
// client's root files: switching eras removes the old era's own files there,
// never the client's.
TEST_F(LangRoadTest, AnEraSwitchRemovesTheOldErasFilesWhereTheyWereExtracted) {
  publish_client();
  const Files textures = {
      {"Ragexe.exe", "a texture, not the client\n"},
      {"readme.txt", "a texture's readme\n"},
      {"sky.bmp", pattern_bytes(5'000, 21)},
  };
  publish_era("translation-prere", "1", textures, nullptr, {{"extract_to", "data/texture"}});
  publish_era("translation", "1", kRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  sync_client(*d, gate);

  std::vector<json> events = install(*d, {{"variant", "prere"}});
  ASSERT_EQ(events.back()["kind"], "done") << events.back();
  Files placed;
  for (const auto& [path, data] : textures) placed["data/texture/" + path] = data;
  ASSERT_TRUE(holds(gate, placed));
  ASSERT_TRUE(holds(gate, kClient));

  events = install(*d, json::object());
  ASSERT_EQ(events.back()["kind"], "done") << events.back();
  EXPECT_TRUE(holds(gate, kClient));
  EXPECT_TRUE(holds(gate, kRenewal));
  for (const auto& [path, data] : placed) EXPECT_FALSE(fs::exists(gate / path)) << path;
  EXPECT_FALSE(fs::exists(gate / ".quillarc" / "translation-prere"));
  EXPECT_NE(log_text().find("lang: removed 3 file(s) left by the previous era"), std::string::npos) << log_text();
  EXPECT_EQ(d->finish(), 0);
}

// A release whose archive holds an entry outside the translation's folders
// is refused before any of its removed paths is deleted or any loose file
// written: the gate, records included, stays byte for byte as it was.
TEST_F(LangRoadTest, AReleaseWithAnArchiveEntryOutOfScopeChangesNothing) {
  publish_client();
  publish_era("translation", "1", kRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  sync_client(*d, gate);
  ASSERT_EQ(install(*d, json::object()).back()["kind"], "done");

  Files next = kRenewal;
  next.erase("data/renewal_only.txt");
  next["data/msgstringtable.txt"] = "renewal strings, second release\n";
  next["Ragexe.exe"] = "not the client\n";
  publish_era("translation", "2", next, nullptr, json::object(),
              {{"removed", json::array({"data/renewal_only.txt"})}},
              {{"data/loose.txt", "a loose file\n"}, {"System/loose.lub", pattern_bytes(70'000, 22)}});
  // The manifest lists only what is in scope; the archive still holds the
  // client's name.
  unlist_pack_file("translation", "Ragexe.exe");
  ASSERT_EQ(test::run_status("cp -a " + test::shell_quote(gate) + " " + test::shell_quote(dir_ / "before")), 0);

  std::vector<json> events = install(*d, json::object());
  EXPECT_EQ(events.back(),
            (json{{"kind", "error"},
                  {"message",
                   "signature: translation manifest is out of scope: archive entry \"Ragexe.exe\" is not under "
                   "[\"data/\", \"SystemEN/\", \"System/\"] (this key may only ship translation data)"}}));
  EXPECT_EQ(test::run_status("diff -r --no-dereference " + test::shell_quote(dir_ / "before") + " " +
                             test::shell_quote(gate)),
            0);
  EXPECT_EQ(d->call("lang_installed_local")["ok"], true);
  EXPECT_EQ(d->call("lang_status")["ok"]["installed"]["version"], "1");
  EXPECT_EQ(d->finish(), 0);
}

// Both eras write the same folders: started back to back (the second line
// read before the first is answered), one is admitted and the other refused,
// on fresh gates again and again; the gate ends as the admitted era's
// release and the local and remote status say the same.
TEST_F(LangRoadTest, OnlyOneEraInstallsAtATime) {
  publish_era("translation-prere", "1", kPreRenewal);
  publish_era("translation", "1", kRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const std::map<std::string, std::pair<std::string, const Files*>> eras = {
      {"translation-prere", {"prere", &kPreRenewal}}, {"translation", {"translation", &kRenewal}}};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const fs::path gate = dir_ / "games" / fmt::format("g{}", round);
    create_gate(*d, gate, fmt::format("G{}", round));
    // Alternate which era asks first.
    const std::vector<std::string> order = round % 2 == 0 ? std::vector<std::string>{"translation-prere", "translation"}
                                                          : std::vector<std::string>{"translation", "translation-prere"};
    const auto mark = d->mark();
    for (const std::string& channel : order) d->send("lang_install", {{"variant", eras.at(channel).first}});
    std::vector<json> answers;
    while (answers.size() < 2) answers.push_back(d->until([](const json& line) { return line.contains("id"); }));
    std::vector<std::string> refusals;
    for (const json& answer : answers) {
      if (answer.contains("ok")) {
        EXPECT_EQ(answer["ok"], nullptr) << answer;
      } else {
        refusals.push_back(answer["err"]);
      }
    }
    ASSERT_EQ(refusals.size(), 1u) << json(answers).dump();
    d->until(is_lang_end);
    std::vector<json> ends;
    for (const json& event : lang_events(d->since(mark))) {
      if (event["kind"] != "phase") ends.push_back(event);
    }
    ASSERT_EQ(ends.size(), 1u) << json(ends).dump();
    EXPECT_EQ(ends[0]["kind"], "done") << ends[0];
    // The refusal names the era that runs; that era's release is what the
    // gate holds.
    std::string winner;
    for (const auto& [channel, era] : eras) {
      if (refusals[0] == fmt::format("a {} download is already running", channel)) winner = channel;
    }
    ASSERT_FALSE(winner.empty()) << refusals[0];
    EXPECT_TRUE(holds(gate, *eras.at(winner).second));
    for (const auto& [channel, era] : eras) {
      const bool installed = channel == winner;
      EXPECT_EQ(d->call("lang_installed_local", {{"variant", era.first}})["ok"], installed) << channel;
      const json status = d->call("lang_status", {{"variant", era.first}})["ok"];
      EXPECT_EQ(status["installed"].is_null(), !installed) << status;
    }
    if (winner == "translation") {
      EXPECT_FALSE(fs::exists(gate / "data" / "prere_only.txt"));
    } else {
      EXPECT_FALSE(fs::exists(gate / "data" / "renewal_only.txt"));
    }
  }
  EXPECT_EQ(d->finish(), 0);
}

// Names this program writes only for the length of a step.
std::vector<std::string> working_files(const fs::path& gate) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(gate)) {
    const std::string name = entry.path().filename().string();
    for (std::string_view end : {".qxpart", ".ledger", ".qxtmp", ".tmp", ".bak"}) {
      if (name.ends_with(end)) out.push_back(fs::relative(entry.path(), gate).generic_string());
    }
  }
  return out;
}

// An era switch killed right before each of its renames in turn (the test
// build's kill point), one run per point, then run again: the gate ends as
// the new era's release, with nothing left of the old era and no working
// file.
TEST_F(LangRoadTest, AnEraSwitchKilledBeforeEachRenameEndsAsTheNewEra) {
  publish_era("translation-prere", "1", kPreRenewal);
  publish_era("translation", "1", kRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  const fs::path gate = dir_ / "gate";
  {
    auto d = driver(nginx.bases());
    create_gate(*d, gate, "Main");
    ASSERT_EQ(install(*d, {{"variant", "prere"}}).back()["kind"], "done");
    ASSERT_EQ(d->finish(), 0);
  }
  ASSERT_TRUE(holds(gate, kPreRenewal));
  snapshot_gate();

  unsigned killed = 0;
  for (unsigned n = 1;; ++n) {
    ASSERT_LT(n, 100u) << "no end to the renames";
    SCOPED_TRACE(fmt::format("killed before rename {}", n));
    restore_gate();
    const KilledInstall run = install_killed_before_rename(nginx, n);
    if (run.ended && run.status == 0) break;  // fewer than n renames: every point is done
    ASSERT_EQ(run.status, 86);
    ++killed;

    auto d = driver(nginx.bases());
    const std::vector<json> events = install(*d, json::object());
    EXPECT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
    EXPECT_TRUE(holds(gate, kRenewal));
    EXPECT_FALSE(fs::exists(gate / "data" / "prere_only.txt"));
    EXPECT_FALSE(fs::exists(gate / ".quillarc" / "translation-prere"));
    EXPECT_FALSE(fs::exists(gate / "data.zip"));
    EXPECT_EQ(working_files(gate), std::vector<std::string>{});
    EXPECT_EQ(d->call("lang_installed_local")["ok"], true);
    EXPECT_EQ(d->call("lang_installed_local", {{"variant", "prere"}})["ok"], false);
    EXPECT_EQ(d->finish(), 0);
  }
  EXPECT_TRUE(holds(gate, kRenewal));
  EXPECT_FALSE(fs::exists(gate / "data" / "prere_only.txt"));
  // The archive, its three files, the records, the manifest copy and the
  // release record are each replaced by a rename.
  EXPECT_GE(killed, 6u);
}


// Over an untouched client the translation replaces the client's own files
// and the other era's without a word; only a file the player changed is kept
// and reported. A switch of eras keeps a file the client lists that only the
// old era overlaid (the client's next verify puts the client's bytes back),
// and the status reads the installed era with its version after each run.
TEST_F(LangRoadTest, OnlyThePlayersOwnEditsAreKept) {
  Files client = kClient;
  client["data/msgstringtable.txt"] = "the client's strings\n";
  client["data/clientinfo.xml"] = "<clientinfo>the client's</clientinfo>\n";
  client["data/idnum2itemdesctable.txt"] = "the client's item texts\n";
  publish_client(client);
  const Files prere = {
      {"data/msgstringtable.txt", "pre-renewal strings\n"},
      {"data/clientinfo.xml", "<clientinfo>pre-renewal</clientinfo>\n"},
      {"data/idnum2itemdesctable.txt", "pre-renewal item texts\n"},
      {"data/prere_only.txt", "only in pre-renewal\n"},
  };
  // Pre-Renewal ships the item table beside its archive, as a loose file.
  const Files prere_loose = {{"System/iteminfo_en.lub", "pre-renewal item info\n"}};
  publish_era("translation-prere", "1", prere, nullptr, json::object(), json::object(), prere_loose);
  const Files renewal = {
      {"data/msgstringtable.txt", "renewal strings\n"},
      {"data/clientinfo.xml", "<clientinfo>renewal</clientinfo>\n"},
      {"data/renewal_only.txt", "only in renewal\n"},
      {"System/iteminfo_en.lub", "renewal item info\n"},
  };
  publish_era("translation", "2", renewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  sync_client(*d, gate);
  ASSERT_TRUE(holds(gate, client));
  const std::string edit = "<clientinfo>the player's</clientinfo>\n";
  put_file(gate / "data" / "clientinfo.xml", edit);

  // The first install, as the page starts it: takeUpdates false.
  std::vector<json> events = install(*d, {{"variant", "prere"}, {"takeUpdates", false}});
  EXPECT_EQ(events.back(), (json{{"conflicts", json::array({"data/clientinfo.xml"})}, {"kind", "done"}, {"version", "1"}}));
  Files placed = prere;
  placed.erase("data/clientinfo.xml");
  EXPECT_TRUE(holds(gate, placed));
  EXPECT_TRUE(holds(gate, prere_loose));
  EXPECT_EQ(get_file(gate / "data" / "clientinfo.xml"), edit);
  EXPECT_FALSE(fs::exists(gate / "data" / "msgstringtable.txt.bak"));
  EXPECT_FALSE(fs::exists(gate / "data" / "clientinfo.xml.bak"));
  json status = d->call("lang_status", {{"variant", "prere"}})["ok"];
  EXPECT_EQ(status["installed"],
            (json{{"date", "1"}, {"message", "your current translation"}, {"short", "1"}, {"version", "1"}}))
      << status;
  EXPECT_EQ(status["update"], false);
  EXPECT_EQ(d->call("lang_installed_local", {{"variant", "prere"}})["ok"], true);
  EXPECT_EQ(d->call("lang_status")["ok"]["installed"], nullptr);

  // The switch: Pre-Renewal's files, its loose one among them, are replaced
  // silently; the player's edit is kept and reported again.
  events = install(*d, json::object());
  EXPECT_EQ(events.back(), (json{{"conflicts", json::array({"data/clientinfo.xml"})}, {"kind", "done"}, {"version", "2"}}));
  placed = renewal;
  placed.erase("data/clientinfo.xml");
  EXPECT_TRUE(holds(gate, placed));
  EXPECT_EQ(get_file(gate / "data" / "clientinfo.xml"), edit);
  EXPECT_FALSE(fs::exists(gate / "data" / "prere_only.txt"));
  // Renewal does not ship the item texts, which the client lists: the file
  // stays until the client's verify puts the client's bytes back.
  EXPECT_EQ(get_file(gate / "data" / "idnum2itemdesctable.txt"), "pre-renewal item texts\n");
  EXPECT_EQ(working_files(gate), std::vector<std::string>{});
  status = d->call("lang_status")["ok"];
  EXPECT_EQ(status["installed"]["version"], "2") << status;
  EXPECT_EQ(d->call("lang_installed_local")["ok"], true);
  EXPECT_EQ(d->call("lang_status", {{"variant", "prere"}})["ok"]["installed"], nullptr);
  EXPECT_EQ(d->call("lang_installed_local", {{"variant", "prere"}})["ok"], false);

  ASSERT_EQ(d->start("start_verify", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(d->until(test::is_final_phase)["payload"]["state"], "complete");
  EXPECT_EQ(get_file(gate / "data" / "idnum2itemdesctable.txt"), client.at("data/idnum2itemdesctable.txt"));
  EXPECT_TRUE(holds(gate, placed));
  EXPECT_EQ(get_file(gate / "data" / "clientinfo.xml"), edit);
  EXPECT_EQ(d->finish(), 0);
}

// The client and the translation write the same files: while one runs, the
// other is refused with a busy text naming the running one, a verify and a
// sync of either side alike; the running install ends with its own bytes in
// place and reads installed.
TEST_F(LangRoadTest, AClientJobAndATranslationJobNeverOverlapOnAGate) {
  publish_client();
  publish_era("translation-prere", "1", kPreRenewal);
  publish_era("translation", "1", kRenewal);
  const fs::path gate = dir_ / "gate";
  {
    NginxServer fast({mirror_}, dir_ / "nginx-fast");
    auto d = driver(fast.bases());
    sync_client(*d, gate);
    ASSERT_TRUE(holds(gate, kClient));
    EXPECT_EQ(d->finish(), 0);
  }
  // A slow mirror keeps each job running while the other side asks.
  NginxServer slow({mirror_}, dir_ / "nginx-slow", {.limit_rate = "20k", .tls_cert = {}, .tls_key = {}});
  auto d = driver(slow.bases());

  ASSERT_EQ(d->start("lang_install", {{"variant", "prere"}})["ok"], nullptr);
  d->until([](const json& line) { return is_beat(line) && line["payload"]["done"] > 0; });
  const std::string busy = "a translation-prere download is already running";
  EXPECT_EQ(d->call("start_sync", {{"product", "client"}})["err"], busy);
  EXPECT_EQ(d->call("start_verify", {{"product", "client"}})["err"], busy);
  EXPECT_EQ(d->call("start_sync", {{"product", "translation"}})["err"], busy);
  EXPECT_EQ(d->call("start_verify", {{"product", "translation"}})["err"], busy);
  EXPECT_EQ(d->call("lang_install")["err"], busy);
  const json end = d->until(is_lang_end);
  EXPECT_EQ(end["payload"], (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
  EXPECT_TRUE(holds(gate, kPreRenewal));
  EXPECT_EQ(d->call("lang_status", {{"variant", "prere"}})["ok"]["installed"]["version"], "1");
  EXPECT_EQ(d->call("lang_installed_local", {{"variant", "prere"}})["ok"], true);

  // The other way round: a client repair under way refuses the translation.
  put_file(gate / "Ragexe.exe", "damaged\n");
  // Admitted once answered: the repair's download then takes seconds.
  ASSERT_EQ(d->start("start_verify", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(d->call("lang_install")["err"], "a client download is already running");
  EXPECT_EQ(d->call("lang_install", {{"variant", "prere"}})["err"], "a client download is already running");
  ASSERT_EQ(d->call("cancel_job", {{"product", "client"}})["ok"], nullptr);
  d->until(test::is_final_phase);
  EXPECT_TRUE(holds(gate, kPreRenewal));
  EXPECT_EQ(d->call("lang_installed_local", {{"variant", "prere"}})["ok"], true);
  EXPECT_EQ(d->finish(), 0);
}

// Closing the window while a large release is being extracted ends the
// process at once: the extraction stops between entries (the test build
// pauses after each, so finishing all would take minutes). The next run
// installs the release and leaves no working file.
TEST_F(LangRoadTest, ClosingDuringALongExtractionEndsPromptlyAndTheNextRunLeavesNoWorkingFile) {
  Files pack;
  for (std::uint32_t i = 0; i < 20'000; ++i) pack[fmt::format("data/texts/{:03}/{:05}.txt", i / 100, i)] = fmt::format("entry {}\n", i);
  publish_era("translation", "1", pack);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  const fs::path gate = dir_ / "gate";
  {
    auto d = driver(nginx.bases(), {"QX_PAUSE_AFTER_ENTRY_MS=20"});
    create_gate(*d, gate, "Main");
    ASSERT_EQ(d->start("lang_install")["ok"], nullptr);
    d->until([](const json& line) {
      return is_beat(line) && line["payload"]["phase"] == "extracting" && line["payload"]["done"] > 0;
    });
    const auto closed = std::chrono::steady_clock::now();
    d->close_input();
    const int status = d->wait_exit(std::chrono::seconds(2));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
    EXPECT_EQ(status, 0) << "the driver had not ended 2 s after the close (" << took << " s)";
  }
  auto d = driver(nginx.bases());
  const std::vector<json> events = install(*d, json::object());
  EXPECT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
  EXPECT_TRUE(holds(gate, pack));
  EXPECT_EQ(working_files(gate), std::vector<std::string>{});
  EXPECT_EQ(d->call("lang_status")["ok"]["installed"]["version"], "1");
  EXPECT_EQ(d->finish(), 0);
}

// An era switch killed before each of its renames in turn (the test build's
// kill point), then the old era asked for again: whatever the kill left, the
// gate ends as the old era's alone, with nothing of the new era and no
// working file.
TEST_F(LangRoadTest, AnEraSwitchKilledMidwayIsUndoneByTheOldEra) {
  publish_client();
  publish_era("translation-prere", "1", kPreRenewal);
  publish_era("translation", "1", kRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  const fs::path gate = dir_ / "gate";
  {
    auto d = driver(nginx.bases());
    sync_client(*d, gate);
    ASSERT_EQ(install(*d, {{"variant", "prere"}}).back()["kind"], "done");
    ASSERT_EQ(d->finish(), 0);
  }
  snapshot_gate();

  bool mixed = false;  // some kill left a file of the new era in place
  for (unsigned n = 1;; ++n) {
    ASSERT_LT(n, 100u) << "no end to the renames";
    SCOPED_TRACE(fmt::format("killed before rename {}", n));
    restore_gate();
    const KilledInstall run = install_killed_before_rename(nginx, n);
    if (run.ended && run.status == 0) break;  // fewer than n renames: every point is done
    ASSERT_EQ(run.status, 86);
    for (const auto& [path, data] : kRenewal) {
      if (fs::exists(gate / path) && get_file(gate / path) == data) mixed = true;
    }

    auto d = driver(nginx.bases());
    const std::vector<json> events = install(*d, {{"variant", "prere"}});
    EXPECT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
    EXPECT_TRUE(holds(gate, kPreRenewal));
    EXPECT_TRUE(holds(gate, kClient));
    EXPECT_FALSE(fs::exists(gate / "data" / "renewal_only.txt"));
    EXPECT_FALSE(fs::exists(gate / ".quillarc" / "translation"));
    EXPECT_FALSE(fs::exists(gate / "data.zip"));
    EXPECT_EQ(working_files(gate), std::vector<std::string>{});
    EXPECT_EQ(d->call("lang_installed_local")["ok"], false);
    EXPECT_EQ(d->call("lang_status", {{"variant", "prere"}})["ok"]["installed"]["version"], "1");
    EXPECT_EQ(d->finish(), 0);
  }
  EXPECT_TRUE(mixed) << "no kill fell between the new era's files";
}


// An era whose release ships no archive named "data.zip" reads installed at
// the release the gate recorded, under the names the page sends; so does the
// era after a switch, and the era it replaced reads not installed.
TEST_F(LangRoadTest, AnEraWithoutADataArchiveReadsInstalledAtItsRelease) {
  publish_client();
  publish_era("translation", "4", kRenewal, nullptr, {{"name", "english.zip"}});
  publish_era("translation-prere", "2", kPreRenewal, nullptr, {{"name", "english-prere.zip"}});
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  sync_client(*d, gate);
  struct Era {
    const char* variant;
    const char* other;
    const char* version;
    const Files& files;
  };
  for (const Era& era : {Era{"translation", "translation-prere", "4", kRenewal},
                         Era{"translation-prere", "translation", "2", kPreRenewal}}) {
    SCOPED_TRACE(era.variant);
    const std::vector<json> events = install(*d, {{"variant", era.variant}, {"takeUpdates", false}});
    ASSERT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", era.version}}));
    EXPECT_TRUE(holds(gate, era.files));
    const json status = d->call("lang_status", {{"variant", era.variant}})["ok"];
    EXPECT_EQ(status["installed"], (json{{"date", era.version}, {"message", "your current translation"},
                                         {"short", era.version}, {"version", era.version}}))
        << status;
    EXPECT_EQ(status["latest"]["version"], era.version);
    EXPECT_EQ(status["update"], false);
    EXPECT_EQ(d->call("lang_installed_local", {{"variant", era.variant}})["ok"], true);
    EXPECT_EQ(d->call("lang_installed_local", {{"variant", era.other}})["ok"], false);
    EXPECT_EQ(d->call("lang_status", {{"variant", era.other}})["ok"]["installed"], nullptr);
  }
  EXPECT_EQ(d->finish(), 0);
}


// The gate holds client 1 while the mirrors offer 2, which changed the
// strings table the translation also ships: the table holds client 1's
// bytes, which are the client's, not the player's. The translation replaces
// it without a conflict or a copy kept, as the page starts it and with
// takeUpdates; the client's sync to 2 then leaves the translation's bytes.
TEST_F(LangRoadTest, ATranslationOverAClientOneReleaseBehindFindsNoConflict) {
  Files client = kClient;
  client["data/msgstringtable.txt"] = "the client's strings, release 1\n";
  Files newer = client;
  newer["data/msgstringtable.txt"] = "the client's strings, release 2\n";
  publish_era("translation", "1", kRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  for (const bool take_updates : {false, true}) {
    SCOPED_TRACE(fmt::format("takeUpdates {}", take_updates));
    // The mirror starts over at release 1 (the publisher never goes back
    // over a release a folder holds).
    fs::remove_all(mirror_ / "client");
    publish_client(client, "1");
    const fs::path gate = dir_ / "games" / fmt::format("take-{}", take_updates);
    create_gate(*d, gate, fmt::format("Take {}", take_updates));
    ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
    ASSERT_EQ(d->until(test::is_final_phase)["payload"]["state"], "complete");
    publish_client(newer, "2");

    const std::vector<json> events = install(*d, {{"takeUpdates", take_updates}});
    EXPECT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
    EXPECT_TRUE(holds(gate, kRenewal));
    EXPECT_FALSE(fs::exists(gate / "data" / "msgstringtable.txt.bak"));

    ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
    const json synced = d->until(test::is_final_phase)["payload"];
    EXPECT_EQ(synced["message"], "Quill Client · release 2") << synced;
    EXPECT_TRUE(holds(gate, kRenewal));
    EXPECT_EQ(d->call("status", {{"product", "client"}})["ok"]["state"], "uptodate");
  }
  EXPECT_EQ(d->finish(), 0);
}

// A translation path that holds the bytes of the client release the gate
// holds (as an older program left it, keeping the client's table as the
// player's edit) is the client's: its status offers the update and its sync
// puts the current client's bytes there, for a schema 1 and a schema 3
// client alike; the translation's own files stay.
TEST_F(LangRoadTest, AClientSyncUpdatesATranslationPathHoldingTheOlderClientsBytes) {
  for (const int schema : {1, 3}) {
    SCOPED_TRACE(fmt::format("schema {}", schema));
    Files client = kClient;
    client["data/msgstringtable.txt"] = "the client's strings, release 1\n";
    Files newer = client;
    newer["data/msgstringtable.txt"] = "the client's strings, release 2\n";
    const auto publish = [&](const Files& files, const std::string& version) {
      if (schema == 1) {
        publish_client(files, version);
      } else {
        publish_client_pack(files, version);
      }
    };
    fs::remove_all(mirror_);
    publish(client, "1");
    publish_era("translation", "1", kRenewal);
    NginxServer nginx({mirror_}, dir_ / fmt::format("nginx-{}", schema));
    auto d = std::make_unique<Driver>(exe_, dir_ / fmt::format("xdg-{}", schema), nginx.bases());
    const fs::path gate = dir_ / fmt::format("gate-{}", schema);
    create_gate(*d, gate, "Main");
    ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
    ASSERT_EQ(d->until(test::is_final_phase)["payload"]["state"], "complete");
    ASSERT_EQ(install(*d, json::object()).back()["kind"], "done");
    ASSERT_TRUE(holds(gate, kRenewal));
    put_file(gate / "data" / "msgstringtable.txt", client.at("data/msgstringtable.txt"));

    publish(newer, "2");
    EXPECT_EQ(d->call("status", {{"product", "client"}})["ok"]["state"], "update");
    ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
    const json synced = d->until(test::is_final_phase)["payload"];
    EXPECT_EQ(synced["state"], "complete") << synced;
    EXPECT_EQ(get_file(gate / "data" / "msgstringtable.txt"), newer.at("data/msgstringtable.txt"));
    Files translated = kRenewal;
    translated.erase("data/msgstringtable.txt");
    EXPECT_TRUE(holds(gate, translated));
    EXPECT_EQ(d->call("status", {{"product", "client"}})["ok"]["state"], "uptodate");
    EXPECT_EQ(d->finish(), 0);
  }
}

// An era switch while the mirrors no longer serve the client's list: the
// client's files are known from the gate's own record of its release, so a
// file the client lists that the old era overlaid stays, and so does every
// other file of the client.
TEST_F(LangRoadTest, AnEraSwitchWithoutTheClientsListKeepsEveryClientFile) {
  Files client = kClient;
  client["data/tr.txt"] = "the client's tr\n";
  publish_client(client);
  Files renewal = kRenewal;
  renewal["data/tr.txt"] = "renewal tr\n";
  publish_era("translation", "1", renewal);
  publish_era("translation-prere", "1", kPreRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  sync_client(*d, gate);
  ASSERT_EQ(install(*d, json::object()).back()["kind"], "done");
  ASSERT_TRUE(holds(gate, renewal));
  fs::remove(mirror_ / "client" / "manifest.json");
  fs::remove(mirror_ / "client" / "manifest.json.sig");

  const std::vector<json> events = install(*d, {{"variant", "prere"}});
  EXPECT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
  EXPECT_TRUE(holds(gate, kPreRenewal));
  EXPECT_EQ(get_file(gate / "data" / "tr.txt"), "renewal tr\n");
  client.erase("data/tr.txt");
  EXPECT_TRUE(holds(gate, client));
  EXPECT_FALSE(fs::exists(gate / "data" / "renewal_only.txt"));
  EXPECT_EQ(d->finish(), 0);
}

// An archive entry the translation's own list does not name never replaces
// a file the client's signed list names: the client's bytes stay.
TEST_F(LangRoadTest, AnUnlistedArchiveEntryNeverReplacesAClientFile) {
  Files client = kClient;
  client["data/clientinfo.xml"] = "<clientinfo>the client's</clientinfo>\n";
  publish_client(client);
  Files renewal = kRenewal;
  renewal["data/clientinfo.xml"] = "<clientinfo>unsigned</clientinfo>\n";
  publish_era("translation", "1", renewal);
  unlist_pack_file("translation", "data/clientinfo.xml");
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  sync_client(*d, gate);

  const std::vector<json> events = install(*d, json::object());
  EXPECT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
  EXPECT_TRUE(holds(gate, client));
  EXPECT_TRUE(holds(gate, kRenewal));
  EXPECT_EQ(d->finish(), 0);
}

// A gate whose client an older program synced keeps no list of the
// client's files; with the mirrors a release ahead, no file there can be
// told from the player's edit, so the translation asks for the client's
// update first and changes nothing; after the client's sync it installs.
TEST_F(LangRoadTest, ATranslationOverAClientWithoutItsRecordAsksForTheClientsUpdate) {
  Files client = kClient;
  client["data/msgstringtable.txt"] = "the client's strings, release 1\n";
  publish_client(client, "1");
  publish_era("translation", "1", kRenewal);
  NginxServer nginx({mirror_}, dir_ / "nginx");
  auto d = driver(nginx.bases());
  const fs::path gate = dir_ / "gate";
  sync_client(*d, gate);
  ASSERT_TRUE(fs::remove(gate / ".quillarc" / "manifest.json"));
  Files newer = client;
  newer["data/msgstringtable.txt"] = "the client's strings, release 2\n";
  publish_client(newer, "2");
  ASSERT_EQ(test::run_status("cp -a " + test::shell_quote(gate) + " " + test::shell_quote(dir_ / "before")), 0);

  std::vector<json> events = install(*d, json::object());
  EXPECT_EQ(events.back(),
            (json{{"kind", "error"}, {"message", "update the client first, then add the translation"}}));
  EXPECT_EQ(test::run_status("diff -r --no-dereference " + test::shell_quote(dir_ / "before") + " " +
                             test::shell_quote(gate)),
            0);
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  ASSERT_EQ(d->until(test::is_final_phase)["payload"]["state"], "complete");
  events = install(*d, json::object());
  EXPECT_EQ(events.back(), (json{{"conflicts", json::array()}, {"kind", "done"}, {"version", "1"}}));
  EXPECT_TRUE(holds(gate, kRenewal));
  EXPECT_EQ(d->finish(), 0);
}

}  // namespace
}  // namespace qx
