// The patcher tool through the headless driver against the code-host
// stand-in: install, status and skip, updates that keep the player's files,
// the failures that leave the folder as it was, and the https-only rule.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "app/headless_process.hpp"
#include "base/sha256.hpp"
#include "build_config.hpp"
#include "records/gate_lock.hpp"
#include "support/code_host.hpp"
#include "support/gate_fixture.hpp"
#include "support/nginx_server.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::get_file;
using test::HeadlessProcess;
using test::put_file;

// The first seven characters differ between the three, so the short forms in events and replies
// (1111111, 2222222) tell which commit was used.
const std::string kSha1 = "1111111aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kSha2 = "2222222bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kSha3 = "3333333ccccccccccccccccccccccccccccccccc";

using Entries = std::vector<std::pair<std::string, std::string>>;

// Every file under `folder` with its content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Folders are listed too, as "<dir>", so an empty folder left behind by a failed install also
  // makes two snapshots differ. A missing folder gives an empty map.
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string relative = fs::relative(item.path(), folder).generic_string();
    files[relative] = item.is_regular_file() ? get_file(item.path()) : "<dir>";
  }
  return files;
}

// Raw deflate of `count` zero bytes, made in pieces (the test stays small).
// The driver's memory while it takes the patcher's archive: the product's
// bound is 64 MiB. A sanitizer build's driver carries the sanitizer's shadow
// memory and quarantine on top, still far below an entry held whole.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kPeakMemoryKiB = 256u * 1024;
#else
constexpr std::uint64_t kPeakMemoryKiB = 64u * 1024;
#endif

// The window size of -15 asks zlib for raw deflate with no header or trailer, which is the form a
// zip entry holds.
std::string deflated_zeros(std::uint64_t count) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string in(1 << 20, '\0');
  std::string out;
  std::vector<unsigned char> buffer(1 << 16);
  for (std::uint64_t left = count;;) {
    // Each round feeds at most 1 MiB, so 250 MiB takes 250 rounds. A count of zero still makes one
    // round, with no input, which finishes the stream.
    const auto take = static_cast<uInt>(std::min<std::uint64_t>(left, in.size()));
    left -= take;
    // deflate moves next_in forward, so it is set back to the same block of zeros for each round.
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = take;
    // Finishing is asked for in the round that takes the last bytes; doing so earlier would end
    // the stream short of `count`.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      // Only the filled part of the buffer is kept. A completely full buffer may mean that more
      // output waits, so the loop goes on until deflate leaves some room.
      out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) {
      // The stream is released before the result is checked, so the throw below leaks nothing.
      deflateEnd(&z);
      if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
      return out;
    }
  }
}

// Matches what deflated_zeros unpacks to for the same count, so an entry can be given a correct
// checksum without holding its data. It runs in 1 MiB steps; a count of zero returns the
// checksum's start value.
std::uint32_t crc_of_zeros(std::uint64_t count) {
  const std::string zeros(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t left = count; left > 0;) {
    const auto take = static_cast<uInt>(std::min<std::uint64_t>(left, zeros.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), take);
    left -= take;
  }
  return static_cast<std::uint32_t>(crc);
}

// One deflate entry of a hand-made archive: its data, and what its headers
// say it unpacks to (which a hostile archive need not keep to).
struct RawEntry {
  std::string name;
  std::string deflated;
  // Free to differ from what `deflated` unpacks to. The packed size has no such field: raw_zip
  // takes it from the data itself.
  std::uint64_t declared = 0;
  std::uint32_t crc = 0;
};

// A zip of `entries` whose local and central headers agree with each other
// and give each entry's declared size, whatever its data unpacks to.
std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string out;
  // Writes the low bytes first, as the zip format wants, and drops whatever does not fit. Sizes
  // and offsets must therefore stay below 4 GiB and names below 64 KiB.
  auto u16 = [&out](std::uint64_t v) { for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
  auto u32 = [&out](std::uint64_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
  auto common = [&](const RawEntry& e) {
    // These fields stand in the same order in the local and the central header, so one function
    // writes both and they cannot disagree.
    u16(20), u16(0), u16(8), u16(0), u16(0x21);  // version, flags, deflate, time, date
    u32(e.crc), u32(e.deflated.size()), u32(e.declared), u16(e.name.size()), u16(0);
  };
  std::vector<std::uint64_t> offsets;
  for (const RawEntry& e : entries) {
    // Taken before the signature is written, since the central directory has to point at the start
    // of the local header.
    offsets.push_back(out.size());
    u32(0x04034b50), common(e);
    out += e.name;
    out += e.deflated;
  }
  const std::uint64_t directory = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    u32(0x02014b50), u16(20), common(entries[i]);
    u16(0), u16(0), u16(0), u32(0), u32(offsets[i]);  // comment, disk, attributes, offset
    out += entries[i].name;
  }
  // Measured before the end record is appended, otherwise that record would count as part of the
  // directory.
  const std::uint64_t directory_size = out.size() - directory;
  u32(0x06054b50), u16(0), u16(0), u16(entries.size()), u16(entries.size());
  u32(directory_size), u32(directory), u16(0);
  return out;
}

class QuillTest : public ::testing::Test {
 protected:
  // Uses dir_ while exe_ is being initialised, which works because dir_ is declared before it.
  QuillTest() : exe_(test::install_driver(dir_ / "bin")) {}

  test::CodeHostStandIn& host() {
    // Made on first use, so a test that needs other settings, such as a rate limit, has to assign
    // host_ before its first call to host().
    if (!host_) host_ = std::make_unique<test::CodeHostStandIn>(dir_ / "host", build_config::kCodeOwner);
    return *host_;
  }
  // The archive of `sha` as the service names its entries: one top folder.
  void publish(const std::string& sha, const Entries& entries) {
    Entries named;
    // The top folder carries the sha as the service's archives do, and the install is expected to
    // strip it.
    for (const auto& [name, data] : entries) named.emplace_back("VELKOR28-" + sha + "/" + name, data);
    const fs::path zip = dir_ / ("archive-" + sha + ".zip");
    test::write_deflate_zip(zip, named);
    host().put_archive(sha, get_file(zip));
  }
  // A driver whose settings name `folder` (if any) as the tool's folder.
  std::unique_ptr<HeadlessProcess> start(const std::optional<fs::path>& folder,
                                         std::vector<std::string> args = {}) {
    json dirs = json::object();
    if (folder) dirs["velkor28"] = folder->string();
    // The settings file is written anew at each start, so nothing an earlier driver saved there,
    // such as a skipped commit, carries over.
    put_file(dir_ / "xdg" / "Quillarc" / "config.json", json{{"install_dirs", dirs}}.dump());
    if (args.empty()) args = host().driver_args();
    return std::make_unique<HeadlessProcess>(
        exe_, args,
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (dir_ / "xdg").string(),
                                 "QUILLARC_MIRRORS=http://127.0.0.1:9/m"});
  }
  // Waits (bounded) for the heartbeat's patcher status, also when it came
  // while an earlier call was answered.
  static void await_heartbeat_check(HeadlessProcess& driver) {
    // value() with a default lets lines without an "event" key, such as call answers, pass without
    // an exception. The payload is looked at only after the event name has matched.
    auto is_check = [](const json& line) {
      return line.value("event", "") == "qx://quill" && line["payload"].value("kind", "") == "status";
    };
    // Lines that arrived while a call waited for its answer are kept in others() and would not
    // come from next() again, so they are searched first.
    for (const json& line : driver.others()) {
      if (is_check(line)) return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      // A quiet 5 s only ends this wait, not the loop; the 60 s deadline is what gives up.
      std::optional<json> line = driver.next(std::chrono::seconds(5));
      if (line && is_check(*line)) return;
    }
    FAIL() << "no patcher status from the heartbeat within 60 s";
  }
  // Runs quill_install and gives every qx://quill payload up to "done" or "error".
  std::vector<json> install(HeadlessProcess& driver, int id) {
    // Marks where this install's events begin, so those kept from earlier calls are not counted
    // again.
    const std::size_t seen = driver.others().size();
    json answer = driver.call(id, "quill_install");
    // A failed install sends its error before it clears its flag: a call
    // right after that event may still find the flag set.
    for (int attempt = 0; attempt < 100 && answer.value("err", "") == "already updating QUILL"; ++attempt) {
      // Retries only on the "already updating" answer, up to 100 times 20 ms apart, or about two
      // seconds. Another error is left for the check below.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      answer = driver.call(id, "quill_install");
    }
    // The call answers as soon as the install is accepted; how it went comes later through events.
    EXPECT_EQ(answer, (json{{"id", id}, {"ok", nullptr}}));
    std::vector<json> events;
    // Events may have come in before the call's answer. They are taken from others() first and
    // next() supplies the rest, which keeps the order.
    for (std::size_t i = seen; i < driver.others().size(); ++i) {
      const json& line = driver.others()[i];
      if (line.value("event", "") == "qx://quill") events.push_back(line["payload"]);
    }
    while (events.empty() || (events.back()["kind"] != "done" && events.back()["kind"] != "error")) {
      auto line = driver.next();
      // A fatal gtest assertion cannot be used in a function that returns a value, so the throw
      // ends the test instead of looping for ever.
      if (!line) throw std::runtime_error("driver went quiet");
      if (line->value("event", "") == "qx://quill") events.push_back((*line)["payload"]);
    }
    return events;
  }
  std::string error_of(HeadlessProcess& driver, int id) {
    // For installs that are meant to fail: the last event has to be an error, and its text is
    // returned for the caller to compare.
    std::vector<json> events = install(driver, id);
    EXPECT_EQ(events.back()["kind"], "error") << events.back();
    return events.back().value("message", "");
  }

  test::GateDir dir_;
  fs::path exe_;
  std::unique_ptr<test::CodeHostStandIn> host_;
};

TEST_F(QuillTest, FreshFolderGetsEveryFileSettingsAndTheMarker) {
  host().set_commit("Scripts", kSha1, "2024-03-01T10:00:00Z", "First build\r\nwith a body");
  // Seven entries, the folder entries included, and the total in the extracting events counts them
  // all.
  const Entries entries = {
      {"README.md", "readme"},       {"", ""},  // the top folder itself
      {"Scripts/", ""},              {"Scripts/loader.lua", "print('hi')"},
      {"Patches.yml", "patches: []"}, {"settings.yml", "lang: en"},
      {"win32/tool.dll", test::pattern_bytes(70'000, 3)},
  };
  publish(kSha1, entries);
  // Neither "tools" nor "quill" exists yet, so the install has to create the whole path.
  const fs::path folder = dir_ / "tools" / "quill";
  auto driver = start(folder);
  std::vector<json> events = install(*driver, 1);

  const std::size_t total = entries.size();
  // The list is compared as a whole, so exactly two extracting events, 0 and 1 of 7, may come
  // between the download and the end.
  const std::vector<json> want = {
      {{"kind", "phase"}, {"phase", "downloading"}},
      {{"done", 0}, {"kind", "phase"}, {"phase", "extracting"}, {"total", total}},
      {{"done", 1}, {"kind", "phase"}, {"phase", "extracting"}, {"total", total}},
      {{"conflicts", json::array()}, {"kind", "done"}, {"short", "1111111"}},
  };
  EXPECT_EQ(events, want);

  // The archive unpacked by an independent tool, without its top folder.
  const fs::path reference = dir_ / "reference";
  fs::create_directories(reference);
  ASSERT_EQ(test::run_status("bsdtar -xf " + test::shell_quote(dir_ / ("archive-" + kSha1 + ".zip")) +
                             " --strip-components 1 -C " + test::shell_quote(reference)),
            0);
  // diff -r also reports files found on one side only, so missing and surplus files both fail. The
  // marker is excluded because the install writes it and the archive has none.
  EXPECT_EQ(test::run_status("diff -r --exclude=.quillarc-quill.json " + test::shell_quote(reference) + " " +
                             test::shell_quote(folder)),
            0);
  EXPECT_EQ(get_file(folder / "settings.yml"), "lang: en");

  const std::string marker = get_file(folder / ".quillarc-quill.json");
  // Compared as text because parsing would lose the key order and the two-space indent. The
  // message stops at the line break of the commit's text.
  EXPECT_TRUE(marker.starts_with("{\n  \"sha\": \"" + kSha1 + "\",\n  \"date\": \"2024-03-01T10:00:00Z\",\n"
                                 "  \"message\": \"First build\",\n  \"files\": {"))
      << marker;
  json files = json::parse(marker)["files"];
  // Four digests for seven entries: folders are not recorded, nor is settings.yml, which belongs
  // to the player once it is written.
  EXPECT_EQ(files, (json{{"README.md", sha256_hex("readme")},
                         {"Scripts/loader.lua", sha256_hex("print('hi')")},
                         {"Patches.yml", sha256_hex("patches: []")},
                         {"win32/tool.dll", sha256_hex(test::pattern_bytes(70'000, 3))}}))
      << "settings.yml is never recorded";
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(QuillTest, StatusOffersTheNewestCommitUntilSkippedAndCachesIt) {
  const fs::path folder = dir_ / "quill";
  // Installed is the first commit, so the newer one from Patches.yml has to show as an update.
  put_file(folder / ".quillarc-quill.json", json{{"sha", kSha1}, {"date", "2024-03-01T10:00:00Z"}}.dump());
  host().set_commit("Scripts", kSha1, "2024-03-01T10:00:00Z", "First build");
  host().set_commit("Patches.yml", kSha2, "2024-03-02T09:00:00Z", "Second build\nbody");
  // Set last but dated earliest: the newest date has to win, whatever the order of the answers.
  host().set_commit("win32", "0000000", "2024-02-01T00:00:00Z", "older");
  auto driver = start(folder);

  json status = driver->call(1, "quill_status")["ok"];
  const json second = {{"date", "2024-03-02T09:00:00Z"}, {"message", "Second build"}, {"sha", kSha2}, {"short", "2222222"}};
  EXPECT_EQ(status, (json{{"dir", folder.string()},
                          {"installed", {{"date", "2024-03-01T10:00:00Z"}, {"message", ""}, {"sha", kSha1}, {"short", "1111111"}}},
                          {"latest", second},
                          {"update", true}}));
  EXPECT_EQ(host().rest_requests(6), 6u) << "the six paths, and no repository-wide query";
  // The heartbeat's first patcher check (3 s after start) finds the cache this
  // call filled; once it has passed, every request counted below is the test's.
  await_heartbeat_check(*driver);

  EXPECT_EQ(driver->call(2, "quill_skip", {{"sha", kSha2}})["ok"], nullptr);
  EXPECT_EQ(json::parse(get_file(dir_ / "xdg" / "Quillarc" / "config.json"))["quill_skip"], kSha2);
  // A null "force" counts as not forced; the request count below stays at six.
  json skipped = driver->call(3, "quill_status", {{"force", nullptr}})["ok"];
  EXPECT_EQ(skipped["latest"], second);
  EXPECT_EQ(skipped["update"], false);
  EXPECT_EQ(host().rest_requests(6), 6u) << "a fresh cache answers without a request";

  host().set_commit("Inputs", kSha3, "2024-03-03T08:00:00Z", "Third build");
  json forced = driver->call(4, "quill_status", {{"force", true}})["ok"];
  EXPECT_EQ(forced["latest"]["sha"], kSha3);
  EXPECT_EQ(forced["update"], true) << "a newer commit shows again";
  // Six more requests than before: forcing goes round the fresh cache and asks the six paths
  // again.
  EXPECT_EQ(host().rest_requests(12), 12u);

  // Only the repository as a whole answers.
  host().clear_answers();
  host().set_commit(std::nullopt, "4444444dddd", "2024-01-01T00:00:00Z", "repo wide");
  // This commit is dated before the cached third build and still becomes the latest: a successful
  // query replaces the cache without comparing dates with it.
  EXPECT_EQ(driver->call(5, "quill_status", {{"force", true}})["ok"]["latest"]["sha"], "4444444dddd");
  // Twelve so far, then the six paths without a result and one query for the whole repository make
  // 19.
  EXPECT_EQ(host().rest_requests(19), 19u);

  // Nothing answers: the cached commit serves.
  host().clear_answers();
  // An empty list and an object without a commit are both answers, but neither gives a commit, so
  // they must count as nothing found.
  host().set_answer("Scripts", "[]");
  host().set_answer("Patches", R"({"message": "rate limited"})");
  EXPECT_EQ(driver->call(6, "quill_status", {{"force", true}})["ok"]["latest"]["sha"], "4444444dddd");

  EXPECT_NE(driver->call(7, "quill_skip")["err"], nullptr) << "sha is required";
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(QuillTest, UpdateKeepsEditedFilesAndSettingsAndSkipsUnsafeEntries) {
  const fs::path folder = dir_ / "quill";
  host().set_commit("Scripts", kSha1, "2024-03-01T10:00:00Z", "First");
  publish(kSha1, {{"Scripts/a.lua", "a1"}, {"Scripts/b.lua", "b1"}, {"Patches/p.txt", "p1"}, {"settings.yml", "s1"}});
  auto driver = start(folder);
  // The first install records the digests of a1, b1 and p1, by which the second one tells edited
  // files from untouched ones.
  ASSERT_EQ(install(*driver, 1).back()["kind"], "done");

  // One file is edited, the settings are changed and one file is deleted, while b.lua stays as
  // installed. The second archive then meets each of these states once.
  put_file(folder / "Scripts" / "a.lua", "mine");
  put_file(folder / "settings.yml", "my settings");
  fs::remove(folder / "Patches" / "p.txt");

  const fs::path outside = dir_ / "outside.txt";
  host().set_commit("Patches", kSha2, "2024-03-05T10:00:00Z", "Second");
  // The two "../" names and the absolute path all lead to the same file beside the tool's folder,
  // so one existence check below covers the three.
  publish(kSha2, {{"Scripts/a.lua", "a2"},
                  {"Scripts/b.lua", "b2"},
                  {"Patches/p.txt", "p1"},
                  {"SETTINGS.YML", "s2"},
                  {"Scripts/settings.yml", "nested"},
                  {"../outside.txt", "escaped"},
                  {"Scripts/../../outside.txt", "escaped"},
                  {outside.string(), "absolute"},
                  {"Scripts\\evil.lua", "backslash"}});
  // The install reuses a fresh cached commit; a forced check brings the new one.
  EXPECT_EQ(driver->call(2, "quill_status", {{"force", true}})["ok"]["latest"]["sha"], kSha2);

  std::vector<json> events = install(*driver, 3);
  // Only a.lua is a conflict: its content "mine" no longer matches the recorded digest of a1. The
  // kept settings and the skipped names are not reported.
  ASSERT_EQ(events.back(), (json{{"conflicts", {"Scripts/a.lua"}}, {"kind", "done"}, {"short", "2222222"}}));
  EXPECT_EQ(get_file(folder / "Scripts" / "a.lua"), "mine") << "edited: kept";
  EXPECT_EQ(get_file(folder / "Scripts" / "b.lua"), "b2") << "untouched: overwritten";
  EXPECT_EQ(get_file(folder / "Patches" / "p.txt"), "p1") << "deleted: written again";
  EXPECT_EQ(get_file(folder / "settings.yml"), "my settings") << "never overwritten";
  EXPECT_FALSE(fs::exists(folder / "SETTINGS.YML")) << "the same file in capitals";
  EXPECT_EQ(get_file(folder / "Scripts" / "settings.yml"), "nested") << "only the top one is special";
  EXPECT_FALSE(fs::exists(outside));
  // On Linux a backslash is an ordinary character in a file name, so the entry would appear under
  // exactly this name if it were written.
  EXPECT_FALSE(fs::exists(folder / "Scripts\\evil.lua"));
  std::set<std::string> top;
  for (const auto& item : fs::directory_iterator(dir_.path())) top.insert(item.path().filename().string());
  EXPECT_EQ(top.count("outside.txt"), 0u);

  json files = json::parse(get_file(folder / ".quillarc-quill.json"))["files"];
  // With the digest of "mine" recorded instead, the file would look untouched at the next update
  // and be overwritten.
  EXPECT_EQ(files["Scripts/a.lua"], sha256_hex("a1")) << "a conflict keeps its recorded digest";
  EXPECT_EQ(files["Scripts/b.lua"], sha256_hex("b2"));
  // The four are a.lua, b.lua, p.txt and the nested settings.yml; the skipped entries and the top
  // settings are absent.
  EXPECT_EQ(files.size(), 4u) << files;
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(QuillTest, FailuresReportTheirTextAndLeaveTheFolderAsItWas) {
  const fs::path folder = dir_ / "quill";
  put_file(folder / "Scripts" / "a.lua", "player's");
  // The folder has the player's file and no marker. The snapshot is compared after each failure,
  // so a stray marker or temporary file would show too.
  const auto before = snapshot(folder);

  {  // Nothing listens: no commit is known.
    const std::string closed = "https://127.0.0.1:" + std::to_string(test::free_loopback_port());
    auto driver = start(folder, {"--code-api-base", closed, "--code-web-base", closed});
    EXPECT_EQ(error_of(*driver, 1), "could not reach GitHub");
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_EQ(driver->finish(), 0);
  }

  host().set_commit("Scripts", kSha1, "2024-03-01T10:00:00Z", "First");
  auto driver = start(folder);
  // The commit is known but no archive was published for it, so the failure comes one step later,
  // at the download.
  EXPECT_EQ(error_of(*driver, 1), "download failed (HTTP 404)");
  EXPECT_EQ(snapshot(folder), before);

  // Starts with the signature of a zip entry, so the refusal has to come from reading the archive
  // and not from its first bytes.
  host().put_archive(kSha1, "PK\x03\x04 this is not a zip archive");
  const std::string damaged = error_of(*driver, 2);
  EXPECT_TRUE(damaged.starts_with("bad archive: ")) << damaged << " (the flag was cleared: accepted again)";
  EXPECT_EQ(snapshot(folder), before);
  EXPECT_EQ(driver->finish(), 0);
}

// The tool's folder inside a gate another program works in: the install is
// refused with the text that names the gate and writes nothing there; once
// the other program is done, it goes ahead.
TEST_F(QuillTest, InstallIntoAGateAnotherProgramWorksInIsRefusedUntilItEnds) {
  host().set_commit("Scripts", kSha1, "2024-03-01T10:00:00Z", "First");
  publish(kSha1, {{"Scripts/loader.lua", "print('hi')"}});
  const fs::path gate = dir_ / "games" / "Main";
  // This record is what makes the folder a gate; the tool's folder then lies one level below it.
  put_file(gate / ".quillarc" / "instance.json", json{{"id", "0badc0de"}, {"name", "Main"}}.dump());
  const fs::path folder = gate / "QUILL";
  auto driver = start(folder);
  {
    // This test's own process is the other program.
    Result<GateLock> other = GateLock::take_existing(gate);
    // The lock is held until the end of this block, so the refusal must be checked inside it and
    // the second install must run after it.
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_EQ(error_of(*driver, 1),
              "another program is working in the gate " + gate.string() + ": only one can use a gate at a time");
    // Not even the tool's own folder may be created, so the gate has to be taken before the first
    // write.
    EXPECT_FALSE(fs::exists(folder));
  }
  std::vector<json> events = install(*driver, 2);
  EXPECT_EQ(events.back()["kind"], "done") << events.back();
  EXPECT_EQ(get_file(folder / "Scripts" / "loader.lua"), "print('hi')");
  EXPECT_EQ(driver->finish(), 0);
}

// While the install is at work in a folder inside a gate, another program's
// job there is refused; once it has ended, the gate is free again.
TEST_F(QuillTest, AnotherProgramIsRefusedTheGateWhileTheInstallWorksInIt) {
  // Half a mebibyte of archive at 50 kB/s: the download lasts about ten
  // seconds.
  host_ = std::make_unique<test::CodeHostStandIn>(dir_ / "host", build_config::kCodeOwner, "50k");
  host().set_commit("Scripts", kSha1, "2024-03-01T10:00:00Z", "First");
  publish(kSha1, {{"win32/tool.dll", test::pattern_bytes(512 * 1024, 9)}});
  const fs::path gate = dir_ / "games" / "Main";
  put_file(gate / ".quillarc" / "instance.json", json{{"id", "0badc0de"}, {"name", "Main"}}.dump());
  const fs::path folder = gate / "QUILL";
  auto driver = start(folder);
  // Called directly and not through install(), which would return only after the end, when the
  // gate is no longer held.
  ASSERT_EQ(driver->call(1, "quill_install"), (json{{"id", 1}, {"ok", nullptr}}));
  auto is_quill = [](const json& line, const char* kind) {
    return line.value("event", "") == "qx://quill" && line["payload"].value("kind", "") == kind;
  };
  // Searches the kept lines first and then waits for new ones. It returns a bool so the caller can
  // stop with ASSERT_TRUE, and a driver that goes quiet ends the wait as a failure.
  auto await = [&](const char* what, const std::function<bool(const json&)>& wanted) {
    for (const json& line : driver->others()) {
      if (wanted(line)) return true;
    }
    while (std::optional<json> line = driver->next()) {
      if (wanted(*line)) return true;
    }
    ADD_FAILURE() << "the driver went quiet before " << what;
    return false;
  };
  // Waiting for this event makes sure the install has begun its work before the test reaches for
  // the gate.
  ASSERT_TRUE(await("the download", [&](const json& l) {
    return is_quill(l, "phase") && l["payload"].value("phase", "") == "downloading";
  }));
  {
    // This test's own process is the other program.
    Result<GateLock> other = GateLock::take_existing(gate);
    ASSERT_FALSE(other) << "the gate was free while the install worked in it";
    EXPECT_EQ(other.error().display(),
              "another program is working in the gate " + gate.string() + ": only one can use a gate at a time");
  }
  ASSERT_TRUE(await("the end of the install", [&](const json& l) { return is_quill(l, "done"); }));
  EXPECT_EQ(sha256_hex(get_file(folder / "win32" / "tool.dll")), sha256_hex(test::pattern_bytes(512 * 1024, 9)));
  // "done" is sent just before the job lets go of the gate: wait for that,
  // within a bound.
  bool freed = false;
  for (int tries = 0; tries < 200 && !freed; ++tries) {
    // The lock is a temporary that is released at the end of this statement, so a successful try
    // does not leave the test holding the gate itself.
    freed = static_cast<bool>(GateLock::take_existing(gate));
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(freed) << "the install ended and still holds the gate after 10 s";
  EXPECT_EQ(driver->finish(), 0);
}

// Three archives break one limit each and must leave the folder unchanged; a fourth stays within
// them and must install. One driver serves all four, so its peak memory covers the cases before as
// well.
TEST_F(QuillTest, ArchivesPastTheirLimitsAreRefusedWithFlatMemory) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::string top = "VELKOR28-" + kSha1 + "/";
  // Packed once and used in two cases: with its true size in the header, and with a header that
  // says 1000 bytes.
  const std::string gib = deflated_zeros(1024 * kMiB);
  const std::string quarter = deflated_zeros(250 * kMiB);
  const std::string big_ok = deflated_zeros(96 * kMiB);
  ASSERT_LT(gib.size(), 2 * kMiB) << "a zip bomb: about 1 MiB that unpacks to 1 GiB";

  const fs::path folder = dir_ / "quill";
  put_file(folder / "Scripts" / "a.lua", "player's");
  const auto before = snapshot(folder);
  host().set_commit("Scripts", kSha1, "2024-03-01T10:00:00Z", "First");
  auto driver = start(folder);

  std::vector<RawEntry> five;
  // Each part is under the 256 MiB entry limit, and four of them make 1000 MiB, under 1 GiB. The
  // fifth brings the sum to 1250 MiB, which is why the error names part5.
  for (int i = 1; i <= 5; ++i) five.push_back({top + "part" + std::to_string(i) + ".bin", quarter, 250 * kMiB, 0});
  struct Case {
    std::string what;
    std::vector<RawEntry> entries;
    std::string error;
  };
  // The valid small.txt comes before the oversized entry, so the unchanged folder also proves that
  // nothing unpacked before the refusal stays. The limits in the texts are 256 MiB (268435456) and
  // 1 GiB (1073741824) in bytes.
  const std::vector<Case> cases = {
      {"an entry over 256 MiB, as its header says",
       {{top + "small.txt", deflated_zeros(10), 10, crc_of_zeros(10)},
        {top + "big.bin", gib, 1024 * kMiB, crc_of_zeros(1024 * kMiB)}},
       "bad archive: " + top + "big.bin: unpacked size 1073741824 over the entry limit of 268435456 bytes"},
      {"an entry that unpacks past the size its header gives",
       {{top + "lies.bin", gib, 1000, crc_of_zeros(1000)}},
       "bad archive: " + top + "lies.bin: unpacked size mismatch"},
      {"entries that add up past 1 GiB", five,
       "bad archive: " + top + "part5.bin: archive unpacks to more than 1073741824 bytes"},
  };
  int id = 1;
  for (const Case& c : cases) {
    // Replaces the archive under the same sha, so the driver's known commit stays valid and only
    // the download differs.
    host().put_archive(kSha1, raw_zip(c.entries));
    EXPECT_EQ(error_of(*driver, id++), c.error) << c.what;
    EXPECT_EQ(snapshot(folder), before) << c.what << ": nothing written, no staging file left";
    const std::optional<std::uint64_t> peak = driver->peak_memory_kib();
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak, kPeakMemoryKiB) << c.what << ": peak memory in KiB";
  }

  // A large entry within the limits is written whole, never held whole.
  host().put_archive(kSha1, raw_zip({{top + "data/large.bin", big_ok, 96 * kMiB, crc_of_zeros(96 * kMiB)}}));
  EXPECT_EQ(install(*driver, id++).back()["kind"], "done");
  // 96 MiB is more than the 64 MiB memory bound of a plain build, so an entry held whole would
  // fail the peak check below.
  EXPECT_EQ(fs::file_size(folder / "data" / "large.bin"), 96 * kMiB);
  EXPECT_FALSE(fs::exists(folder / "data" / "large.bin.qxtmp"));
  const std::optional<std::uint64_t> peak = driver->peak_memory_kib();
  ASSERT_TRUE(peak.has_value());
  EXPECT_LT(*peak, kPeakMemoryKiB) << "peak memory in KiB after a 96 MiB entry";
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(QuillTest, RedirectsToPlainHttpAreRefused) {
  const fs::path folder = dir_ / "quill";
  put_file(folder / "keep.txt", "kept");
  const auto before = snapshot(folder);
  host().set_commit("Scripts", kSha1, "2024-03-01T10:00:00Z", "First");
  publish(kSha1, {{"a.txt", "a"}});

  // Switched on before the driver starts, so no commit can have reached its cache; otherwise the
  // cached one would serve as the latest.
  host().redirect_rest_to_plain(true);
  auto driver = start(folder);
  EXPECT_EQ(driver->call(1, "quill_status")["ok"]["latest"], nullptr);
  // A refused redirect counts as no answer, so the install ends with the same text as for a host
  // that is down.
  EXPECT_EQ(error_of(*driver, 2), "could not reach GitHub");

  host().redirect_rest_to_plain(false);
  host().redirect_archive_to_plain(true);
  // The commit can be fetched now and only the archive redirects, so the error comes from the
  // download and carries the "http: " prefix.
  const std::string refused = error_of(*driver, 3);
  EXPECT_TRUE(refused.starts_with("http: ")) << refused;
  EXPECT_EQ(snapshot(folder), before);
  // The refusals alone would not show this: a request could have gone out in plain http before
  // being dropped.
  EXPECT_EQ(host().plain_log(), "") << "nothing was asked in the clear";

  host().redirect_archive_to_plain(false);
  // Redirects as such are allowed; the same driver succeeds once the target is https, so the
  // earlier failures came from the plain address alone.
  EXPECT_EQ(install(*driver, 4).back()["kind"], "done") << "the https redirect to the archive host is followed";
  EXPECT_NE(host().archive_log().find("/archive/" + kSha1 + ".zip"), std::string::npos);
  EXPECT_EQ(driver->finish(), 0);
}

TEST_F(QuillTest, InstallRefusalsWithoutFolder) {
  auto driver = start(std::nullopt);
  // With no folder the refusal is the answer to the call itself and not an event, so install(),
  // which expects an accepted call, cannot be used here.
  EXPECT_EQ(driver->call(1, "quill_install")["err"], "choose a folder first");
  json status = driver->call(2, "quill_status")["ok"];
  EXPECT_EQ(status["dir"], nullptr);
  EXPECT_EQ(status["installed"], nullptr);
  EXPECT_EQ(status["update"], false);
  EXPECT_EQ(driver->finish(), 0);
}

}  // namespace
}  // namespace qx
