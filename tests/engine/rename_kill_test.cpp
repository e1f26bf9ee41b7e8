// A schema 2 update killed right before each of its renames in turn (the
// engine's kill points of test builds), one run per point, then run again:
// the gate must end as the release, with no staging or temporary file left,
// and the next patch release must apply as on a gate never interrupted.
// Below, syncs traced with strace: every file is on the device before a
// record vouches for it, and unsigned archive entries replace no signed file.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
// with what any kill before a rename leaves (an entry's "*.qxtmp" beside a
// file of the release), and ends as the release. Another writer's
// "*.qxtmp" (the patcher unpacking into a folder of the gate) stays.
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
  put_file(gate / "data" / "text.txt.qxtmp", "an entry being written\n");
  put_file(gate / "QUILL" / "tool.py.qxtmp", "the patcher's entry being written\n");

  const fs::path err = work / "again.err";
  ASSERT_EQ(sync_child(gate.path(), nginx, "r1", 0, err), 0) << get_file(err);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ledger))) << ledger;
  EXPECT_EQ(leftovers(gate.path()), std::set<std::string>{"QUILL/tool.py.qxtmp"});
  EXPECT_EQ(get_file(gate / "QUILL" / "tool.py.qxtmp"), "the patcher's entry being written\n");
  fs::remove_all(gate / "QUILL");
  EXPECT_EQ(all_files(gate.path(), false), release_files(1));
}

// ---- On disk before a record says so -------------------------------------
//
// Traced with strace, every file a sync puts in place reaches the device, in
// one flush of the run, before a record (the hash cache, state.json,
// installed.json, the manifest copy) says it is there; and an archive entry
// that its signed list does not name never replaces a file the release signs.

constexpr std::uint64_t kFlushSeg = 64 * 1024;

// qx-sync-e2e's sync of `product` into `gate`, its standard error kept in
// `err`; `prefix` runs it under another command (strace). Returns the exit
// status.
int sync_process(const fs::path& gate, const NginxServer& nginx, std::string_view product, const fs::path& err,
                 const std::string& prefix = "") {
  std::string command = fmt::format("{}{} sync --gate {} --product {} --workers 4", prefix,
                                    shell_quote(fs::path(QX_BINARY_DIR) / "tests/e2e/qx-sync-e2e"),
                                    shell_quote(gate), product);
  for (const std::string& base : nginx.bases()) command += " --mirror " + shell_quote(base);
  return test::run_status(command + " >/dev/null 2>" + shell_quote(err));
}

constexpr std::string_view kRecordNames[] = {"state.json", "installed.json", "manifest.json", "cache.bin",
                                             "cache.json"};

// One traced call that matters here, in the order of the trace.
struct Traced {
  // RecordWrite: a record opened for writing, or renamed into place.
  enum class Kind { PayloadRename, RecordWrite, Flush, FileFlush } kind;
  std::string path;  // the rename's target, the record's path, or the flushed descriptor's path
  std::size_t line;
};

// A record of the state folder (a product's own subfolder included), or a
// temporary file of one ("state.json.tmp").
bool is_record(const fs::path& path) {
  if (path.string().find("/.quillarc/") == std::string::npos) return false;
  const std::string name = path.filename().string();
  return std::any_of(std::begin(kRecordNames), std::end(kRecordNames),
                     [&](std::string_view record) { return name.starts_with(record); });
}

// Reads an `strace -f -y` log: renames and records opened for writing (a
// record may be written in place) where they start, flushes where they end
// (a call another thread interrupted ends on its "resumed" line).
std::vector<Traced> read_trace(const std::string& log) {
  static const std::regex rename_re(R"re(^\d+\s+rename(?:at2?)?\((?:[^,]*, )?"([^"]+)", (?:[^,]*, )?"([^"]+)")re");
  static const std::regex flush_re(R"re(^\d+\s+(syncfs|fdatasync|fsync)\(\d+<([^>]*)>)re");
  static const std::regex resumed_re(R"re(^(\d+)\s+<\.\.\. (syncfs|fdatasync|fsync) resumed>)re");
  static const std::regex pid_re(R"re(^(\d+)\s)re");
  static const std::regex open_re(R"re(^\d+\s+openat\([^,]*, "([^"]+)", ([A-Z_|]+))re");
  std::vector<Traced> out;
  std::map<std::string, Traced> pending;  // pid -> a flush that has not ended yet
  std::istringstream lines(log);
  std::string line;
  for (std::size_t n = 0; std::getline(lines, line); ++n) {
    std::smatch m;
    if (std::regex_search(line, m, rename_re)) {
      const fs::path from = m[1].str();
      const fs::path to = m[2].str();
      const std::string source = from.filename().string();
      if (is_record(to)) {
        out.push_back({Traced::Kind::RecordWrite, to.string(), n});
      } else if (to.extension() == ".ledger") {
        // A download's ledger, replaced through its own temporary: it vouches
        // for nothing, the final whole-file check does.
      } else if (source.ends_with(".qxpart") || source.ends_with(".qxtmp")) {
        out.push_back({Traced::Kind::PayloadRename, to.string(), n});
      }
    } else if (std::regex_search(line, m, open_re)) {
      const std::string flags = m[2].str();
      const bool writes = flags.find("O_CREAT") != std::string::npos &&
                          (flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos);
      if (writes && is_record(m[1].str())) out.push_back({Traced::Kind::RecordWrite, m[1].str(), n});
    } else if (std::regex_search(line, m, flush_re)) {
      Traced call{m[1].str() == "syncfs" ? Traced::Kind::Flush : Traced::Kind::FileFlush, m[2].str(), n};
      std::smatch pid;
      if (line.find("<unfinished ...>") != std::string::npos && std::regex_search(line, pid, pid_re)) {
        pending.insert_or_assign(pid[1].str(), call);
      } else if (line.find(" = 0") != std::string::npos) {
        out.push_back(call);
      }
    } else if (std::regex_search(line, m, resumed_re)) {
      auto it = pending.find(m[1].str());
      if (it != pending.end() && line.find(" = 0") != std::string::npos) {
        it->second.line = n;
        out.push_back(it->second);
      }
      if (it != pending.end()) pending.erase(it);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Traced& a, const Traced& b) { return a.line < b.line; });
  return out;
}

// What a trace shows of one run.
struct FlushOrder {
  std::size_t payload_renames = 0;
  std::size_t flushes = 0;
  std::vector<std::string> vouched_unflushed;  // records written while a payload rename was not yet flushed
  std::vector<std::string> payload_file_flushes;  // per-file flushes outside the state folder
};

FlushOrder flush_order(const std::vector<Traced>& calls) {
  FlushOrder order;
  bool unflushed = false;
  for (const Traced& call : calls) {
    switch (call.kind) {
      case Traced::Kind::PayloadRename:
        ++order.payload_renames;
        unflushed = true;
        break;
      case Traced::Kind::Flush:
        ++order.flushes;
        unflushed = false;
        break;
      case Traced::Kind::RecordWrite:
        if (unflushed) order.vouched_unflushed.push_back(call.path);
        break;
      case Traced::Kind::FileFlush:
        if (call.path.find("/.quillarc") == std::string::npos) order.payload_file_flushes.push_back(call.path);
        break;
    }
  }
  return order;
}

class OnDiskFirstTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new GateDir();
    const fs::path src = root_->path() / "src";
    // Schema 1: segmented files (several pieces, one piece) and whole ones.
    put_file(src / "v1/big.grf", pattern_bytes(5 * kFlushSeg + 300, 1));
    put_file(src / "v1/data/two.bin", pattern_bytes(2 * kFlushSeg, 2));
    for (int i = 0; i < 12; ++i) put_file(src / fmt::format("v1/data/small{}.txt", i), pattern_bytes(700 + i, 10 + i));
    test::run_publisher({"v1", "--src", (src / "v1").string(), "--out", mirror().string(), "--product", "plain",
                         "--version", "1.0.0", "--segment-size", std::to_string(kFlushSeg)});

    // Schema 2: a pack, a loose file, and a GRF fetched whole.
    for (int i = 0; i < 20; ++i) put_file(src / fmt::format("pack/data/e{:02}.txt", i), pattern_bytes(900 + i, 30 + i));
    put_file(src / "pack/data/large.spr", pattern_bytes(3 * kFlushSeg, 3));
    put_file(src / "loose/readme.txt", "readme\n");
    put_file(src / "grf/data.grf", pattern_bytes(3 * kFlushSeg + 5, 4));

    // An archive entry its signed list leaves out, at a path the release
    // signs: a loose file, and a file of another pack.
    put_file(src / "loose/Setup.ini", "signed setup\n");
    put_file(src / "first/data/a.txt", "signed a\n");
    put_file(src / "first/Setup.ini", "unsigned setup\n");
    put_file(src / "first/extra/new.txt", "unsigned but over nothing signed\n");
    put_file(src / "second/data/b.txt", "signed b\n");
    put_file(src / "second/data/a.txt", "unsigned a\n");

    const json loose = json::array({{{"path", "readme.txt"}, {"file", "loose/readme.txt"}}});
    const json recipe = {
        {"products",
         json::array({
             {{"product", "packed"}, {"schema", 2}, {"version", "1"}, {"segment_size", kFlushSeg}, {"loose", loose},
              {"artifacts", json::array({{{"name", "data.zip"}, {"role", "pack"}, {"version", "1"}, {"src", "pack"},
                                          {"method", 0}},
                                         {{"name", "data.grf"}, {"role", "grf"}, {"version", "1"},
                                          {"file", "grf/data.grf"}, {"segments", true}}})}},
             {{"product", "unsigned"}, {"schema", 2}, {"version", "1"}, {"segment_size", kFlushSeg},
              {"loose", json::array({{{"path", "Setup.ini"}, {"file", "loose/Setup.ini"}}})},
              {"artifacts",
               json::array({{{"name", "first.zip"}, {"role", "pack"}, {"version", "1"}, {"src", "first"},
                             {"method", 93}, {"unlisted", json::array({"Setup.ini", "extra/new.txt"})}},
                            {{"name", "second.zip"}, {"role", "pack"}, {"version", "1"}, {"src", "second"},
                             {"method", 0}, {"unlisted", json::array({"data/a.txt"})}}})}},
         })}};
    put_file(src / "recipe.json", recipe.dump(2));
    test::run_publisher({"recipe", (src / "recipe.json").string(), "--out", mirror().string()});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path mirror() { return root_->path() / "mirror"; }

  // A traced sync of `product` into a fresh gate; the trace's order.
  static FlushOrder traced_sync(std::string_view product) {
    GateDir work, gate;
    NginxServer nginx({mirror()}, work / "nginx");
    const fs::path trace = work / "trace.log";
    // The leak checker cannot stop a traced process's threads at its exit:
    // under strace it is off, the rest of the sanitizer stays on.
    const std::string strace = fmt::format(
        "ASAN_OPTIONS=\"${{ASAN_OPTIONS:-}}:detect_leaks=0\" "
        "strace -f -y -qq -e trace=fdatasync,fsync,syncfs,sync_file_range,rename,renameat,renameat2,openat -o {} ",
        shell_quote(trace));
    const int rc = sync_process(gate.path(), nginx, product, work / "err", strace);
    EXPECT_EQ(rc, 0) << get_file(work / "err");
    return flush_order(read_trace(get_file(trace)));
  }

  static GateDir* root_;
};
GateDir* OnDiskFirstTest::root_ = nullptr;

TEST_F(OnDiskFirstTest, DownloadedFilesAreFlushedOnceBeforeTheCacheAndStateSayTheyAreThere) {
  const FlushOrder order = traced_sync("plain");
  EXPECT_EQ(order.payload_renames, 14u) << "every file of the release renamed into place";
  EXPECT_EQ(order.vouched_unflushed, std::vector<std::string>{});
  EXPECT_EQ(order.payload_file_flushes, std::vector<std::string>{}) << "one flush of the run, none per file";
  EXPECT_EQ(order.flushes, 1u);
}

TEST_F(OnDiskFirstTest, ExtractedEntriesAndFetchedFilesAreFlushedBeforeTheRecordsSayTheyAreThere) {
  const FlushOrder order = traced_sync("packed");
  // 21 entries, the loose file, the archive and the GRF.
  EXPECT_EQ(order.payload_renames, 24u);
  EXPECT_EQ(order.vouched_unflushed, std::vector<std::string>{});
  EXPECT_EQ(order.payload_file_flushes, std::vector<std::string>{});
}

TEST_F(OnDiskFirstTest, EntryOutsideItsSignedListNeverReplacesASignedFile) {
  GateDir work, gate;
  NginxServer nginx({mirror()}, work / "nginx");
  ASSERT_EQ(sync_process(gate.path(), nginx, "unsigned", work / "err"), 0) << get_file(work / "err");
  const std::string said = get_file(work / "err");
  struct Case {
    const char* path;
    const char* bytes;
    bool reported;
  };
  for (const Case& c : {
           Case{"Setup.ini", "signed setup\n", true},                       // a loose file
           Case{"data/a.txt", "signed a\n", true},                          // another pack's file
           Case{"data/b.txt", "signed b\n", false},                         // its own signed file
           Case{"extra/new.txt", "unsigned but over nothing signed\n", false},  // over nothing signed: added
       }) {
    EXPECT_EQ(get_file(gate / c.path), c.bytes) << c.path;
    EXPECT_EQ(said.find(fmt::format("left out {}:", c.path)) != std::string::npos, c.reported) << c.path << ": " << said;
  }

  // The signed bytes stand: the next run has nothing to change.
  ASSERT_EQ(sync_process(gate.path(), nginx, "unsigned", work / "err2"), 0) << get_file(work / "err2");
  EXPECT_EQ(get_file(gate / "Setup.ini"), "signed setup\n");
  EXPECT_EQ(get_file(gate / "data/a.txt"), "signed a\n");
}

}  // namespace
}  // namespace qx
