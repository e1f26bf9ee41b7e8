// The report the core sends beside its answers, through the headless driver
// against nginx mirrors: the status and the gate listing name one verdict for
// every kind of folder and mirror set (a refused signature and an older
// release are answers with their failure, and are logged); a sync that fails
// on one file missing from the mirror ends naming that file, its cause and
// the release the gate still holds; its progress never reads past its totals.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/headless_driver.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"
#include "support/test_tls.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::create_gate;
using test::Driver;
using test::get_file;
using test::is_phase;
using test::NginxServer;
using test::put_file;

class WireReportTest : public ::testing::Test {
 protected:
  WireReportTest() : exe_(test::install_driver(dir_ / "bin")) {}

  std::unique_ptr<Driver> driver(const std::vector<std::string>& mirrors, const std::string& xdg) {
    return std::make_unique<Driver>(exe_, dir_ / xdg, mirrors);
  }

  // A schema 1 release of `files` (path, bytes) into `mirror`, with the
  // publisher's extra arguments.
  void publish(const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
               const fs::path& mirror, const std::vector<std::string>& extra = {}) {
    const fs::path src = dir_ / ("src-" + version);
    fs::remove_all(src);
    for (const auto& [path, bytes] : files) put_file(src / path, bytes);
    std::vector<std::string> args{"v1",     "--src",         src.string(), "--out", mirror.string(), "--product",
                                  "client", "--version",     version,      "--title", "Quill Client",
                                  "--segment-size", "65536"};
    args.insert(args.end(), extra.begin(), extra.end());
    test::run_publisher(args);
  }

  std::string log() const { return get_file(exe_.parent_path() / "quillarc.log"); }

  test::GateDir dir_;
  fs::path exe_;
};

// The report's four keys of an answer, a row or an event.
struct Report {
  json verdict;
  json held;
  json offered;
  json failure_kind;  // null: no failure
};

Report report_of(const json& object) {
  const json& failure = object.at("failure");
  return {object.at("verdict"), object.at("held"), object.at("offered"),
          failure.is_null() ? json(nullptr) : failure.at("kind")};
}

void expect_report(const json& object, const Report& want, const std::string& where) {
  const Report got = report_of(object);
  EXPECT_EQ(got.verdict, want.verdict) << where << ": " << object;
  EXPECT_EQ(got.held, want.held) << where << ": " << object;
  EXPECT_EQ(got.offered, want.offered) << where << ": " << object;
  EXPECT_EQ(got.failure_kind, want.failure_kind) << where << ": " << object;
}

TEST_F(WireReportTest, StatusAndListingNameOneVerdictForEveryFolderAndMirrorSet) {
  const std::vector<std::pair<std::string, std::string>> files{{"data/a.txt", "release two\n"}};
  publish("2", files, dir_ / "good");
  // Signed with a key the client does not trust for its manifests.
  publish("2", files, dir_ / "foreign", {"--key", "translation"});
  fs::create_directories(dir_ / "empty");
  NginxServer nginx({dir_ / "good", dir_ / "foreign", dir_ / "empty"}, dir_ / "nginx");
  const std::string down = fmt::format("http://127.0.0.1:{}", test::free_loopback_port());

  struct Case {
    std::string name;
    std::string mirror;
    json floor;                 // the gate's last finished release, or null
    bool current_files;         // the gate holds release 2's bytes
    std::string state;          // the status's state
    Report report;
  };
  const json null;
  const std::vector<Case> cases{
      {"install", nginx.base(0), null, false, "install", {"install", null, "2", null}},
      {"update", nginx.base(0), "1", false, "update", {"update", "1", "2", null}},
      {"repair", nginx.base(0), "2", false, "update", {"repair", "2", "2", null}},
      {"up_to_date", nginx.base(0), "2", true, "uptodate", {"up_to_date", "2", "2", null}},
      {"older", nginx.base(0), "3", true, "older", {"older", "3", "2", "older"}},
      {"refused", nginx.base(1), "2", true, "refused", {"refused", "2", null, "signature"}},
      {"unpublished", nginx.base(2), "2", true, "unpublished", {"unpublished", "2", null, "unpublished"}},
      {"offline", down, "2", true, "offline", {"offline", "2", null, "offline"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path gate = dir_ / ("gate-" + c.name);
    auto d = driver({c.mirror}, "xdg-" + c.name);
    create_gate(*d, gate);
    if (!c.floor.is_null()) {
      put_file(gate / ".quillarc" / "state.json", json{{"last_versions", {{"client", c.floor}}}}.dump());
    }
    if (c.current_files) put_file(gate / "data" / "a.txt", "release two\n");

    json status = d->call("status", {{"product", "client"}});
    ASSERT_TRUE(status.contains("ok")) << status;
    EXPECT_EQ(status["ok"]["state"], c.state) << status;
    expect_report(status["ok"], c.report, "status");
    EXPECT_EQ(status["ok"].value("repair", false), c.name == "repair") << status;

    json listing = d->call("list_instances");
    ASSERT_TRUE(listing.contains("ok")) << listing;
    const json& row = listing["ok"]["instances"].at(0);
    expect_report(row, c.report, "row");
    // A row the mirrors cannot judge stays "unknown", with its verdict beside.
    const bool judged = c.report.failure_kind.is_null();
    EXPECT_EQ(row["state"], judged ? c.state : "unknown") << row;
    EXPECT_EQ(d->finish(), 0);

    // A refusal goes to the log with its text, from both roads.
    const std::string text = log();
    const bool refusal = c.name == "older" || c.name == "refused";
    EXPECT_EQ(text.find("status client: " + c.name + ": ") != std::string::npos, refusal) << text;
    EXPECT_EQ(text.find("list_instances ") != std::string::npos, refusal) << text;
    fs::remove(exe_.parent_path() / "quillarc.log");
  }
}

TEST_F(WireReportTest, AMirrorWhoseCertificateTheSystemDoesNotTrustIsOfflineWithThatReason) {
  const test::TestCertificates certs = test::make_test_certificates(dir_ / "tls");
  publish("1", {{"data/a.txt", "one\n"}}, dir_ / "mirror");
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx",
                    {.limit_rate = "", .tls_cert = certs.server_cert, .tls_key = certs.server_key});
  auto d = driver(nginx.bases(), "xdg");
  json status = d->call("status", {{"product", "client"}});
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["verdict"], "offline") << status;
  EXPECT_EQ(status["ok"]["failure"]["reason"], "untrusted certificate") << status;
  EXPECT_EQ(status["ok"]["mirrors"].at(0)["state"], "down") << status;
  EXPECT_EQ(status["ok"]["mirrors"].at(0)["reason"], "untrusted certificate") << status;
  EXPECT_EQ(d->finish(), 0);
  EXPECT_NE(log().find("status client: offline: no mirrors reachable (untrusted certificate)"), std::string::npos)
      << log();
}

// The job's events: the last one reports where the gate stands; every tick's
// progress record stays within its totals.
std::vector<json> job_events(Driver& d, std::size_t mark, const std::string& event) {
  std::vector<json> out;
  for (const json& line : d.since(mark)) {
    if (line.value("event", "") == event) out.push_back(line["payload"]);
  }
  return out;
}

void expect_honest_progress(const std::vector<json>& ticks) {
  for (const json& tick : ticks) {
    const json& p = tick.at("progress");
    const auto done = p.at("done_bytes").get<std::uint64_t>();
    const auto total = p.at("total_bytes").get<std::uint64_t>();
    const auto percent = p.at("percent").get<std::uint64_t>();
    EXPECT_LE(done, total) << tick;
    EXPECT_LE(p.at("done_units").get<std::uint64_t>(), p.at("total_units").get<std::uint64_t>()) << tick;
    EXPECT_LE(percent, 100u) << tick;
    if (percent == 100) {
      EXPECT_EQ(done, total) << tick;
    }
  }
}

TEST_F(WireReportTest, ASyncThatFailsOnOneMissingFileNamesItAndTheReleaseTheGateStillHolds) {
  const fs::path mirror = dir_ / "mirror";
  publish("1", {{"data/a.txt", "one\n"}}, mirror);
  NginxServer nginx({mirror}, dir_ / "nginx");
  const fs::path gate = dir_ / "gate";
  auto d = driver(nginx.bases(), "xdg");
  create_gate(*d, gate);

  std::size_t mark = d->mark();
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  json done = d->until_final_phase()["payload"];
  EXPECT_EQ(done["state"], "complete") << done;
  expect_report(done, {"up_to_date", "1", "1", nullptr}, "first sync");
  for (const json& phase : job_events(*d, mark, "qx://phase")) {
    if (phase["state"] != "complete") expect_report(phase, {nullptr, nullptr, nullptr, nullptr}, "working phase");
  }

  // Release 2 adds a file the mirror then loses.
  publish("2", {{"data/a.txt", "two\n"}, {"data/b.txt", "bee\n"}}, mirror);
  fs::remove(mirror / "client" / "payload" / "data" / "b.txt");
  mark = d->mark();
  ASSERT_EQ(d->start("start_sync", {{"product", "client"}})["ok"], nullptr);
  json failed = d->until_final_phase()["payload"];
  EXPECT_EQ(failed["state"], "error") << failed;
  expect_report(failed, {"update", "1", "2", "http"}, "failed sync");
  EXPECT_EQ(failed["failure"]["reason"], "not found") << failed;
  EXPECT_EQ(failed["failure"]["path"], "data/b.txt") << failed;
  EXPECT_EQ(failed["failure"]["message"], failed["message"]) << failed;
  expect_honest_progress(job_events(*d, mark, "qx://progress"));

  json status = d->call("status", {{"product", "client"}})["ok"];
  expect_report(status, {"update", "1", "2", nullptr}, "status after");
  EXPECT_EQ(d->finish(), 0);
  EXPECT_EQ(json::parse(get_file(gate / ".quillarc" / "state.json"))["last_versions"]["client"], "1");
}

}  // namespace
}  // namespace qx
