// Hostile releases and odd gate contents through the headless driver against
// nginx: control characters and the program's working names in paths from
// outside, paths listed twice or listed and removed, a pipe where a file
// belongs (with a cancel during the scan), a crash after the last record, a
// folder where a file belongs. Each ends with its clear error or a correct
// gate, the player's files in the gate keep their bytes on an error, and
// nothing beside the gate changes.
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/headless_process.hpp"
#include "base/sha256.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"
#include "support/signing.hpp"
#include "support/zip_writer.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::get_file;
using test::HeadlessProcess;
using test::NginxServer;
using test::pattern_bytes;
using test::put_file;

// path -> what stands there, folders aside: the SHA-256 of a small regular
// file, the size of a large one (sparse files of a gigabyte are never read),
// or the kind of anything else.
using Listing = std::map<std::string, std::string>;

Listing listing(const fs::path& root, bool with_state = false) {
  Listing out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (!with_state && it->path().filename() == ".quillarc") {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status st = it->symlink_status();
    if (fs::is_regular_file(st)) {
      const auto size = fs::file_size(it->path());
      out[rel] = size > (1u << 20) ? fmt::format("{} bytes", size) : sha256_hex(get_file(it->path()));
    } else if (fs::is_fifo(st)) {
      out[rel] = "fifo";
    } else if (!fs::is_directory(st)) {
      out[rel] = "other";
    }
  }
  return out;
}

// One world per case: release sources, a mirror, the folder holding the gate
// with a file of the player's beside it, nginx and the driver.
struct Scene {
  explicit Scene(const fs::path& root)
      : src(root / "src"), mirror(root / "mirror"), games(root / "games"), gate(games / "Main"),
        exe(test::install_driver(root / "bin")), xdg(root / "xdg"), nginx_dir(root / "nginx") {
    put_file(games / "sentinel.txt", "beside the gate\n");
  }

  // A schema 1 release of `src`; more publisher arguments after.
  void publish_v1(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args{"v1", "--src", src.string(), "--out", mirror.string(), "--product", "client",
                                  "--version", "1", "--title", "Quill Client", "--segment-size", "65536"};
    args.insert(args.end(), more.begin(), more.end());
    test::run_publisher(args);
  }
  // A schema 2 release from a recipe's product entry.
  void publish_recipe(json product) const {
    product["product"] = "client";
    product["schema"] = 2;
    product["title"] = "Quill Client";
    product["segment_size"] = 65536;
    put_file(src / "recipe.json", json{{"products", json::array({product})}}.dump(2));
    test::run_publisher({"recipe", (src / "recipe.json").string(), "--out", mirror.string()});
  }
  fs::path manifest_file() const { return mirror / "client" / "manifest.json"; }
  // Rewrites the served manifest and signs it again: what a hostile but
  // key-holding publisher could serve.
  void retouch(const std::function<void(json&)>& change) const {
    json manifest = json::parse(get_file(manifest_file()));
    change(manifest);
    put_file(manifest_file(), manifest.dump(2));
    test::run_publisher({"sign", manifest_file().string(), "--key", "main"});
  }

  fs::path src, mirror, games, gate, exe, xdg, nginx_dir;
};

// The driver, speaking for one test. Lines met while waiting for an answer
// are kept for the next reads, so no phase is missed.
class Session {
 public:
  Session(const Scene& scene, const std::string& mirror)
      : process_(scene.exe,
                 {"--main-key", test::test_key(1).public_hex, "--translation-key", test::test_key(2).public_hex},
                 {"XDG_CONFIG_HOME=" + scene.xdg.string(), "QUILLARC_MIRRORS=" + mirror}) {}

  json call(const std::string& cmd, const json& args = json::object()) {
    const int id = ++id_;
    process_.send(id, cmd, args);
    for (;;) {
      json line = read();
      if (line.contains("id") && line["id"] == id) return line;
      pending_.push_back(std::move(line));
    }
  }
  json next() {
    if (pending_.empty()) return read();
    json line = std::move(pending_.front());
    pending_.pop_front();
    return line;
  }
  // Reads until the client's job ends; gives the final phase's payload.
  // `on_phase` sees every phase before.
  json until_final_phase(const std::function<void(const json&)>& on_phase = {}) {
    for (;;) {
      const json line = next();
      if (line.value("event", "") != "qx://phase") continue;
      const std::string state = line["payload"]["state"];
      if (state == "complete" || state == "uptodate" || state == "error") return line["payload"];
      if (on_phase) on_phase(line["payload"]);
    }
  }
  json sync() {
    json answer = test::start_when_free(*this, "start_sync", {{"product", "client"}, {"takeUpdates", false}});
    EXPECT_EQ(answer["ok"], nullptr) << answer;
    return until_final_phase();
  }
  int finish() { return process_.finish(); }

 private:
  json read() {
    auto line = process_.next(std::chrono::seconds(120));
    if (!line) {
      // The last lines say where it stopped.
      std::string last;
      for (const json& seen : last_) last += "\n  " + seen.dump();
      throw std::runtime_error("driver went quiet after:" + last);
    }
    last_.push_back(*line);
    if (last_.size() > 8) last_.pop_front();
    return *line;
  }

  HeadlessProcess process_;
  std::deque<json> pending_;
  std::deque<json> last_;
  int id_ = 0;
};

// A pack of "victim.txt" and "other.txt" whose served archive is replaced by
// one with the given entries (the manifest's digest of it fixed and signed).
void publish_pack_with_entries(const Scene& s, const std::vector<std::pair<std::string, std::string>>& entries) {
  put_file(s.src / "pack" / "victim.txt", "release bytes\n");
  put_file(s.src / "pack" / "other.txt", "other\n");
  s.publish_recipe({{"version", "1"},
                    {"artifacts", json::array({{{"name", "data.zip"}, {"role", "pack"}, {"version", "1"},
                                                {"src", "pack"}, {"method", 0}, {"segments", false}}})}});
  const fs::path archive = s.mirror / "client" / "payload" / "data.zip";
  test::write_zip(archive, entries, test::kZipStored);
  const std::string bytes = get_file(archive);
  s.retouch([&](json& m) {
    m["artifacts"][0]["size"] = bytes.size();
    m["artifacts"][0]["sha256"] = sha256_hex(bytes);
  });
}

// A schema 2 client: a pack with a patch chain up to `version`.
json client_release(int version) {
  json pack = {{"name", "data.zip"}, {"role", "pack"}, {"version", "1"}, {"src", "pack"}, {"method", 93}};
  pack["patches"] = json::array();
  for (int to = 2; to <= version; ++to) {
    pack["patches"].push_back({{"to", std::to_string(to)}, {"file", fmt::format("data-{}.zip", to)},
                               {"src", fmt::format("patch{}", to)}, {"method", 0}});
  }
  return {{"version", std::to_string(version)}, {"artifacts", json::array({pack})}};
}

struct HostileCase {
  std::string name;
  // Writes the release into the mirror and what stands in the gate before.
  std::function<void(Scene&)> publish;
  // Runs before the sync under test, on the same driver.
  std::function<void(Scene&, Session&)> before = {};
  bool cancel_in_scan = false;
  std::string state;    // the final phase: "error", "complete" or "uptodate"
  std::string message;  // its exact text; "{gate}" stands for the gate's path
  // The gate's files afterwards (state folder aside) for a run that ends
  // well; an error leaves every file that stood there as it was.
  std::optional<std::map<std::string, std::string>> gate_after = std::nullopt;
  std::function<void(Scene&, Session&)> then = {};
};

std::map<std::string, std::string> digests(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [path, data] : files) out[path] = sha256_hex(data);
  return out;
}

const std::string kPlayers = "the player's own settings\n";

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;
  cases.push_back({
      .name = "NUL in a manifest path",
      .publish =
          [](Scene& s) {
            put_file(s.src / "a.txt", "a\n");
            s.publish_v1();
            s.retouch([](json& m) {
              json cut = m["files"][0];
              cut["path"] = std::string("Setup.ini\0.new", 14);
              m["files"].push_back(cut);
              m["totals"]["files"] = 2;
              m["totals"]["bytes"] = 4;
            });
            put_file(s.gate / "Setup.ini", kPlayers);
          },
      .state = "error",
      .message = "unsafe path: Setup.ini\\0.new",
  });
  cases.push_back({
      .name = "control character in a manifest path",
      .publish =
          [](Scene& s) {
            put_file(s.src / "a\tb.txt", "tab\n");
            s.publish_v1();
            put_file(s.gate / "a", kPlayers);
          },
      .state = "error",
      .message = "unsafe path: a\\tb.txt",
  });
  cases.push_back({
      .name = "NUL in an archive entry name",
      .publish =
          [](Scene& s) {
            publish_pack_with_entries(s, {{std::string("victim.txt\0.evil", 16), "evil\n"}, {"other.txt", "other\n"}});
            put_file(s.gate / "victim.txt", kPlayers);
          },
      .state = "error",
      .message = "unsafe path: victim.txt\\0.evil",
  });
  cases.push_back({
      .name = "control character in an archive entry name",
      .publish =
          [](Scene& s) {
            publish_pack_with_entries(s, {{"victim.txt", "release bytes\n"}, {"other\x1f.txt", "other\n"}});
            put_file(s.gate / "other", kPlayers);
          },
      .state = "error",
      .message = "unsafe path: other\\x1f.txt",
  });
  cases.push_back({
      .name = "staging name in a manifest path",
      .publish =
          [](Scene& s) {
            put_file(s.src / "a.txt", "a\n");
            put_file(s.src / "a.txt.qxpart", "collides\n");
            s.publish_v1();
            put_file(s.gate / "a.txt", kPlayers);
          },
      .state = "error",
      .message = "unsafe path: a.txt.qxpart",
  });
  cases.push_back({
      .name = "the state folder in a manifest path",
      .publish =
          [](Scene& s) {
            put_file(s.src / ".quillarc" / "state.json", "{\"last_versions\":{}}");
            put_file(s.src / "a.txt", "a\n");
            s.publish_v1();
            put_file(s.gate / "a.txt", kPlayers);
          },
      .state = "error",
      .message = "unsafe path: .quillarc/state.json",
  });
  cases.push_back({
      .name = "a path listed by a pack and as a loose file",
      .publish =
          [](Scene& s) {
            put_file(s.src / "pack" / "data" / "a.txt", "packed\n");
            put_file(s.src / "loose" / "a.txt", "loose\n");
            s.publish_recipe({{"version", "1"},
                              {"artifacts", json::array({{{"name", "data.zip"}, {"role", "pack"}, {"version", "1"},
                                                          {"src", "pack"}, {"method", 0}}})},
                              {"loose", json::array({{{"path", "data/a.txt"}, {"file", "loose/a.txt"}}})}});
            put_file(s.gate / "data" / "a.txt", kPlayers);
          },
      .state = "error",
      .message = "manifest inconsistent: data/a.txt: listed twice",
  });
  cases.push_back({
      .name = "paths listed and removed",
      .publish =
          [](Scene& s) {
            put_file(s.src / "a.txt", "current\n");
            put_file(s.src / "Setup.ini", "defaults\n");
            s.publish_v1({"--seed-once", "Setup.ini", "--removed", "a.txt", "--removed", "Setup.ini", "--removed",
                          "old.txt"});
            put_file(s.gate / "a.txt", "current\n");
            put_file(s.gate / "Setup.ini", kPlayers);
            put_file(s.gate / "old.txt", "from an older release\n");
          },
      .state = "complete",
      .message = "Quill Client · release 1",
      .gate_after = digests({{"a.txt", "current\n"}, {"Setup.ini", kPlayers}}),
  });
  cases.push_back({
      .name = "a pipe where a file belongs",
      .publish =
          [](Scene& s) {
            put_file(s.src / "a.bin", pattern_bytes(3000, 1));
            put_file(s.src / "b.txt", "b\n");
            s.publish_v1();
            fs::create_directories(s.gate);
            ASSERT_EQ(::mkfifo((s.gate / "a.bin").c_str(), 0600), 0);
          },
      .state = "complete",
      .message = "Quill Client · release 1",
      .gate_after = digests({{"a.bin", pattern_bytes(3000, 1)}, {"b.txt", "b\n"}}),
  });
  cases.push_back({
      // Many large sparse files keep the scan busy long enough to cancel it.
      .name = "a pipe where a file belongs, cancelled during the scan",
      .publish =
          [](Scene& s) {
            put_file(s.src / "a.bin", pattern_bytes(3000, 1));
            for (int i = 0; i < 48; ++i) {
              const std::string name = fmt::format("f{}.bin", i);
              put_file(s.src / name, pattern_bytes(1000, i));
              put_file(s.gate / name, "");
              fs::resize_file(s.gate / name, std::uint64_t{1} << 30);
            }
            s.publish_v1();
            ASSERT_EQ(::mkfifo((s.gate / "a.bin").c_str(), 0600), 0);
          },
      .cancel_in_scan = true,
      .state = "error",
      .message = "cancelled",
      .then = [](Scene& s, Session&) { EXPECT_FALSE(fs::exists(s.gate / ".quillarc" / "state.json")); },
  });
  cases.push_back({
      // Release 2 was applied, then the run died after the last installed
      // record and before the manifest copy: the copy is release 1's, with
      // the temporaries of both records beside it.
      .name = "a crash after the last record",
      .publish =
          [](Scene& s) {
            put_file(s.src / "pack" / "data" / "a.txt", "a 1\n");
            put_file(s.src / "pack" / "data" / "b.txt", "b 1\n");
            put_file(s.src / "patch2" / "data" / "a.txt", "a 2\n");
            put_file(s.src / "patch3" / "data" / "b.txt", "b 3\n");
            s.publish_recipe(client_release(1));
          },
      .before =
          [](Scene& s, Session& d) {
            ASSERT_EQ(d.sync()["state"], "complete");
            const std::string first = get_file(s.manifest_file());
            s.publish_recipe(client_release(2));
            ASSERT_EQ(d.sync()["state"], "complete");
            const fs::path state = s.gate / ".quillarc";
            put_file(state / "manifest.json", first);
            put_file(state / "manifest.json.tmp", get_file(s.manifest_file()).substr(0, 30));
            put_file(state / "installed.json.tmp", "{\"artifacts\"");
          },
      .state = "uptodate",
      .message = "Quill Client · release 2",
      .gate_after = digests({{"data/a.txt", "a 2\n"}, {"data/b.txt", "b 1\n"}}),
      .then =
          [](Scene& s, Session& d) {
            const fs::path state = s.gate / ".quillarc";
            EXPECT_EQ(get_file(state / "manifest.json"), get_file(s.manifest_file()));
            EXPECT_FALSE(fs::exists(state / "manifest.json.tmp"));
            EXPECT_FALSE(fs::exists(state / "installed.json.tmp"));
            // The next patch release judges the gate against the right map:
            // no file the player never touched is kept back.
            s.publish_recipe(client_release(3));
            EXPECT_EQ(d.sync(), (json{{"extra", {{"conflicts", json::array()}}},
                                      {"failure", nullptr},
                                      {"held", "3"},
                                      {"message", "Quill Client · release 3"},
                                      {"offered", "3"},
                                      {"product", "client"},
                                      {"state", "complete"},
                                      {"verdict", "up_to_date"}}));
            EXPECT_EQ(listing(s.gate), digests({{"data/a.txt", "a 2\n"}, {"data/b.txt", "b 3\n"}}));
          },
  });
  cases.push_back({
      .name = "a folder where a file belongs",
      .publish =
          [](Scene& s) {
            put_file(s.src / "a.bin", pattern_bytes(3000, 2));
            s.publish_v1();
            put_file(s.gate / "a.bin" / "kept.txt", kPlayers);
          },
      .state = "error",
      .message = "sync aborted: a.bin: io: rename {gate}/a.bin.qxpart to {gate}/a.bin: Is a directory",
  });
  return cases;
}

std::string with_gate(std::string text, const fs::path& gate) {
  for (std::size_t at; (at = text.find("{gate}")) != std::string::npos;) text.replace(at, 6, gate.string());
  return text;
}

TEST(HostileRoadTest, EachCaseEndsWithItsErrorOrTheReleaseAndNothingBesideTheGateChanges) {
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    test::GateDir root;
    Scene scene(root.path());
    c.publish(scene);
    if (::testing::Test::HasFatalFailure()) return;
    NginxServer nginx({scene.mirror}, scene.nginx_dir);
    Session d(scene, nginx.base(0));
    fs::create_directories(scene.gate);
    ASSERT_EQ(d.call("__pick", {{"path", scene.gate.string()}})["ok"], nullptr);
    ASSERT_EQ(d.call("create_instance", {{"name", "Main"}})["ok"]["name"], "Main");
    if (c.before) c.before(scene, d);
    if (::testing::Test::HasFatalFailure()) return;

    const Listing gate_before = listing(scene.gate);
    ASSERT_EQ(test::start_when_free(d, "start_sync", {{"product", "client"}, {"takeUpdates", false}})["ok"], nullptr);
    bool cancelled = false;
    const json last = d.until_final_phase([&](const json& phase) {
      if (c.cancel_in_scan && !cancelled && phase["state"] == "checking") {
        cancelled = true;
        EXPECT_EQ(d.call("cancel_job", {{"product", "client"}})["ok"], nullptr);
      }
    });
    EXPECT_EQ(cancelled, c.cancel_in_scan);
    EXPECT_EQ(last["state"], c.state) << last;
    EXPECT_EQ(last["message"], with_gate(c.message, scene.gate)) << last;

    Listing gate_now = listing(scene.gate);
    if (c.gate_after) {
      EXPECT_EQ(gate_now, *c.gate_after);
    } else {
      for (const auto& [path, what] : gate_before) EXPECT_EQ(gate_now[path], what) << path;
    }
    Listing beside_now = listing(scene.games);
    std::erase_if(beside_now, [](const auto& e) { return e.first == "Main" || e.first.starts_with("Main/"); });
    EXPECT_EQ(beside_now, (Listing{{"sentinel.txt", sha256_hex("beside the gate\n")}}));
    if (c.then) c.then(scene, d);
    EXPECT_EQ(d.finish(), 0);
  }
}

}  // namespace
}  // namespace qx
