// End-to-end schema 1 syncs through the engine's sync flow (the sequence the
// sync job runs) against nginx mirrors on loopback, with release trees
// written by the publisher tool: fresh install, no-op rerun, kill and resume,
// repair, hostile mirrors beside a healthy one, and the closing check of a
// sync and of a repair (schema 2 beside schema 1).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "flow/sync_flow.hpp"
#include "flow/verify_flow.hpp"
#include "sync/download.hpp"
#include "records/gate_state.hpp"
#include "records/ledger.hpp"
#include "records/manifest_records.hpp"
#include "support/faulty_server.hpp"
#include "support/flow_observer.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"
#include "support/publisher.hpp"
#include "support/signing.hpp"
#include "support/test_tls.hpp"
#include "base/file_meta.hpp"
#include "base/util.hpp"
#include "sync/verify.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::GateDir;
using test::get_file;
using test::NginxServer;
using test::pattern_bytes;
using test::put_file;

constexpr std::uint64_t kMiB = 1 << 20;

void make_client_src(const fs::path& src) {
  std::mt19937 rng(1234);
  put_file(src / "empty.dat", "");
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t size = (i % 10 == 0) ? 0 : rng() % (64 * 1024);
    put_file(src / fmt::format("data/d{:02}/f{:03}.bin", i % 17, i), pattern_bytes(size, 100 + i));
  }
  put_file(src / "one_segment.bin", pattern_bytes(kMiB, 1));
  put_file(src / "just_over.bin", pattern_bytes(kMiB + 1, 2));
  put_file(src / "ten_segments.grf", pattern_bytes(10 * kMiB, 3));
  put_file(src / "odd size.bin", pattern_bytes(3 * kMiB + 517, 4));
  put_file(src / "big/forty.bin", pattern_bytes(40 * kMiB, 5));
  put_file(src / "config/settings.ini", "volume=7\n");
}

void make_mini_src(const fs::path& src) {
  put_file(src / "a.bin", pattern_bytes(300 * 1024 + 7, 11));
  put_file(src / "b.bin", pattern_bytes(200 * 1024, 12));
  put_file(src / "c.txt", pattern_bytes(900, 13));
}

void make_resume_src(const fs::path& src) {
  for (int i = 0; i < 4; ++i) {
    put_file(src / fmt::format("r{}.bin", i), pattern_bytes(6 * 131072 - 1000u * i, 20 + i));
  }
  put_file(src / "small.txt", pattern_bytes(5000, 30));
}

Manifest read_manifest(const fs::path& mirror, std::string_view product) {
  auto bytes = read_file(mirror / product / "manifest.json");
  EXPECT_TRUE(bytes);
  auto m = manifest_from_bytes(*bytes);
  EXPECT_TRUE(m) << m.error().display();
  return *m;
}

// `sha256sum -c` over the manifest's files (all but `skip`) in the gate.
bool sha256sum_confirms(const fs::path& gate, const Manifest& m, const std::set<std::string>& skip = {}) {
  const fs::path list = gate / ".." / (gate.filename().string() + ".sums");
  {
    std::ofstream out(list);
    for (const FileEntry& f : m.files) {
      if (!skip.count(f.path)) out << f.sha256 << "  " << f.path << "\n";
    }
  }
  const int rc = test::run_status("cd " + test::shell_quote(gate) + " && sha256sum -c --quiet " +
                                  test::shell_quote(fs::absolute(list)) + " >/dev/null 2>&1");
  fs::remove(list);
  return rc == 0;
}

std::vector<fs::path> leftovers(const fs::path& gate) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(gate)) {
    const std::string name = e.path().filename().string();
    if (name.find(".qxpart") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

std::size_t count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

std::string lines_from(const std::string& text, std::size_t first_line) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < first_line && pos != std::string::npos; ++i) {
    pos = text.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  return pos == std::string::npos ? std::string() : text.substr(pos);
}

// (path, segment) of every ranged payload request in the log text.
std::set<std::pair<std::string, std::uint64_t>> ranged_requests(const std::string& log, std::string_view product,
                                                                std::uint64_t segment_size) {
  std::set<std::pair<std::string, std::uint64_t>> out;
  const std::regex line(fmt::format("\"GET /{}/payload/(\\S+) HTTP/1\\.1\" \\d+ \\d+ \"bytes=(\\d+)-\\d+\"",
                                    product));
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    out.emplace((*it)[1].str(), std::stoull((*it)[2].str()) / segment_size);
  }
  return out;
}

// nginx writes a request's line when it ends; a killed client's requests end
// a moment after the kill. Waits until the log stops growing (bounded).
std::string settled_log(const NginxServer& nginx) {
  std::string log = nginx.access_log();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string again = nginx.access_log();
    if (again == log) return log;
    log = std::move(again);
  }
  return log;
}

SyncRequest request_for(const fs::path& gate, const std::vector<std::string>& bases, std::string product) {
  return SyncRequest{.product = std::move(product),
                     .folder = gate,
                     .mirrors = make_mirrors(bases),
                     .keys = test::test_key_ring(),
                     .take_updates = false,
                     .timings = {},
                     .ca_file = {},
                     .schema1_refusal = {},
                     .stop = {}};
}

class SyncE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new GateDir();
    const fs::path mirror = root_->path() / "mirror";
    make_client_src(root_->path() / "src-client");
    make_mini_src(root_->path() / "src-mini");
    make_resume_src(root_->path() / "src-resume");
    test::run_publisher({"v1", "--src", (root_->path() / "src-client").string(), "--out", mirror.string(),
                         "--product", "client", "--version", "1.0.0", "--segment-size",
                         std::to_string(kMiB), "--seed-once", "config/settings.ini", "--removed",
                         "old/legacy.dll"});
    test::run_publisher({"v1", "--src", (root_->path() / "src-mini").string(), "--out", mirror.string(),
                         "--product", "mini", "--version", "1.0.0", "--segment-size", "65536"});
    // A publisher's slip: files of the release also listed as removed.
    test::run_publisher({"v1", "--src", (root_->path() / "src-mini").string(), "--out", mirror.string(),
                         "--product", "slip", "--version", "1.0.0", "--segment-size", "65536", "--seed-once",
                         "c.txt", "--removed", "a.bin", "--removed", "c.txt", "--removed", "gone.txt"});
    test::run_publisher({"v1", "--src", (root_->path() / "src-resume").string(), "--out", mirror.string(),
                         "--product", "resume", "--version", "1.0.0", "--segment-size", "131072"});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  static fs::path mirror() { return root_->path() / "mirror"; }
  static fs::path src(std::string_view product) { return root_->path() / fmt::format("src-{}", product); }

  static GateDir* root_;
};
GateDir* SyncE2ETest::root_ = nullptr;

TEST_F(SyncE2ETest, FreshInstallThenRerunMovesNothing) {
  GateDir work, gate;
  NginxServer nginx({mirror(), mirror()}, work / "nginx");
  put_file(gate / "old/legacy.dll", "shipped by an older release");
  const Manifest m = read_manifest(mirror(), "client");

  test::RecordingObserver first;
  auto first_outcome = run_sync_flow(request_for(gate.path(), nginx.bases(), "client"), first);
  ASSERT_TRUE(first_outcome) << first_outcome.error().display();
  EXPECT_EQ(first_outcome->ending, SyncEnding::Complete);
  EXPECT_EQ(first_outcome->files, m.totals.files);
  ASSERT_TRUE(first.schema1_plan);
  // 300 small files, the empty one, one exact segment (whole), 2 + 10 + 4 +
  // 40 segments, the seed-once file.
  EXPECT_EQ(first.schema1_plan->tasks.size(), 300u + 1u + 1u + 2u + 10u + 4u + 40u + 1u);
  EXPECT_TRUE(sha256sum_confirms(gate.path(), m));
  EXPECT_FALSE(fs::exists(gate / "old/legacy.dll"));
  EXPECT_TRUE(leftovers(gate.path()).empty());
  ASSERT_EQ(first.transfers, std::vector<TransferKind>{TransferKind::Download});
  EXPECT_EQ(first.ended, 1u);
  EXPECT_EQ(first.progress->done_bytes.load(), m.totals.bytes);
  EXPECT_EQ(load_app_state(gate.path()).last_versions.at("client"), "1.0.0");

  // A file whose bytes change behind the cache's back (same size, same
  // mtime) is not read again; one whose mtime moves is hashed again.
  const fs::path poisoned = gate / "data/d01/f001.bin";
  const auto mtime = fs::last_write_time(poisoned);
  std::string bytes = get_file(poisoned);
  bytes[0] ^= 1;
  put_file(poisoned, bytes);
  fs::last_write_time(poisoned, mtime);
  const fs::path touched = gate / "data/d02/f002.bin";
  fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(3));

  const std::size_t before = count_lines(nginx.access_log());
  test::RecordingObserver second;
  auto second_outcome = run_sync_flow(request_for(gate.path(), nginx.bases(), "client"), second);
  ASSERT_TRUE(second_outcome) << second_outcome.error().display();
  EXPECT_EQ(second_outcome->ending, SyncEnding::UpToDate);
  ASSERT_TRUE(second.schema1_plan);
  EXPECT_TRUE(second.schema1_plan->tasks.empty());
  EXPECT_TRUE(second.schema1_plan->delete_paths.empty());
  EXPECT_TRUE(second.transfers.empty());
  const std::string new_lines = lines_from(nginx.access_log(), before);
  EXPECT_EQ(new_lines.find("/payload/"), std::string::npos) << new_lines;
  const std::optional<FileMeta> meta = file_meta(touched);
  ASSERT_TRUE(meta);
  EXPECT_EQ(load_cache(gate.path()).entries.find("data/d02/f002.bin").value().mtime_ms, meta->mtime_ms());
}

TEST_F(SyncE2ETest, RepairFetchesOnlyTheDamage) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  const Manifest m = read_manifest(mirror(), "client");
  test::RecordingObserver seen;
  ASSERT_TRUE(run_sync_flow(request_for(gate.path(), nginx.bases(), "client"), seen));

  std::string ten = get_file(gate / "ten_segments.grf");
  ten[7 * kMiB + 12345] ^= 0x20;
  put_file(gate / "ten_segments.grf", ten);
  fs::resize_file(gate / "odd size.bin", 2 * kMiB);
  fs::remove(gate / "data/d03/f003.bin");
  put_file(gate / "config/settings.ini", "volume=11\n");

  auto plan = verify_files(gate.path(), m);
  ASSERT_TRUE(plan);
  std::map<std::string, std::vector<std::uint32_t>> by_path;
  for (const FetchTask& t : plan->tasks) by_path[t.path].push_back(t.index);
  ASSERT_EQ(by_path.size(), 3u);
  EXPECT_EQ(by_path["ten_segments.grf"], (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(by_path["odd size.bin"].size(), 4u);
  EXPECT_EQ(by_path["data/d03/f003.bin"].size(), 1u);
  EXPECT_EQ(plan->up_to_date, m.files.size() - 4);

  auto progress = std::make_shared<JobProgress>(plan->bytes, plan->tasks.size());
  Status st = download_all(*plan, gate.path(), "client", 4, true, transfer_client(), [&] {
    MirrorSet s = make_mirrors(nginx.bases());
    probe_mirrors(s, http_client(), "client");
    return s;
  }(), progress, m.segment_size);
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_TRUE(sha256sum_confirms(gate.path(), m, {"config/settings.ini"}));
  EXPECT_EQ(get_file(gate / "config/settings.ini"), "volume=11\n");
  EXPECT_EQ(progress->done_bytes.load(), plan->bytes);
}

// Segments known done in the gate: every segment of a file in place, and the
// flags of the fitting ledger of a staged one.
std::set<std::pair<std::string, std::uint64_t>> done_segments(const fs::path& gate, const Manifest& m) {
  std::set<std::pair<std::string, std::uint64_t>> done;
  for (const FileEntry& f : m.files) {
    if (!f.segments) continue;
    if (fs::exists(gate / f.path)) {
      for (std::size_t i = 0; i < f.segments->size(); ++i) done.emplace(f.path, i);
      continue;
    }
    auto staging = staging_path(gate, f.path);
    if (!staging) continue;
    auto ledger = read_ledger(*staging);
    if (!ledger || !ledger_fits(*ledger, f.sha256.str(), f.size, m.segment_size)) continue;
    for (std::size_t i = 0; i < ledger->done.size(); ++i) {
      if (ledger->done[i]) done.emplace(f.path, i);
    }
  }
  return done;
}

TEST_F(SyncE2ETest, KilledSyncsResumeWithoutRefetchingDoneSegments) {
  GateDir work, gate;
  // nginx lets the first second's worth of a request through at once: with
  // 128 KiB segments each piece takes about a second, and two workers leave
  // files half done at every kill.
  NginxServer nginx({mirror(), mirror()}, work / "nginx", {.limit_rate = "64k", .tls_cert = {}, .tls_key = {}});
  const Manifest m = read_manifest(mirror(), "resume");
  std::mt19937 rng(77);
  std::size_t staged_at_kill = 0;

  for (int round = 0; round < 4; ++round) {
    const bool kill_it = round < 3;
    // Segments the ledgers (and the files in place) mark done before this
    // run. A kill between sizing a staging file and writing its first ledger
    // leaves a staging file without one: the next run counts none of its
    // segments as done and fetches them all, so such a file is not asserted on.
    for (const FileEntry& f : m.files) {
      auto staging = staging_path(gate.path(), f.path);
      ASSERT_TRUE(staging);
      if (f.segments && !fs::exists(gate / f.path) && fs::exists(*staging)) ++staged_at_kill;
    }
    const auto done = done_segments(gate.path(), m);
    const std::size_t log_before = count_lines(settled_log(nginx));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      test::RecordingObserver seen({.workers = 2, .whole_file_check = true});
      ::_exit(run_sync_flow(request_for(gate.path(), nginx.bases(), "resume"), seen) ? 0 : 1);
    }
    int status = 0;
    if (kill_it) {
      // Kill once this run has finished a few more segments (a seeded
      // number), or after a bounded wait.
      const std::size_t goal = done.size() + 1 + rng() % 4;
      for (int i = 0; i < 3000 && done_segments(gate.path(), m).size() < goal; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
      ::kill(child, SIGKILL);
    }
    ::waitpid(child, &status, 0);
    if (!kill_it) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const auto fetched = ranged_requests(lines_from(settled_log(nginx), log_before), "resume", m.segment_size);
    for (const auto& seg : done) {
      EXPECT_FALSE(fetched.count(seg)) << "round " << round << " fetched done segment " << seg.second
                                       << " of " << seg.first;
    }
  }
  EXPECT_GE(staged_at_kill, 1u);
  for (const FileEntry& f : m.files) EXPECT_EQ(get_file(gate / f.path), get_file(src("resume") / f.path)) << f.path;
  EXPECT_TRUE(leftovers(gate.path()).empty());
}

TEST_F(SyncE2ETest, HostileMirrorsBesideHealthyNginx) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  test::FaultyServer ignore(test::Fault::IgnoreRange), corrupt(test::Fault::CorruptBytes),
      dribble(test::Fault::Dribble);
  dribble.set_dribble_rate(4000);
  for (const auto& e : fs::recursive_directory_iterator(mirror() / "mini")) {
    if (!e.is_regular_file()) continue;
    const std::string url = "/" + fs::relative(e.path(), mirror()).generic_string();
    for (test::FaultyServer* s : {&ignore, &corrupt, &dribble}) s->put(url, get_file(e.path()));
  }
  SyncRequest request =
      request_for(gate.path(), {nginx.base(0), ignore.base(), corrupt.base(), dribble.base()}, "mini");
  request.timings.read_idle_timeout = std::chrono::milliseconds(3000);
  request.timings.speed_window_min = std::chrono::milliseconds(1000);
  request.timings.speed_window_max = std::chrono::milliseconds(5000);
  test::RecordingObserver seen;
  auto outcome = run_sync_flow(request, seen);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(sha256sum_confirms(gate.path(), read_manifest(mirror(), "mini")));
  // On equal scores the last mirror is picked first, so the hostile ones
  // were asked for payload.
  std::size_t hostile_payload = 0;
  for (test::FaultyServer* s : {&ignore, &corrupt, &dribble}) {
    for (const std::string& head : s->heads()) hostile_payload += head.find("/payload/") != std::string::npos;
  }
  EXPECT_GE(hostile_payload, 1u);
}

// The segments of one download over HTTPS share a few kept-alive connections
// per mirror instead of a TCP and TLS handshake each: nginx numbers every
// connection and counts the requests made on it.
TEST(SyncOverHttpsTest, SegmentsReuseConnectionsPerMirror) {
  GateDir work, gate;
  const fs::path src = work / "src";
  const fs::path mirror = work / "mirror";
  constexpr std::uint64_t kSegment = 65536;
  for (int i = 0; i < 4; ++i) {
    put_file(src / fmt::format("s{}.bin", i), pattern_bytes(50 * kSegment - 100u * i, 40 + i));
  }
  test::run_publisher({"v1", "--src", src.string(), "--out", mirror.string(), "--product", "tls", "--version",
                       "1.0.0", "--segment-size", std::to_string(kSegment)});
  const test::TestCertificates certs = test::make_test_certificates(work / "tls");
  NginxServer nginx({mirror, mirror}, work / "nginx",
                    {.limit_rate = {}, .tls_cert = certs.server_cert, .tls_key = certs.server_key});

  // Verification stays on: without the test's CA the same server is refused.
  auto refused = http_client().get(nginx.base(0) + "/tls/manifest.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http) << refused.error().display();

  SyncRequest request = request_for(gate.path(), nginx.bases(), "tls");
  request.ca_file = certs.ca_cert;
  test::RecordingObserver seen;
  auto outcome = run_sync_flow(request, seen);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(sha256sum_confirms(gate.path(), read_manifest(mirror, "tls")));

  const std::string log = nginx.access_log();
  const std::regex line(
      "\"GET /tls/payload/\\S+ HTTP/1\\.1\" 206 \\d+ \"bytes=[^\"]*\" \"[^\"]*\" \"[^\"]*\" \"[^\"]*\" "
      "(\\d+) (\\d+)");
  std::size_t segments = 0;
  std::uint64_t most_requests = 0;
  std::set<std::string> connections;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    ++segments;
    connections.insert((*it)[1].str());
    most_requests = std::max<std::uint64_t>(most_requests, std::stoull((*it)[2].str()));
  }
  EXPECT_EQ(segments, 200u) << log;
  EXPECT_GT(most_requests, 1u) << log;
  EXPECT_LE(connections.size() * 10, segments) << connections.size() << " connections\n" << log;
}

TEST_F(SyncE2ETest, PathsBothListedAndRemovedStay) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  put_file(gate / "a.bin", get_file(src("mini") / "a.bin"));
  put_file(gate / "c.txt", "the player's own settings\n");
  put_file(gate / "gone.txt", "from an older release");

  test::RecordingObserver seen;
  auto outcome = run_sync_flow(request_for(gate.path(), nginx.bases(), "slip"), seen);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->ending, SyncEnding::Complete);
  ASSERT_TRUE(seen.schema1_plan);
  EXPECT_EQ(seen.schema1_plan->delete_paths, std::vector<std::string>{"gone.txt"});
  EXPECT_EQ(get_file(gate / "a.bin"), get_file(src("mini") / "a.bin"));
  EXPECT_EQ(get_file(gate / "c.txt"), "the player's own settings\n");
  EXPECT_EQ(get_file(gate / "b.bin"), get_file(src("mini") / "b.bin"));
  EXPECT_FALSE(fs::exists(gate / "gone.txt"));
}

// A named pipe and a link to a device stand where files belong: they are not
// the files, so the run fetches them and puts regular files in their place.
TEST_F(SyncE2ETest, PipesAndDevicesAtManifestPathsAreReplaced) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  ASSERT_EQ(::mkfifo((gate / "a.bin").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", gate / "b.bin");
  test::RecordingObserver seen;
  auto outcome = run_sync_flow(request_for(gate.path(), nginx.bases(), "mini"), seen);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->ending, SyncEnding::Complete);
  EXPECT_TRUE(sha256sum_confirms(gate.path(), read_manifest(mirror(), "mini")));
  for (const char* name : {"a.bin", "b.bin"}) {
    EXPECT_EQ(fs::symlink_status(gate / name).type(), fs::file_type::regular) << name;
  }
  EXPECT_TRUE(leftovers(gate.path()).empty());
}

// An observer whose job is cancelled as soon as it is registered.
class CancelAtOnce final : public SyncObserver {
 public:
  void on_prepare(const std::shared_ptr<JobProgress>& control) override { control->cancel.store(true); }
  TransferSettings transfer_settings() override { return {}; }
  void on_transfer_start(TransferKind, const std::shared_ptr<JobProgress>&) override { ++transfers; }
  int transfers = 0;
};

TEST_F(SyncE2ETest, CancelBeforeTheScanEndsTheRunWithNothingMoved) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  put_file(gate / "a.bin", "not yet the file");
  CancelAtOnce observer;
  auto outcome = run_sync_flow(request_for(gate.path(), nginx.bases(), "mini"), observer);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "cancelled");
  EXPECT_EQ(observer.transfers, 0);
  EXPECT_EQ(get_file(gate / "a.bin"), "not yet the file");
  EXPECT_FALSE(fs::exists(gate / "b.bin"));
}

TEST(SyncFlowTest, NoMirrorAnsweringEndsTheRunBeforeAnyStep) {
  GateDir work;
  const fs::path gate = work / "not-yet";
  test::RecordingObserver seen;
  // Port 1 on loopback refuses the connection.
  auto outcome = run_sync_flow(request_for(gate, {"http://127.0.0.1:1"}, "client"), seen);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "no mirrors reachable");
  EXPECT_FALSE(seen.checked_version);
  EXPECT_TRUE(seen.transfers.empty());
  EXPECT_FALSE(fs::exists(gate));
}

// A folder stands where a file of the release belongs: the run fails, naming
// the manifest's path, and the folder with what it holds is left alone.
TEST_F(SyncE2ETest, FolderWhereAFileBelongsFailsNamingTheManifestPath) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  put_file(gate / "a.bin" / "kept.txt", "the player's\n");
  put_file(gate / "b.bin" / "kept.txt", "the player's\n");
  test::RecordingObserver seen;
  auto outcome = run_sync_flow(request_for(gate.path(), nginx.bases(), "mini"), seen);
  ASSERT_FALSE(outcome);
  // Each failure opens with the manifest's path, never the staging name.
  const std::string text = outcome.error().display();
  const std::string g = gate.path().string();
  const std::string a = fmt::format("a.bin: io: rename {0}/a.bin.qxpart to {0}/a.bin: Is a directory", g);
  const std::string b = fmt::format("b.bin: io: rename {0}/b.bin.qxpart to {0}/b.bin: Is a directory", g);
  EXPECT_TRUE(text == "sync aborted: " + a || text == "sync aborted: " + b ||
              text == "sync aborted: " + a + "; " + b || text == "sync aborted: " + b + "; " + a)
      << text;
  EXPECT_EQ(get_file(gate / "a.bin" / "kept.txt"), "the player's\n");
  EXPECT_EQ(get_file(gate / "b.bin" / "kept.txt"), "the player's\n");
}

// The end of a download beside a slow mirror: from one fast nginx and one
// limited to 100 KB/s, a sync ends about when the fast one alone would, the
// pieces the slow one held fetched again from the fast one, and only a few
// pieces fetched twice; for segments and for files fetched whole alike.
// At 100 KB/s a piece takes the slow mirror 15 to 20 s: a run it holds
// cannot pass for one that it does not.
constexpr std::uint64_t kSlowEndSegment = 2 * kMiB;
constexpr unsigned kSlowEndWorkers = 4;

struct SlowEndRequest {
  std::string path;
  std::uint64_t offset = 0;  // 0 for a whole file
  std::uint64_t sent = 0;    // body bytes nginx sent (less when the client went away)
};

// Every payload request of `product` in an nginx access log.
std::vector<SlowEndRequest> slow_end_requests(const std::string& log, const std::string& product) {
  std::vector<SlowEndRequest> out;
  const std::regex line(fmt::format("\"GET /{}/payload/(\\S+) HTTP/1\\.1\" \\d+ (\\d+) \"(?:bytes=(\\d+)-\\d+|-)\"",
                                    product));
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const std::string offset = (*it)[3].str();
    out.push_back({(*it)[1].str(), offset.empty() ? 0 : std::stoull(offset), std::stoull((*it)[2].str())});
  }
  return out;
}

double slow_end_run_seconds(const fs::path& gate, const std::vector<std::string>& bases, const std::string& product) {
  test::RecordingObserver seen({.workers = kSlowEndWorkers, .whole_file_check = true});
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run_sync_flow(request_for(gate, bases, product), seen);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(outcome && outcome->ending == SyncEnding::Complete)
      << product << ": " << (outcome ? "ended early" : outcome.error().display());
  return took.count();
}

TEST(SlowMirrorTest, SlowMirrorDoesNotHoldTheFinish) {
  GateDir root;
  struct Case {
    std::string product;
    int files;
    std::uint64_t size;  // of the first file; each next one is 4 KiB larger
  };
  // Segmented files, and files under one segment, which are fetched whole.
  const std::vector<Case> cases = {{"slowend", 4, 6 * kMiB}, {"slowsmall", 6, 3 * kMiB / 2}};
  std::map<std::string, std::uint64_t> sizes;
  for (const Case& c : cases) {
    for (int i = 0; i < c.files; ++i) {
      const std::string name = fmt::format("data/part{}.bin", i);
      const std::uint64_t size = c.size + 4096u * static_cast<unsigned>(i);
      test::put_file(root / c.product / name, test::pattern_bytes(size, 40 + i));
      sizes[c.product + "/" + name] = size;
    }
    test::run_publisher({"v1", "--src", (root / c.product).string(), "--out", (root / "mirror").string(),
                         "--product", c.product, "--version", "1.0.0", "--segment-size",
                         std::to_string(kSlowEndSegment)});
  }
  NginxServer fast({root / "mirror"}, root / "nginx-fast");
  NginxServer slow({root / "mirror"}, root / "nginx-slow", {.limit_rate = "100k", .tls_cert = {}, .tls_key = {}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    const double fast_alone = slow_end_run_seconds(root / ("fast-" + c.product), {fast.base(0)}, c.product);
    const std::size_t fast_before = slow_end_requests(fast.access_log(), c.product).size();
    // The slow mirror comes last: equal scores go to the later mirror, so it
    // takes the run's first piece.
    const fs::path gate = root / ("both-" + c.product);
    const double both = slow_end_run_seconds(gate, {fast.base(0), slow.base(0)}, c.product);

    EXPECT_TRUE(sha256sum_confirms(gate, read_manifest(root / "mirror", c.product)));
    const auto slow_pieces = slow_end_requests(slow.access_log(), c.product);
    auto fast_pieces = slow_end_requests(fast.access_log(), c.product);
    fast_pieces.erase(fast_pieces.begin(), fast_pieces.begin() + static_cast<std::ptrdiff_t>(fast_before));
    ASSERT_FALSE(slow_pieces.empty()) << "the slow mirror was never asked for a piece";

    std::map<std::pair<std::string, std::uint64_t>, int> asked;
    for (const auto& p : slow_pieces) ++asked[{p.path, p.offset}];
    for (const auto& p : fast_pieces) ++asked[{p.path, p.offset}];
    int twice = 0;
    for (const auto& [piece, times] : asked) twice += times > 1 ? 1 : 0;
    EXPECT_LE(twice, static_cast<int>(kSlowEndWorkers)) << "pieces fetched twice";
    // What the slow mirror was still sending, the fast one sent whole.
    for (const auto& p : slow_pieces) {
      const std::uint64_t size = sizes.at(c.product + "/" + p.path);
      const std::uint64_t whole = size < kSlowEndSegment ? size : std::min(kSlowEndSegment, size - p.offset);
      if (p.sent >= whole) continue;
      EXPECT_EQ((asked[{p.path, p.offset}]), 2) << p.path << " at " << p.offset << " cut short, not fetched again";
    }
    // The bound leaves room for a loaded machine.
    EXPECT_LT(both, fast_alone + 10.0) << "fast mirror alone: " << fast_alone << " s";
  }
}

// The closing check of a sync and of a repair: every run that moved
// something ends complete only with every file of the release in place, and
// judges each file class the same way whichever run it closes: a file the
// player may keep (a seed-once file of a schema 1 release, a present loose
// file of a schema 2 release) counts as in place whatever its bytes or
// length, a file the run fetched must be whole.

constexpr std::uint64_t kClosingSeg = 64 * 1024;

// The released bytes of every file the cases look at.
const std::map<std::string, std::string>& released() {
  static const std::map<std::string, std::string> files = {
      {"Setup.ini", "[setup]\nwindow=1\n"},
      {"data/small.txt", "small\n"},
      {"data/big.bin", pattern_bytes(3 * kClosingSeg + 100, 41)},
      {"data/pack.txt", "pack file\n"},
      {"readme.txt", "read me\n"},
      {"notes.txt", "notes\n"},
  };
  return files;
}

class VerifyRecorder final : public VerifyObserver {
 public:
  TransferSettings transfer_settings() override { return {.workers = 2, .whole_file_check = true}; }
};

enum class ClosingRun { Sync, Repair };

// One run of the sync flow or of the verify flow; the text of its failure, or
// "complete" / "nothing to do" as it ended.
std::string run_once(ClosingRun run, const fs::path& gate, const NginxServer& nginx, const std::string& product) {
  if (run == ClosingRun::Sync) {
    const SyncRequest request{.product = product,
                              .folder = gate,
                              .mirrors = make_mirrors(nginx.bases()),
                              .keys = test::test_key_ring(),
                              .take_updates = false,
                              .timings = {},
                              .ca_file = {},
                              .schema1_refusal = {},
                              .stop = {}};
    test::RecordingObserver seen;
    auto outcome = run_sync_flow(request, seen);
    if (!outcome) return outcome.error().display();
    return outcome->ending == SyncEnding::Complete ? "complete" : "nothing to do";
  }
  const VerifyRequest request{.product = product,
                              .folder = gate,
                              .mirrors = make_mirrors(nginx.bases()),
                              .keys = test::test_key_ring(),
                              .timings = {},
                              .ca_file = {},
                              .stop = {}};
  VerifyRecorder seen;
  auto outcome = run_verify_flow(request, seen);
  if (!outcome) return outcome.error().display();
  return outcome->ending == VerifyEnding::Repaired ? "complete" : "nothing to do";
}

class ClosingCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new GateDir();
    const fs::path src = root_->path() / "src";
    for (const char* path : {"Setup.ini", "data/small.txt", "data/big.bin"}) {
      put_file(src / "seeds" / path, released().at(path));
    }
    put_file(src / "pack" / "data/pack.txt", released().at("data/pack.txt"));
    put_file(src / "loose" / "readme.txt", released().at("readme.txt"));
    put_file(src / "loose" / "notes.txt", released().at("notes.txt"));
    using Json = nlohmann::json;
    const Json seeds = {{"product", "seeds"},          {"schema", 1}, {"version", "1"},
                        {"title", "Seeds"},            {"src", "seeds"},
                        {"segment_size", kClosingSeg}, {"seed_once", Json::array({"Setup.ini"})}};
    const Json pack = {{"name", "data.zip"}, {"role", "pack"}, {"version", "1"}, {"src", "pack"}, {"method", 0}};
    const Json packed = {{"product", "packed"},
                         {"schema", 2},
                         {"version", "1"},
                         {"title", "Packed"},
                         {"segment_size", kClosingSeg},
                         {"artifacts", Json::array({pack})},
                         {"loose", Json::array({{{"path", "readme.txt"}, {"file", "loose/readme.txt"}},
                                                {{"path", "notes.txt"}, {"file", "loose/notes.txt"}}})}};
    put_file(src / "recipe.json", Json{{"products", Json::array({seeds, packed})}}.dump(2));
    test::run_publisher({"recipe", (src / "recipe.json").string(), "--out", mirror().string()});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path mirror() { return root_->path() / "mirror"; }

  static GateDir* root_;
};
GateDir* ClosingCheckTest::root_ = nullptr;

// A gate installed by a sync, then changed as `change` says (always with
// some damage, so the run has work and closes with its check), then synced
// or repaired: the run ends complete with the player's kept files as they
// are and the rest as released, and the same run again finds nothing to do.
TEST_F(ClosingCheckTest, SyncAndRepairJudgeEveryFileClassAlike) {
  const std::string player_ini = "[setup]\nwindow=2\nfullscreen=1\n";  // another length
  const std::string player_ini_same_length = "[setup]\nwindow=9\n";
  const std::string player_readme = "the player's own, longer readme\n";
  const std::string player_pack = "the player's pack file, longer\n";
  const auto flip_byte = [](const fs::path& file, std::uint64_t at) {
    std::string bytes = get_file(file);
    bytes[at] ^= 0x5a;
    put_file(file, bytes);
  };
  struct Case {
    const char* name;
    const char* product;
    std::vector<ClosingRun> runs;
    std::function<void(const fs::path&)> change;
    std::map<std::string, std::string> kept;  // what the player's files hold after; the others are released
  };
  const std::vector<ClosingRun> kBothRuns = {ClosingRun::Sync, ClosingRun::Repair};
  const std::vector<Case> cases = {
      {"seed-once file of another length beside a missing file", "seeds", kBothRuns,
       [&](const fs::path& gate) {
         put_file(gate / "Setup.ini", player_ini);
         fs::remove(gate / "data/small.txt");
       },
       {{"Setup.ini", player_ini}}},
      {"seed-once file of the same length beside a damaged segment", "seeds", kBothRuns,
       [&](const fs::path& gate) {
         put_file(gate / "Setup.ini", player_ini_same_length);
         flip_byte(gate / "data/big.bin", 2 * kClosingSeg + 7);
       },
       {{"Setup.ini", player_ini_same_length}}},
      {"seed-once file missing", "seeds", kBothRuns,
       [](const fs::path& gate) { fs::remove(gate / "Setup.ini"); }, {}},
      {"managed file cut short beside a seed-once file of another length", "seeds", kBothRuns,
       [&](const fs::path& gate) {
         put_file(gate / "Setup.ini", player_ini);
         fs::resize_file(gate / "data/big.bin", kClosingSeg + 5);
       },
       {{"Setup.ini", player_ini}}},
      {"loose file of another length beside a missing loose file", "packed", kBothRuns,
       [&](const fs::path& gate) {
         put_file(gate / "readme.txt", player_readme);
         fs::remove(gate / "notes.txt");
       },
       {{"readme.txt", player_readme}}},
      // A sync takes an installed pack as it is; a repair extracts a pack
      // with a damaged file again.
      {"pack file of another length beside a missing loose file (sync)", "packed", {ClosingRun::Sync},
       [&](const fs::path& gate) {
         put_file(gate / "data/pack.txt", player_pack);
         fs::remove(gate / "notes.txt");
       },
       {{"data/pack.txt", player_pack}}},
      {"pack file of another length beside a missing loose file (repair)", "packed", {ClosingRun::Repair},
       [&](const fs::path& gate) {
         put_file(gate / "data/pack.txt", player_pack);
         fs::remove(gate / "notes.txt");
       },
       {}},
  };

  GateDir work;
  NginxServer nginx({mirror()}, work / "nginx");
  const std::map<std::string, std::vector<std::string>> files_of = {
      {"seeds", {"Setup.ini", "data/small.txt", "data/big.bin"}},
      {"packed", {"data/pack.txt", "readme.txt", "notes.txt"}},
  };
  for (const Case& c : cases) {
    for (const ClosingRun run : c.runs) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, run == ClosingRun::Sync ? "sync" : "repair"));
      GateDir gate;
      ASSERT_EQ(run_once(ClosingRun::Sync, gate.path(), nginx, c.product), "complete");
      c.change(gate.path());

      EXPECT_EQ(run_once(run, gate.path(), nginx, c.product), "complete");
      for (const std::string& path : files_of.at(c.product)) {
        const auto kept = c.kept.find(path);
        EXPECT_EQ(get_file(gate / path), kept != c.kept.end() ? kept->second : released().at(path)) << path;
      }
      EXPECT_EQ(run_once(run, gate.path(), nginx, c.product), "nothing to do");
    }
  }
}

}  // namespace
}  // namespace qx
