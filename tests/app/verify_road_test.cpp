// Verify and repair end to end through the headless driver, against nginx
// mirrors whose access logs show exactly what the repair asked for: schema 1
// gates repaired segment by segment, the deep verify of a schema 2 to 4 gate
// (packs with patches, a GRF archive, loose files), a player's edit kept as
// ".bak", the refusal to repair towards an older release, a cancelled
// repair finished by the next verify, and the check's progress counts.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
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
using test::is_final_phase;
using test::is_notification;
using test::is_phase;
using test::NginxServer;
using test::pattern_bytes;
using test::phases_of;
using test::put_file;
using test::run_status;
using test::shell_quote;
using test::sums_match;
using test::ticks_of;

// Both publishing helpers hand this size to the publisher, so the ranges computed by segment()
// match the segment digests in the manifest. Damage offsets are written as multiples of it, which
// lets a reader see the segment hit: 2 * kSeg + 17 lies in segment 2, counting from 0.
constexpr std::uint64_t kSeg = 65536;
// The expected notification bodies spell this title out as "Quill Client repair complete", so a
// change here needs the same change there.
constexpr const char* kTitle = "Quill Client";

// Every request of the log beyond the probes and the manifest, as
// "<path under the product> <range or ->", sorted.
std::vector<std::string> payload_requests(const std::string& log) {
  std::vector<std::string> out;
  // Group 3 is the quoted field after the status and the byte count: the requested range, or "-"
  // when the request carried none. HEAD is matched as well as GET, so a stray probe of a payload
  // file also shows up in a comparison that expects none.
  const std::regex request("\"(GET|HEAD) /client/(\\S+) HTTP/1\\.1\" \\d+ \\d+ \"([^\"]*)\"");
  // The iterator points into `log` and copies nothing. Callers may pass a temporary substr()
  // because it lives until the whole call expression has ended.
  for (auto it = std::sregex_iterator(log.begin(), log.end(), request); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[2].str();
    // A verify has to read the manifest to judge anything, so these two paths can appear in the
    // log even when nothing is repaired. Dropping them lets an empty result mean that no payload
    // was asked for.
    if (path == "manifest.json" || path == "manifest.json.sig") continue;
    out.push_back(fmt::format("{} {} {}", (*it)[1].str(), path, (*it)[3].str()));
  }
  // Pieces may be fetched in parallel, so the order in the log means nothing. Duplicates are kept
  // on purpose: a piece fetched twice makes the equality checks fail.
  std::sort(out.begin(), out.end());
  return out;
}

// The trailing "-" is what nginx logs for an empty value, here a request without a range.
std::string whole(const std::string& path) { return fmt::format("GET payload/{} -", path); }
// `index` counts from 0, and the range's last byte is inclusive, as in an HTTP Range header. With
// a size of 656594, index 2 gives bytes=131072-196607, and the short last segment, index 10, gives
// bytes=655360-656593. The index must start inside the file, or the range would run backwards.
std::string segment(const std::string& path, std::uint64_t index, std::uint64_t size) {
  const std::uint64_t start = index * kSeg;
  return fmt::format("GET payload/{} bytes={}-{}", path, start, std::min(size, start + kSeg) - 1);
}
// The requests that fetch every piece of a file the manifest lists with
// `size` and, when `segmented`, segment digests.
std::vector<std::string> every_piece(const std::string& path, std::uint64_t size, bool segmented) {
  // A file listed without segment digests can only be checked as a whole, so one plain GET stands
  // for all of it, whatever its size.
  if (!segmented) return {whole(path)};
  std::vector<std::string> out;
  // The bound is on the start offset, so a size that is an exact multiple adds no empty last
  // piece: 24 * kSeg gives 24 requests, while 10 * kSeg + 500 gives 11. A size of 0 gives none.
  for (std::uint64_t i = 0; i * kSeg < size; ++i) out.push_back(segment(path, i, size));
  return out;
}

// Changes one byte and keeps the length, so the damage can be found by digest but not by size. XOR
// with a non-zero mask always alters the byte, and a second flip at the same offset would undo the
// first. A failed ASSERT leaves only this helper, not the calling test.
void flip_byte(const fs::path& file, std::uint64_t offset) {
  std::string data = get_file(file);
  ASSERT_LT(offset, data.size()) << file;
  data[offset] = static_cast<char>(data[offset] ^ 0x5a);
  put_file(file, data);
}

// The folder's files and state, copied for a later byte-for-byte comparison.
void snapshot(const fs::path& from, const fs::path& to) {
  // Clearing the target first keeps files of an earlier copy from lingering and showing up later
  // as differences.
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}
// diff exits with 0 only when the trees are equal; differences and trouble such as a missing
// folder both give another status and so count as unequal. Its output goes to stderr, where a
// failing run shows which file differs. Without `with_state`, anything named .quillarc is left
// out, so only the installed files are compared.
bool same_tree(const fs::path& a, const fs::path& b, bool with_state) {
  return run_status(fmt::format("diff -r {} {} {} >&2", with_state ? "" : "--exclude=.quillarc", shell_quote(a),
                                shell_quote(b))) == 0;
}

// A phase without its report (which wire_report_test covers), for the
// comparisons of the phase's own keys here.
json part_keys(json payload) {
  // `payload` is taken by value, so the caller's event keeps its report. Erasing a key that is
  // absent does nothing, which lets this work on any phase.
  for (const char* key : {"failure", "held", "offered", "verdict"}) payload.erase(key);
  return payload;
}
std::vector<json> part_phases(const std::vector<json>& lines) {
  std::vector<json> out;
  for (const json& p : test::phases_of(lines)) out.push_back(part_keys(p));
  return out;
}

// The last phase of a verify, with its report.
json verify_report(Driver& d) {
  // The answer to the command is separate from the job's outcome, which arrives later as a phase
  // event; that is why the final phase is awaited below before anything is returned.
  json answer = d.start("start_verify", {{"product", "client"}});
  EXPECT_EQ(answer["ok"], nullptr) << answer;
  return d.until_final_phase()["payload"];
}
json verify(Driver& d) { return part_keys(verify_report(d)); }

// The tests compare whole objects with this one, so a payload with one more key, or with anything
// inside "extra", fails even when the state and message agree.
json phase(const char* state, const std::string& message) {
  return {{"extra", json::object()}, {"message", message}, {"product", "client"}, {"state", state}};
}

// Gives each test its own folder holding the driver's program, the mirrors, the gate and the
// client's settings. A typical test publishes a release, serves it with nginx, installs it,
// damages the gate and then compares the verify's phases, the nginx log and the files.
class VerifyRoadTest : public ::testing::Test {
 protected:
  VerifyRoadTest() : exe_(test::install_driver(dir_ / "bin")) {}

  // Each driver of a test gets the same xdg folder. That is how a second driver finds the gate
  // created through the first without calling create_gate again, so the folder must stay the same
  // for tests that restart the client.
  std::unique_ptr<Driver> driver(const std::vector<std::string>& mirrors, const std::vector<std::string>& env = {}) {
    return std::make_unique<Driver>(exe_, dir_ / "xdg", mirrors, env);
  }
  // The version is fixed at 1.0; a test that needs two releases calls the publisher itself. `more`
  // goes after the common arguments and carries options such as --seed-once.
  void publish_v1(const fs::path& src, const fs::path& mirror, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"v1", "--src", src.string(), "--out", mirror.string(), "--product", "client",
                                     "--version", "1.0", "--title", kTitle, "--segment-size", std::to_string(kSeg)};
    args.insert(args.end(), more.begin(), more.end());
    test::run_publisher(args);
  }
  // Installs the mirrors' release with a sync, so the gate starts intact.
  void install(Driver& d, const fs::path& gate) {
    // The ASSERT macros return from the function they stand in, which is why this helper returns
    // void, and why a failure here does not stop the calling test by itself.
    create_gate(d, gate);
    ASSERT_EQ(d.start("start_sync", {{"product", "client"}})["ok"], nullptr);
    ASSERT_EQ(d.until_final_phase()["payload"]["state"], "complete");
    // Waits for the sync's own notification, so that it comes before any mark the test takes next.
    // Otherwise it could turn up in the lines of a verify that is expected to send none.
    d.until(is_notification);
  }

  // Must stay declared before exe_: members are initialised in declaration order, and the
  // constructor builds exe_ from this folder. It is also destroyed after exe_.
  test::GateDir dir_;
  fs::path exe_;
};

TEST_F(VerifyRoadTest, SchemaOneRepairFetchesOnlyTheDamagedSegmentsAndFiles) {
  fs::path src = dir_ / "src";
  // 656594 bytes, which makes 11 segments, the last one of 1234 bytes. The other three files are
  // shorter than one segment and so are expected to be fetched whole.
  const std::uint64_t big = 10 * kSeg + 1234;
  put_file(src / "big.bin", pattern_bytes(big, 1));
  put_file(src / "cut.txt", pattern_bytes(5000, 2));
  put_file(src / "sub" / "gone.dat", pattern_bytes(3000, 3));
  put_file(src / "same.txt", "left alone");
  publish_v1(src, dir_ / "mirror");
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx");
  fs::path gate = dir_ / "gate";
  auto d = driver(nginx.bases());
  install(*d, gate);

  // Intact: no payload request, no notification, no ticker.
  std::size_t log_at = nginx.access_log().size();
  // The log offset and this mark cut off what the install did, so the checks below see only the
  // requests and lines of this verify.
  auto mark = d->mark();
  EXPECT_EQ(verify(*d), phase("uptodate", "all files verified"));
  // One more round trip after the final phase, so that a notification or tick sent late has a
  // chance to be among the lines examined next.
  ASSERT_TRUE(d->call("app_version").contains("ok"));
  auto lines = d->since(mark);
  EXPECT_EQ(part_phases(lines), (std::vector<json>{phase("verifying", "4 files · sha256 per file, per segment on large files"),
                                                 phase("uptodate", "all files verified")}));
  for (const auto& line : lines) {
    EXPECT_FALSE(is_notification(line)) << line;
    EXPECT_NE(line.value("event", ""), "qx://progress") << line;
  }
  EXPECT_EQ(payload_requests(nginx.access_log().substr(log_at)), std::vector<std::string>{});

  flip_byte(gate / "big.bin", 2 * kSeg + 17);
  // Hits the very last byte of segment 7, offset 524287. A check that placed segment borders one
  // byte off would blame segment 8 and fetch the wrong range.
  flip_byte(gate / "big.bin", 7 * kSeg + kSeg - 1);
  // Here the length itself is wrong, and below a file is missing altogether. Together with the
  // flipped bytes that covers three kinds of damage in one repair, while same.txt must cause no
  // request.
  fs::resize_file(gate / "cut.txt", 1000);
  fs::remove(gate / "sub" / "gone.dat");
  // Kept to show that a repair leaves the recorded release alone: it restores the release already
  // held and does not move the gate to another.
  const std::string state_before = get_file(gate / ".quillarc" / "state.json");

  log_at = nginx.access_log().size();
  mark = d->mark();
  EXPECT_EQ(verify(*d), phase("complete", "repair complete"));
  EXPECT_EQ(d->until(is_notification),
            (json{{"platform", "notification"}, {"title", "QUILLARC"}, {"body", "Quill Client repair complete"}}));
  EXPECT_EQ(part_phases(d->since(mark)),
            (std::vector<json>{phase("verifying", "4 files · sha256 per file, per segment on large files"),
                               phase("downloading", "repairing damaged files"), phase("complete", "repair complete")}));
  std::vector<std::string> expected = {segment("big.bin", 2, big), segment("big.bin", 7, big), whole("cut.txt"),
                                       whole("sub/gone.dat")};
  // Sorted as plain strings, the same way payload_requests() sorts, because the two lists are
  // compared element by element.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(payload_requests(nginx.access_log().substr(log_at)), expected);
  EXPECT_TRUE(sums_match(src, gate, dir_ / "sums"));
  EXPECT_EQ(get_file(gate / ".quillarc" / "state.json"), state_before);
  EXPECT_EQ(d->finish(), 0);
}

// A seed-once file the player changed, to another length, stays as the
// player has it while the repair fetches the damage beside it; the repair
// completes, and the next verify finds nothing to do.
TEST_F(VerifyRoadTest, SchemaOneRepairBesideAChangedSeedOnceFileCompletes) {
  fs::path src = dir_ / "src";
  put_file(src / "Setup.ini", "[setup]\nwindow=1\n");
  put_file(src / "big.bin", pattern_bytes(3 * kSeg + 10, 4));
  publish_v1(src, dir_ / "mirror", {"--seed-once", "Setup.ini"});
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx");
  fs::path gate = dir_ / "gate";
  auto d = driver(nginx.bases());
  install(*d, gate);

  // 30 bytes against the 17 released, so a check by size alone would already call this file
  // damaged. Only the seed-once rule keeps it out of the repair.
  const std::string players = "[setup]\nwindow=2\nfullscreen=1\n";
  put_file(gate / "Setup.ini", players);
  flip_byte(gate / "big.bin", kSeg + 3);
  EXPECT_EQ(verify(*d), phase("complete", "repair complete"));
  EXPECT_EQ(get_file(gate / "Setup.ini"), players);
  EXPECT_EQ(get_file(gate / "big.bin"), pattern_bytes(3 * kSeg + 10, 4));
  // The edited file must count as verified here too. If it were reported as damage, each verify
  // would start another repair that could never settle.
  EXPECT_EQ(verify(*d), phase("uptodate", "all files verified"));
  EXPECT_EQ(get_file(gate / "Setup.ini"), players);
  EXPECT_EQ(d->finish(), 0);
}

// A replayed older signed release does not "repair" a schema 1 gate
// backward: the verify refuses it before reading a file, and nothing changes.
TEST_F(VerifyRoadTest, SchemaOneRefusesToRepairTowardsAnOlderRelease) {
  for (const char* version : {"1.0", "2.0"}) {
    fs::path src = dir_ / "src" / version;
    put_file(src / "a.txt", fmt::format("release {}\n", version));
    // The version's first character is the seed, so the two releases are meant to differ in
    // big.bin as well as in a.txt, and a repair towards 1.0 would leave its trace in the gate.
    put_file(src / "big.bin", pattern_bytes(3 * kSeg, version[0]));
    test::run_publisher({"v1", "--src", src.string(), "--out", (dir_ / "m" / version).string(), "--product",
                         "client", "--version", version, "--title", kTitle, "--segment-size", std::to_string(kSeg)});
  }
  // The order of the folders sets the index: base(0) serves 1.0 and base(1) serves 2.0. The gate
  // is installed from base(1) and later verified against base(0) alone.
  NginxServer nginx({dir_ / "m" / "1.0", dir_ / "m" / "2.0"}, dir_ / "nginx");
  fs::path gate = dir_ / "gate";
  {
    auto d = driver({nginx.base(1)});
    install(*d, gate);
    EXPECT_EQ(d->finish(), 0);
  }
  flip_byte(gate / "big.bin", kSeg + 5);
  // Taken after the damage, so the final comparison requires the flipped byte to be still there: a
  // refused verify must not mend even part of the gate.
  snapshot(gate, dir_ / "before");

  auto d = driver({nginx.base(0)});
  const std::size_t log_at = nginx.access_log().size();
  auto mark = d->mark();
  const json refused = verify_report(*d);
  EXPECT_EQ(part_keys(refused),
            phase("error", "mirror offered 1.0 which is OLDER than the last seen release; refusing to repair backward"));
  EXPECT_EQ(refused["verdict"], "older") << refused;
  EXPECT_EQ(refused["offered"], "1.0") << refused;
  EXPECT_EQ(refused["failure"]["kind"], "older") << refused;
  // The check is announced before the refusal, with the file count of the offered release, so the
  // first phase says "verifying" although the job ends in an error.
  EXPECT_EQ(part_phases(d->since(mark)).front(),
            phase("verifying", "2 files · sha256 per file, per segment on large files"));
  EXPECT_EQ(payload_requests(nginx.access_log().substr(log_at)), std::vector<std::string>{});
  EXPECT_EQ(d->finish(), 0);
  // Includes .quillarc, so the refusal must not lower or rewrite the recorded release either.
  EXPECT_TRUE(same_tree(dir_ / "before", gate, true));
}

TEST_F(VerifyRoadTest, StartVerifyRefusesWithoutFolderOrWhileBusy) {
  fs::path src = dir_ / "src";
  put_file(src / "big.bin", pattern_bytes(1'000'000, 4));
  publish_v1(src, dir_ / "mirror");
  // The throttle keeps the repair downloading long enough for the two commands below to arrive
  // while it still runs. At full speed the job could end first, and they would be accepted.
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx", {.limit_rate = "100k", .tls_cert = {}, .tls_key = {}});
  auto d = driver(nginx.bases());
  // With no gate yet, the refusal depends on the product: the client is told to create a gate and
  // the Ragexe to choose a folder. A key with path parts is turned down as invalid before any
  // folder matters.
  EXPECT_EQ(d->start("start_verify", {{"product", "client"}})["err"],
            "create a gate first, a gate is the folder this installs into");
  EXPECT_EQ(d->start("start_verify", {{"product", "ragexe"}})["err"], "choose a folder for the Ragexe first");
  EXPECT_EQ(d->start("start_verify", {{"product", "../x"}})["err"], "invalid product key: ../x");
  create_gate(*d, dir_ / "gate");
  // An empty gate: every file is missing, so the verify repairs (installs) it.
  ASSERT_EQ(d->start("start_verify", {{"product", "client"}})["ok"], nullptr);
  d->until([](const json& l) { return is_phase(l) && l["payload"]["state"] == "downloading"; });
  // Sync and verify share one job slot per product, so either command is refused with the same
  // text while a verify is repairing.
  EXPECT_EQ(d->call("start_sync", {{"product", "client"}})["err"], "a client download is already running");
  EXPECT_EQ(d->call("start_verify", {{"product", "client"}})["err"], "a client download is already running");
  EXPECT_EQ(part_keys(d->until_final_phase()["payload"]), phase("complete", "repair complete"));
  EXPECT_TRUE(sums_match(src, dir_ / "gate", dir_ / "sums"));
  EXPECT_FALSE(fs::exists(dir_ / "gate" / ".quillarc" / "state.json")) << "a verify records no release";
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(VerifyRoadTest, NoMirrorReachableEndsWithTheErrorAlone) {
  // A port that was just found free has no listener, so the connection fails at once and the test
  // needs no server.
  const std::string down = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  auto d = driver({down});
  create_gate(*d, dir_ / "gate");
  auto mark = d->mark();
  const json offline = verify_report(*d);
  EXPECT_EQ(part_keys(offline), phase("error", "no mirrors reachable"));
  EXPECT_EQ(offline["verdict"], "offline") << offline;
  EXPECT_EQ(offline["failure"]["kind"], "offline") << offline;
  // Only the error is sent: without a manifest there is nothing to count or check, so no
  // "verifying" phase comes before it.
  EXPECT_EQ(part_phases(d->since(mark)).size(), 1u);
  EXPECT_EQ(d->start("start_verify", {{"product", "client"}})["ok"], nullptr) << "the product was released";
  EXPECT_EQ(d->until_final_phase()["payload"]["state"], "error");
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(VerifyRoadTest, CancelledRepairEndsCancelledAndTheNextVerifyFinishesIt) {
  fs::path src = dir_ / "src";
  // Exactly 24 segments, with no short last one, so the progress totals below are 24 units and
  // 1572864 bytes.
  const std::uint64_t big = 24 * kSeg;
  put_file(src / "big.bin", pattern_bytes(big, 5));
  put_file(src / "small.txt", "small");
  publish_v1(src, dir_ / "mirror");
  fs::path gate = dir_ / "gate";
  {
    NginxServer fast({dir_ / "mirror"}, dir_ / "nginx-fast");
    auto d = driver(fast.bases());
    install(*d, gate);
    EXPECT_EQ(d->finish(), 0);
  }
  // With the whole file gone, all 24 segments have to be fetched, while small.txt is intact and
  // adds nothing to the totals.
  fs::remove(gate / "big.bin");
  {
    NginxServer slow({dir_ / "mirror"}, dir_ / "nginx-slow", {.limit_rate = "60k", .tls_cert = {}, .tls_key = {}});
    auto d = driver(slow.bases());
    // A single worker under the throttle makes the download slow and steady, which leaves a wide
    // gap between the first finished pieces and the end in which to cancel.
    ASSERT_EQ(d->call("set_settings", {{"workers", 1}})["ok"], nullptr);
    ASSERT_EQ(d->start("start_verify", {{"product", "client"}})["ok"], nullptr);
    // Waits for at least 196608 bytes, three segments' worth, so the cancelled repair leaves
    // finished pieces behind. Cancelling earlier could leave nothing to resume, and the final
    // count of requests would prove nothing.
    json tick = d->until([](const json& l) {
      return l.value("event", "") == "qx://progress" && l["payload"]["done_bytes"] >= 3 * kSeg;
    });
    EXPECT_EQ(tick["payload"]["total_bytes"], big);
    EXPECT_EQ(tick["payload"]["total_units"], 24);
    EXPECT_EQ(tick["payload"]["product"], "client");
    ASSERT_EQ(d->call("cancel_job", {{"product", "client"}})["ok"], nullptr);
    EXPECT_EQ(part_keys(d->until_final_phase()["payload"]), phase("error", "cancelled"));
    EXPECT_EQ(d->finish(), 0);
  }
  EXPECT_FALSE(sums_match(src, gate, dir_ / "sums"));

  // A new server in a folder of its own starts with an empty log, so the request count at the end
  // covers the second verify alone and needs no offset.
  NginxServer fast({dir_ / "mirror"}, dir_ / "nginx-again");
  auto d = driver(fast.bases());
  EXPECT_EQ(verify(*d), phase("complete", "repair complete"));
  EXPECT_TRUE(sums_match(src, gate, dir_ / "sums"));
  // The pieces the cancelled repair finished are not fetched again.
  EXPECT_LT(payload_requests(fast.access_log()).size(), 24u);
  EXPECT_EQ(d->finish(), 0);
}

// The check can be cancelled while it still reads files: the test build
// pauses ten minutes before each file unless the check is cancelled, so only
// a cancel that reaches the check ends the job before the driver's wait runs
// out; no repair starts and nothing is fetched.
TEST_F(VerifyRoadTest, CancelWhileCheckingEndsCancelledBeforeAnyRepair) {
  fs::path src = dir_ / "src";
  for (int i = 0; i < 16; ++i) put_file(src / fmt::format("f{:03}.txt", i), pattern_bytes(200, i));
  publish_v1(src, dir_ / "mirror");
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx");
  fs::path gate = dir_ / "gate";
  auto d = driver(nginx.bases(), {"QX_PAUSE_BEFORE_FILE_CHECK_MS=600000"});
  create_gate(*d, gate);

  const std::size_t log_at = nginx.access_log().size();
  auto mark = d->mark();
  ASSERT_EQ(d->start("start_verify", {{"product", "client"}})["ok"], nullptr);
  // The cancel must arrive while files are being checked. Sent before this phase, it could end the
  // job ahead of the check and leave the check's own handling untested.
  d->until([](const json& l) { return is_phase(l) && l["payload"]["state"] == "verifying"; });
  ASSERT_EQ(d->call("cancel_job", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(part_keys(d->until_final_phase()["payload"]), phase("error", "cancelled"));
  EXPECT_EQ(part_phases(d->since(mark)),
            (std::vector<json>{phase("verifying", "16 files · sha256 per file, per segment on large files"),
                               phase("error", "cancelled")}));
  EXPECT_EQ(payload_requests(nginx.access_log().substr(log_at)), std::vector<std::string>{});
  // The gate started empty, so a repair would have installed this file; its absence shows that the
  // cancelled check did not go on to one.
  EXPECT_FALSE(fs::exists(gate / "f000.txt"));
  // The product is free again.
  EXPECT_EQ(d->start("start_verify", {{"product", "client"}})["ok"], nullptr);
  d->until([](const json& l) { return is_phase(l) && l["payload"]["state"] == "verifying"; });
  // This second job is cancelled too, since it would otherwise sit in its ten-minute pause when
  // the driver is asked to finish.
  ASSERT_EQ(d->call("cancel_job", {{"product", "client"}})["ok"], nullptr);
  EXPECT_EQ(part_keys(d->until_final_phase()["payload"]), phase("error", "cancelled"));
  EXPECT_EQ(d->finish(), 0);
}

// A verify of an intact gate of 24 files: while it reads them, the progress
// event counts files and bytes up to the release's totals, and the count
// grows. The test build pauses 1 s before each file, at most 4 at once, so
// the check lasts several ticks whatever the machine's load.
TEST_F(VerifyRoadTest, TheCheckCountsTheFilesItReadsInItsProgress) {
  const fs::path src = dir_ / "src";
  const fs::path gate = dir_ / "gate";
  // The same files go into the source and the gate, so the gate is intact without a sync and has
  // no recorded release. The returned byte total is what the progress has to count up to.
  const std::uint64_t bytes = test::put_same_files(src, gate, 24, 37);
  publish_v1(src, dir_ / "mirror");
  NginxServer nginx({dir_ / "mirror"}, dir_ / "nginx");
  // 24 files, 4 at a time with a pause of 1 s each, make six rounds, so the check takes about 6 s.
  auto d = driver(nginx.bases(), {"QX_PAUSE_BEFORE_FILE_CHECK_MS=1000"});
  create_gate(*d, gate);

  const std::size_t from = d->mark();
  EXPECT_EQ(verify(*d), phase("uptodate", "all files verified"));
  const std::vector<json> ticks = test::ticks_during(d->since(from), "verifying");
  ASSERT_GE(ticks.size(), 2u) << "a check of 24 files paused 1 s each, 4 at once, lasts more than two ticks";
  test::expect_counts_grow(ticks, 24, bytes);
  EXPECT_EQ(d->finish(), 0);
}

// A schema 4 release of the client: one pack with two data patches, a GRF
// archive with an in-place update, and two loose files.
class DeepVerifyRoadTest : public VerifyRoadTest {
 protected:
  // Which layer wins differs by file: a.bmp comes from the pack alone, new2.txt from patch 2
  // alone, b.spr from patch 3 over the pack, and text.txt is replaced by both patches. The base
  // class is built first, so dir_ is ready here.
  DeepVerifyRoadTest() {
    fs::path root = dir_ / "src";
    put_file(root / "pack" / "data" / "texture" / "a.bmp", pattern_bytes(150 * 1024, 11));
    put_file(root / "pack" / "data" / "text.txt", "version 1 text\n");
    put_file(root / "pack" / "data" / "sprite" / "b.spr", pattern_bytes(70 * 1024, 12));
    put_file(root / "patch2" / "data" / "text.txt", "version 2 text\n");
    put_file(root / "patch2" / "data" / "new2.txt", pattern_bytes(3000, 13));
    put_file(root / "patch3" / "data" / "text.txt", "version 3 text\n");
    put_file(root / "patch3" / "data" / "sprite" / "b.spr", pattern_bytes(90 * 1024, 14));
    put_file(root / "grf" / "data.grf", pattern_bytes(10 * kSeg + 500, 15));
    put_file(root / "loose" / "readme.txt", "read me\n");
    put_file(root / "loose" / "tool.dll", pattern_bytes(5000, 16));
  }

  // `version` labels the product only; the artifacts and loose files are the same for each value.
  // Mirrors published as "2" and "3" therefore differ in the release they announce and not in
  // content, which leaves the version as the ground for refusing one. The recipe file is rewritten
  // on each call.
  void publish(const fs::path& mirror, const std::string& version) {
    json pack = {{"name", "data.zip"}, {"role", "pack"}, {"version", "1"}, {"src", "pack"}, {"method", 93},
                 {"segments", true},
                 {"patches", json::array({{{"to", "2"}, {"file", "data-2.zip"}, {"src", "patch2"}, {"method", 0}},
                                          {{"to", "3"}, {"file", "data-3.zip"}, {"src", "patch3"}, {"method", 93}}})}};
    json grf = {{"name", "data.grf"}, {"role", "grf"}, {"version", "1"}, {"file", "grf/data.grf"},
                {"segments", true}, {"grf_updates", json::array({{{"to", "2"}, {"header_bytes", 46}}})}};
    // The path in the release can differ from the source: loose/tool.dll is published as
    // bin/tool.dll, and that is the name to expect in the gate and in requests.
    json loose = json::array({{{"path", "readme.txt"}, {"file", "loose/readme.txt"}},
                              {{"path", "bin/tool.dll"}, {"file", "loose/tool.dll"}}});
    json recipe = {{"products", json::array({{{"product", "client"}, {"schema", 4}, {"version", version},
                                              {"title", kTitle}, {"segment_size", kSeg},
                                              {"artifacts", json::array({pack, grf})}, {"loose", loose}}})}};
    put_file(dir_ / "src" / "recipe.json", recipe.dump(2));
    test::run_publisher({"recipe", (dir_ / "src" / "recipe.json").string(), "--out", mirror.string()});
  }

  // The signed manifest's record of an artifact or patch archive.
  static json listed(const fs::path& mirror, const std::string& name) {
    json manifest = json::parse(get_file(mirror / "client" / "manifest.json"));
    for (const json& artifact : manifest["artifacts"]) {
      if (artifact["name"] == name) return artifact;
      // The empty default covers artifacts without patches, such as the GRF archive. value()
      // returns a copy, which the range loop keeps alive until it ends.
      for (const json& patch : artifact.value("patches", json::array())) {
        if (patch["file"] == name) return patch;
      }
    }
    // Loose files are not searched, so their requests are built with whole(). For a name that is
    // not found, every_piece_of() then throws when it reads "size" from null, so a misspelt name
    // fails loudly instead of expecting no requests.
    return nullptr;
  }
  static std::vector<std::string> every_piece_of(const fs::path& mirror, const std::string& name) {
    json record = listed(mirror, name);
    return every_piece(name, record["size"].get<std::uint64_t>(), !record.value("segments", json::array()).empty());
  }
};

TEST_F(DeepVerifyRoadTest, RepairsEveryFileFetchingOnlyWhatThePlanNames) {
  fs::path mirror = dir_ / "mirror";
  publish(mirror, "3");
  NginxServer nginx({mirror}, dir_ / "nginx");
  fs::path gate = dir_ / "gate";
  auto d = driver(nginx.bases());
  install(*d, gate);
  // The intact install is the reference for the comparison after the repair.
  snapshot(gate, dir_ / "installed");

  std::size_t log_at = nginx.access_log().size();
  auto mark = d->mark();
  EXPECT_EQ(verify(*d), phase("uptodate", "all files verified"));
  EXPECT_EQ(part_phases(d->since(mark)), (std::vector<json>{phase("verifying", "whole-artifact + per-file sha256 (deep)"),
                                                          phase("uptodate", "all files verified")}));
  EXPECT_EQ(payload_requests(nginx.access_log().substr(log_at)), std::vector<std::string>{});

  // No patch contains this file, so the damage lies in the pack's own content. The GRF offset
  // below, 196708, falls in segment 3, which spans bytes 196608 to 262143.
  flip_byte(gate / "data" / "texture" / "a.bmp", 1000);
  flip_byte(gate / "data.grf", 3 * kSeg + 100);
  fs::remove(gate / "bin" / "tool.dll");

  log_at = nginx.access_log().size();
  mark = d->mark();
  EXPECT_EQ(verify(*d), phase("complete", "repair complete"));
  EXPECT_EQ(d->until(is_notification),
            (json{{"platform", "notification"}, {"title", "QUILLARC"}, {"body", "Quill Client repair complete"}}));
  EXPECT_EQ(part_phases(d->since(mark)),
            (std::vector<json>{phase("verifying", "whole-artifact + per-file sha256 (deep)"),
                               phase("downloading", "repairing damaged files"), phase("complete", "repair complete")}));
  // The damaged pack travels whole with both patches (their archives were
  // removed after the install); the GRF archive only its damaged segment; the
  // loose file whole.
  std::vector<std::string> expected = every_piece_of(mirror, "data.zip");
  for (const char* patch : {"data-2.zip", "data-3.zip"}) {
    auto pieces = every_piece_of(mirror, patch);
    expected.insert(expected.end(), pieces.begin(), pieces.end());
  }
  expected.push_back(segment("data.grf", 3, listed(mirror, "data.grf")["size"].get<std::uint64_t>()));
  expected.push_back(whole("bin/tool.dll"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(payload_requests(nginx.access_log().substr(log_at)), expected);
  // Leaves .quillarc out, so the repaired files have to equal the fresh install while the client's
  // bookkeeping may differ.
  EXPECT_TRUE(same_tree(dir_ / "installed", gate, false));

  // Repaired: nothing more to do.
  log_at = nginx.access_log().size();
  EXPECT_EQ(verify(*d), phase("uptodate", "all files verified"));
  EXPECT_EQ(payload_requests(nginx.access_log().substr(log_at)), std::vector<std::string>{});
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(DeepVerifyRoadTest, PlayersEditOfAPatchedFileIsKeptAsBak) {
  fs::path mirror = dir_ / "mirror";
  publish(mirror, "3");
  NginxServer nginx({mirror}, dir_ / "nginx");
  fs::path gate = dir_ / "gate";
  auto d = driver(nginx.bases());
  install(*d, gate);
  const std::string release = get_file(gate / "data" / "new2.txt");
  // This file exists only in patch 2, so its released text cannot be restored from the pack alone.
  put_file(gate / "data" / "new2.txt", "the player's own text\n");

  EXPECT_EQ(verify(*d), phase("complete", "repair complete"));
  EXPECT_EQ(get_file(gate / "data" / "new2.txt"), release);
  EXPECT_EQ(get_file(gate / "data" / "new2.txt.bak"), "the player's own text\n");
  // The pack and both patches carry this file, so a repair that stopped early or applied them in
  // the wrong order would show here as version 1 or version 2 text.
  EXPECT_EQ(get_file(gate / "data" / "text.txt"), "version 3 text\n");
  EXPECT_EQ(d->finish(), 0);
}

TEST_F(DeepVerifyRoadTest, OlderReleaseIsRefusedUnlessAnotherMirrorOffersTheCurrentOne) {
  publish(dir_ / "new", "3");
  publish(dir_ / "old", "2");
  NginxServer nginx({dir_ / "old", dir_ / "new"}, dir_ / "nginx");
  fs::path gate = dir_ / "gate";
  {
    // Installs from the newer mirror only, so the last release seen is 3 before the older mirror
    // comes into play.
    auto d = driver({nginx.base(1)});
    install(*d, gate);
    EXPECT_EQ(d->finish(), 0);
  }
  flip_byte(gate / "data" / "texture" / "a.bmp", 10);
  snapshot(gate, dir_ / "before");

  {
    auto d = driver({nginx.base(0)});
    const std::size_t log_at = nginx.access_log().size();
    auto mark = d->mark();
    EXPECT_EQ(verify(*d),
              phase("error", "mirror offered 2 which is OLDER than the last seen release; refusing to repair backward"));
    EXPECT_EQ(part_phases(d->since(mark)).front(), phase("verifying", "whole-artifact + per-file sha256 (deep)"));
    EXPECT_EQ(payload_requests(nginx.access_log().substr(log_at)), std::vector<std::string>{});
    EXPECT_EQ(d->finish(), 0);
  }
  EXPECT_TRUE(same_tree(dir_ / "before", gate, true));

  // A lagging first mirror does not stop the repair while another offers the
  // release last seen.
  auto d = driver({nginx.base(0), nginx.base(1)});
  EXPECT_EQ(verify(*d), phase("complete", "repair complete"));
  EXPECT_EQ(get_file(gate / "data" / "texture" / "a.bmp"), pattern_bytes(150 * 1024, 11));
  EXPECT_EQ(d->finish(), 0);
}

}  // namespace
}  // namespace qx
