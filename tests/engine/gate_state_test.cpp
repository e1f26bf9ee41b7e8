/*
 * Drives the record functions of a gate against real files in a fresh folder per fixture test: the
 * file cache, the last seen versions, the installed artifacts and the manifest copies, kept under
 * ".quillarc" or a subfolder of it. Most tests save or plant a file, load it back and compare, so
 * both the exact bytes on disk and the loaded values are pinned. Loads are expected to give empty
 * records for missing or unreadable files, while saves merge with what the file already holds.
 * Further tests cover which folder a manifest's channel and product select, how stale paths are
 * found between two manifests, and when a release is refused as too old.
 */
#include "records/gate_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_meta.hpp"
#include "base/sha256.hpp"
#include "flow/check_flow.hpp"
#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

using test::get_file;
using test::put_file;

class GateStateTest : public testing::Test {
 protected:
  // Computed from gate_ on each call and creates nothing, so a test can check that the folder does
  // not exist yet.
  fs::path root() const { return gate_ / ".quillarc"; }

  // Must stay declared before gate_, which is initialised from its path; members are initialised
  // in declaration order.
  test::TempDir tmp_{"qx-gate"};
  const fs::path gate_ = tmp_.path();
};

// 64 characters, the length of a SHA-256 in hex, and each one a hex digit, so these stand for
// well-formed digests; the tests that need malformed ones build their own.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST_F(GateStateTest, EmptyRecordsHaveExactFileForms) {
  ASSERT_TRUE(save_cache(Cache{}, gate_));
  ASSERT_TRUE(save_app_state(AppState{}, gate_));
  // All three saves run on a gate that has no state folder yet, so the first of them has to create
  // it.
  ASSERT_TRUE(save_installed_root(Installed{}, gate_));
  // The cache's form: its tag, no entries, the checksum of those 16 bytes.
  const std::string empty_body = std::string("QXHCACH1") + std::string(8, '\0');
  EXPECT_EQ(get_file(root() / "cache.bin"), empty_body + sha256_hex(empty_body));
  EXPECT_FALSE(fs::exists(root() / "cache.json"));
  // The two JSON records differ in layout: this one is a single line without spaces, while
  // "installed.json" is indented by two spaces. Neither ends in a newline.
  EXPECT_EQ(get_file(root() / "state.json"), R"({"last_versions":{}})");
  EXPECT_EQ(get_file(root() / "installed.json"), "{\n  \"artifacts\": {}\n}");
}

TEST_F(GateStateTest, FilledRecordsHaveExactFileForms) {
  Cache cache;
  // Set in descending key order on purpose: "b.bin" has to come first in the file although it is
  // added last.
  cache.entries.set("data/a.txt", CacheEntry{3, 1700000000123, kDigestA});
  cache.entries.set("b.bin", CacheEntry{0, 0, kDigestB});
  ASSERT_TRUE(save_cache(cache, gate_));
  // Keys ascending; per entry: key length, key, size, mtime_ms, digest length,
  // digest (numbers little-endian); the checksum of all that last.
  const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // Both helpers copy the number's bytes as the host holds them, so the expected text matches the
  // little-endian file form on a little-endian host.
  const auto u64 = [](std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  // The body is 16 bytes of tag and count, then 4+5+8+8+4+64 = 93 for "b.bin" and 4+10+8+8+4+64 =
  // 98 for "data/a.txt", 207 in all; the 64 hex characters of the checksum make the file 271
  // bytes. The digest is stored as its 64 characters of text.
  const std::string body = "QXHCACH1" + u64(2) + u32(5) + "b.bin" + u64(0) + u64(0) + u32(64) + kDigestB +
                           u32(10) + "data/a.txt" + u64(3) + u64(1700000000123) + u32(64) + kDigestA;
  EXPECT_EQ(get_file(root() / "cache.bin"), body + sha256_hex(body));

  // Takes the gate folder, whereas record_artifact_state below takes the state folder itself,
  // which is how a caller picks a channel's folder for it.
  ASSERT_TRUE(record_last_version(gate_, "client", "1.2.0"));
  EXPECT_EQ(get_file(root() / "state.json"), R"({"last_versions":{"client":"1.2.0"}})");

  ASSERT_TRUE(record_artifact_state(root(), "data.zip", "3", true));
  // The second record has to keep the first: the file is expected to hold both artifacts, and
  // "applied" is written out when it is false too.
  ASSERT_TRUE(record_artifact_state(root(), "rdata.grf", "7", false));
  EXPECT_EQ(get_file(root() / "installed.json"),
            "{\n"
            "  \"artifacts\": {\n"
            "    \"data.zip\": {\n"
            "      \"version\": \"3\",\n"
            "      \"applied\": true\n"
            "    },\n"
            "    \"rdata.grf\": {\n"
            "      \"version\": \"7\",\n"
            "      \"applied\": false\n"
            "    }\n"
            "  }\n"
            "}");
  // No temporary sibling may be left once a save has returned.
  EXPECT_FALSE(fs::exists(root() / "state.json.tmp"));
  EXPECT_FALSE(fs::exists(root() / "installed.json.tmp"));

  EXPECT_EQ(load_cache(gate_), cache);
  EXPECT_EQ(load_app_state(gate_).last_versions.at("client"), "1.2.0");
  EXPECT_EQ(load_installed_root(gate_).artifacts.at("data.zip"), (ArtifactState{"3", true}));
}

// Digests are held as raw bytes when they can be: every other text, and keys
// that share prefixes or arrive out of order, still come back exactly.
TEST_F(GateStateTest, CacheRoundTripKeepsKeysAndDigestTextsExactly) {
  // Uppercase hex is the trap here: it decodes to bytes like any hex, but turning those bytes back
  // into lowercase text would return a different string.
  const std::string upper(64, 'A');
  // 64 characters long, but the last is no hex digit, so a check of the length alone would take it
  // for a digest.
  const std::string mixed = sha256_hex("m").substr(0, 63) + "G";
  // The digests cover a proper one, uppercase, too short, empty, 64 characters with a bad one, and
  // 65 characters. Among the keys, "data" is a prefix of each other one, "data/b" is both a key
  // and the folder part of others, and "data.bin" sorts before "data/a.bin" because '.' is below
  // '/'.
  const std::vector<std::pair<std::string, CacheEntry>> entries = {
      {"data/b/c.bin", CacheEntry{1, 2, sha256_hex("c")}},
      {"data/b", CacheEntry{3, 4, upper}},
      {"data/a.bin", CacheEntry{5, 6, "x"}},
      {"data", CacheEntry{7, 8, ""}},
      {"data/b/c.bin2", CacheEntry{9, 10, mixed}},
      {"data.bin", CacheEntry{11, 12, sha256_hex("d") + "0"}},
  };
  Cache cache;
  for (const auto& [key, entry] : entries) cache.entries.set(key, entry);
  ASSERT_TRUE(save_cache(cache, gate_));
  const Cache loaded = load_cache(gate_);
  ASSERT_EQ(loaded.entries.size(), entries.size());
  for (const auto& [key, entry] : entries) EXPECT_EQ(loaded.entries.find(key).value(), entry) << key;
  EXPECT_EQ(loaded, cache);
  // Only the start of two stored keys and never set itself, so a lookup must match whole keys.
  EXPECT_FALSE(loaded.entries.contains("data/b/c"));

  // Replacing a digest text by another form and back is seen as a change.
  Cache changed = loaded;
  changed.entries.set("data/a.bin", CacheEntry{5, 6, sha256_hex("x")});
  EXPECT_NE(changed, loaded);
  changed.entries.set("data/a.bin", CacheEntry{5, 6, "x"});
  EXPECT_EQ(changed, loaded);
  // Equality compares contents, but pristine() does not return to true once an entry was altered,
  // even if the old value is put back.
  EXPECT_FALSE(changed.entries.pristine());
}

TEST_F(GateStateTest, GateWithoutStateFolderLoadsEmptyAndFirstSaveCreatesIt) {
  EXPECT_TRUE(load_cache(gate_).entries.empty());
  EXPECT_TRUE(load_app_state(gate_).last_versions.empty());
  EXPECT_TRUE(load_installed_root(gate_).artifacts.empty());
  // An artifact without any record counts as not applied, and asking about it must not create the
  // folder either, as the next line checks.
  EXPECT_FALSE(is_artifact_applied(gate_, "translation", "data.zip"));
  EXPECT_FALSE(fs::exists(root()));
  ASSERT_TRUE(save_cache(Cache{}, gate_));
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_F(GateStateTest, UnreadableFilesLoadAsEmpty) {
  // The digest "x" is accepted by the reader, as other tests here show, so in the duplicate key
  // case below it is the repeated "a" that makes the file unreadable, not the entry.
  const std::string entry = R"({"size":1,"mtime_ms":2,"sha256":"x"})";
  struct Case {
    const char* file;
    std::string text;
  };
  // Each text breaks one thing: syntax, a missing member, a wrong type, a negative size, a
  // repeated key, trailing text or a leading byte order mark. One bad part voids the whole file;
  // no half-read record is returned.
  const std::vector<Case> cases = {
      {"cache.json", ""},
      {"cache.json", "{}"},  // "entries" is required
      {"cache.json", R"({"entries":{"a":{"size":1,"mtime_ms":2)"},  // truncated
      {"cache.json", R"({"entries":{"a":{"size":-1,"mtime_ms":2,"sha256":"x"}}})"},
      {"cache.json", R"({"entries":{"a":)" + entry + R"(,"a":)" + entry + "}}"},
      {"cache.json", R"({"entries":{}} x)"},
      {"state.json", "not json"},
      {"state.json", R"({"last_versions":{"client":1}})"},
      {"state.json", R"({"last_versions":{"client":"1"})"},
      {"installed.json", R"({"artifacts":{"data.zip":{"version":"3"}}})"},  // lacks "applied"
      {"installed.json", R"({"artifacts":{"data.zip":{"version":"3","applied":"yes"}}})"},
      {"installed.json", "\xEF\xBB\xBF{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    put_file(root() / c.file, c.text);
    // All three records are loaded for each case, so a bad file of one kind must not disturb the
    // loading of the other two.
    EXPECT_TRUE(load_cache(gate_).entries.empty());
    EXPECT_TRUE(load_app_state(gate_).last_versions.empty());
    EXPECT_TRUE(load_installed_root(gate_).artifacts.empty());
    // Removed so that the next case stands alone with its own file.
    fs::remove(root() / c.file);
  }
}

// A damaged or torn "cache.bin" reads as unreadable as a whole: the older
// "cache.json" beside it when there is one, else an empty cache (every file
// is then hashed again).
TEST_F(GateStateTest, DamagedCompactCacheFallsBackToTheOldFormOrNothing) {
  Cache cache;
  cache.entries.set("a", CacheEntry{1, 2, kDigestA});
  cache.entries.set("b", CacheEntry{3, 4, kDigestB});
  ASSERT_TRUE(save_cache(cache, gate_));
  const std::string good = get_file(root() / "cache.bin");
  std::string flipped = good;
  // Bytes 0 to 7 are the tag, 8 to 15 the count and 16 to 19 the first key's length, so byte 20 is
  // the key "a" itself, which becomes '`'. The layout still parses with that change; it is the
  // checksum that no longer fits.
  flipped[20] ^= 1;
  std::string bad_tag = good;
  bad_tag[0] = 'X';
  // Empty, cut in half, one byte short, one bit changed, wrong tag, and one byte too many: extra
  // bytes after the checksum spoil the file as much as missing ones.
  const std::vector<std::string> damaged = {
      "", good.substr(0, good.size() / 2), good.substr(0, good.size() - 1), flipped, bad_tag, good + "x",
  };
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    put_file(root() / "cache.bin", damaged[i]);
    EXPECT_TRUE(load_cache(gate_).entries.empty());
    // The damaged "cache.bin" is still in place here, so its presence alone must not keep the
    // older file from being read.
    put_file(root() / "cache.json", R"({"entries":{"old":{"size":5,"mtime_ms":6,"sha256":"x"}}})");
    EXPECT_EQ(load_cache(gate_).entries, (CacheEntries{{"old", CacheEntry{5, 6, "x"}}}));
    fs::remove(root() / "cache.json");
  }
  // A save over a damaged file writes a whole one again.
  ASSERT_TRUE(save_cache(cache, gate_));
  EXPECT_EQ(load_cache(gate_), cache);
}

// A gate's "cache.json" of an earlier version is read, and the first save
// replaces it with "cache.bin", keeping its entries.
TEST_F(GateStateTest, OldJsonCacheIsReadAndReplacedByTheCompactForm) {
  // The older file may hold an entry as an object with named members or as an array in the order
  // size, mtime_ms, digest; both forms appear in this one file.
  put_file(root() / "cache.json", R"({"entries":{"a":{"size":1,"mtime_ms":2,"sha256":")" + kDigestA +
                                      R"("},"b":[3,4,"x"]}})");
  Cache cache = load_cache(gate_);
  EXPECT_EQ(cache.entries, (CacheEntries{{"a", CacheEntry{1, 2, kDigestA}},
                                                               {"b", CacheEntry{3, 4, "x"}}}));
  cache.entries.set("c", CacheEntry{5, 6, kDigestB});
  ASSERT_TRUE(save_cache(cache, gate_));
  // The old file has to go with the save. Left behind, it would be the fallback for a later
  // damaged "cache.bin" and bring back outdated entries.
  EXPECT_FALSE(fs::exists(root() / "cache.json"));
  EXPECT_EQ(load_cache(gate_), cache);

  // Saved unchanged, a cache read from the old form is still written anew.
  put_file(root() / "cache.json", R"({"entries":{"d":[1,1,"y"]}})");
  // With "cache.bin" gone, the load has only the old form to read. Its entries are then unchanged,
  // yet the save may not be skipped, or the gate would stay on the old form.
  fs::remove(root() / "cache.bin");
  ASSERT_TRUE(save_cache(load_cache(gate_), gate_));
  EXPECT_TRUE(fs::exists(root() / "cache.bin"));
  EXPECT_EQ(load_cache(gate_).entries.find("d").value(), (CacheEntry{1, 1, "y"}));
}

// A cache saved as it was loaded leaves the file as it is; one that gained or
// changed an entry is written.
TEST_F(GateStateTest, UnchangedCacheIsNotRewritten) {
  Cache start;
  start.entries.set("a", CacheEntry{1, 2, kDigestA});
  ASSERT_TRUE(save_cache(start, gate_));
  const fs::path file = root() / "cache.bin";
  // A distinctive old time on the file shows whether it was written since.
  const auto mark = [&] {
    // The first time is for access and the second for modification; only the modification time is
    // read back below.
    const struct timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  // Returns a value, so it uses EXPECT_EQ: the ASSERT macros return without one and would not
  // compile here. Comparing whole seconds is enough, as a write sets the current time.
  const auto written_since_mark = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mtim.tv_sec != 978307200;
  };
  mark();
  Cache loaded = load_cache(gate_);
  ASSERT_TRUE(save_cache(loaded, gate_));
  EXPECT_FALSE(written_since_mark());
  // Setting an equal value must not count as a change, or a run that finds each file as it was
  // would still rewrite the cache.
  loaded.entries.set("a", CacheEntry{1, 2, kDigestA});  // the same value again
  ASSERT_TRUE(save_cache(loaded, gate_));
  EXPECT_FALSE(written_since_mark());

  // Only mtime_ms differs, 3 instead of 2, and that alone must cause a write.
  loaded.entries.set("a", CacheEntry{1, 3, kDigestA});
  ASSERT_TRUE(save_cache(loaded, gate_));
  EXPECT_TRUE(written_since_mark());
  EXPECT_EQ(load_cache(gate_).entries.find("a").value(), (CacheEntry{1, 3, kDigestA}));

  // Marked again because the save above gave the file a new time; without this the next check
  // would pass whatever the save did.
  mark();
  Cache grown = load_cache(gate_);
  grown.entries.set("b", CacheEntry{4, 5, kDigestB});
  ASSERT_TRUE(save_cache(grown, gate_));
  EXPECT_TRUE(written_since_mark());
  EXPECT_EQ(load_cache(gate_), grown);
}

TEST_F(GateStateTest, ValidVariantsAreRead) {
  put_file(root() / "state.json", "{}");
  // Spaces around the document and members with unknown names are allowed, and an artifact may be
  // given as an array of version and applied.
  put_file(root() / "installed.json", R"( {"artifacts":{"d.zip":["4",true]},"extra":[1,2]} )");
  put_file(root() / "cache.json", R"({"entries":{"a":[5,6,"x"]},"other":null})");
  EXPECT_TRUE(load_app_state(gate_).last_versions.empty());
  EXPECT_EQ(load_installed_root(gate_).artifacts.at("d.zip"), (ArtifactState{"4", true}));
  EXPECT_EQ(load_cache(gate_).entries.find("a").value(), (CacheEntry{5, 6, "x"}));
}

TEST_F(GateStateTest, SavesMergeWithWhatTheFileHolds) {
  ASSERT_TRUE(record_last_version(gate_, "client", "1.0.0"));
  ASSERT_TRUE(record_last_version(gate_, "ragexe", "5"));
  // Recording a product again replaces its version and leaves "ragexe" as it was.
  ASSERT_TRUE(record_last_version(gate_, "client", "1.1.0"));
  EXPECT_EQ(load_app_state(gate_).last_versions,
            (std::map<std::string, std::string>{{"client", "1.1.0"}, {"ragexe", "5"}}));

  Cache first;
  first.entries.set("a", CacheEntry{1, 1, kDigestA});
  Cache second;
  second.entries.set("b", CacheEntry{2, 2, kDigestB});
  ASSERT_TRUE(save_cache(first, gate_));
  // The second cache never held "a", yet the file keeps it: a save adds to or replaces the entries
  // on disk, so leaving an entry out of a cache that was not loaded does not delete it.
  ASSERT_TRUE(save_cache(second, gate_));
  EXPECT_EQ(load_cache(gate_).entries.size(), 2u);
}

// A loaded cache is written straight out only while the file is the one it
// was read from; entries another job saved since are kept.
TEST_F(GateStateTest, LoadedCachesKeepEntriesSavedByOthers) {
  Cache start;
  start.entries.set("a", CacheEntry{1, 1, kDigestA});
  ASSERT_TRUE(save_cache(start, gate_));
  // Both jobs start from the same file holding only "a", so neither knows what the other adds.
  Cache job_one = load_cache(gate_);
  Cache job_two = load_cache(gate_);

  job_two.entries.set("c", CacheEntry{3, 3, kDigestB});
  ASSERT_TRUE(save_cache(job_two, gate_));  // the file is as it was read
  job_one.entries.set("d", CacheEntry{4, 4, kDigestB});
  // On a key both sides hold, the saving job's changed value wins over the one on disk; "c", which
  // job_one never saw, is kept from the file.
  job_one.entries.set("a", CacheEntry{5, 5, kDigestB});
  ASSERT_TRUE(save_cache(job_one, gate_));  // the file changed since

  const Cache saved = load_cache(gate_);
  EXPECT_EQ(saved.entries, (CacheEntries{{"a", CacheEntry{5, 5, kDigestB}},
                                                               {"c", CacheEntry{3, 3, kDigestB}},
                                                               {"d", CacheEntry{4, 4, kDigestB}}}));
}

// Two jobs of one gate record their own products and artifacts at once;
// every last write of each survives.
TEST_F(GateStateTest, ConcurrentRecordsOfDifferentKeysAllSurvive) {
  // Has to stay even: the last round is i = 39, and 39 % 2 == 1 records it as applied, which the
  // is_installed checks at the end need.
  constexpr int kRounds = 40;
  auto job = [&](const std::string& product) {
    for (int i = 0; i < kRounds; ++i) {
      // Both threads update the same two files, so a load, change and save that was not guarded as
      // a whole could drop the other thread's key.
      ASSERT_TRUE(record_last_version(gate_, product, std::to_string(i)));
      ASSERT_TRUE(record_artifact_state(root(), product + ".zip", std::to_string(i), i % 2 == 1));
    }
  };
  {
    // The inner block ends the lifetime of both threads, and a jthread joins when destroyed, so
    // the loads below run after the last write.
    std::jthread a(job, "client");
    std::jthread b(job, "ragexe");
  }
  const AppState state = load_app_state(gate_);
  EXPECT_EQ(state.last_versions.at("client"), std::to_string(kRounds - 1));
  EXPECT_EQ(state.last_versions.at("ragexe"), std::to_string(kRounds - 1));
  const Installed installed = load_installed_root(gate_);
  EXPECT_TRUE(is_installed(installed, "client.zip", std::to_string(kRounds - 1)));
  EXPECT_TRUE(is_installed(installed, "ragexe.zip", std::to_string(kRounds - 1)));
}

// Sets only what choosing a folder depends on, and the schema; the other fields keep their
// defaults. A channel of nullopt and an empty one are kept apart so that both can be tested.
ManifestV2 manifest_with_channel(std::optional<std::string> channel) {
  ManifestV2 m;
  m.schema = 2;
  m.channel = std::move(channel);
  return m;
}

// No channel, an empty one and "client" share the root folder; another name gets its own
// subfolder. A name that could lead out of that folder or is no single plain name is an error,
// including forms with a backslash or a drive colon.
TEST_F(GateStateTest, ChannelChoosesStateFolder) {
  EXPECT_EQ(*state_dir_for(gate_, manifest_with_channel(std::nullopt)), root());
  EXPECT_EQ(*state_dir_for(gate_, manifest_with_channel("")), root());
  EXPECT_EQ(*state_dir_for(gate_, manifest_with_channel("client")), root());
  EXPECT_EQ(*state_dir_for(gate_, manifest_with_channel("translation-prere")), root() / "translation-prere");
  for (const char* bad : {"..", ".", "a/b", "../x", "x\\y", "c:", "/abs"}) {
    auto dir = state_dir_for(gate_, manifest_with_channel(bad));
    ASSERT_FALSE(dir) << bad;
    EXPECT_EQ(dir.error().display(), std::string("unsafe path: ") + bad);
  }

  auto prere = manifest_with_channel("translation-prere");
  ASSERT_TRUE(save_installed(Installed{{{"data.zip", {"2", true}}}}, *state_dir_for(gate_, prere)));
  EXPECT_TRUE(is_installed(load_installed_for(gate_, prere), "data.zip", "2"));
  // The record went to the channel's subfolder only, so the root's own record must still be empty.
  EXPECT_TRUE(load_installed_root(gate_).artifacts.empty());
  EXPECT_TRUE(is_artifact_applied(gate_, "translation-prere", "data.zip"));
  EXPECT_FALSE(is_artifact_applied(gate_, "translation", "data.zip"));
  // With an unsafe channel state_dir_for fails, but loading answers with an empty record instead
  // of an error, so the artifacts count as not installed.
  EXPECT_TRUE(load_installed_for(gate_, manifest_with_channel("..")).artifacts.empty());
}

// Each product keeps its own manifest copy; a root copy another product
// wrote moves to that product's folder, and the client's stays.
TEST_F(GateStateTest, EachProductKeepsItsOwnManifestCopy) {
  const auto manifest = [](std::string product, std::optional<std::string> channel) {
    ManifestV2 m = manifest_with_channel(std::move(channel));
    m.product = std::move(product);
    return m;
  };
  struct Case {
    const char* product;
    std::optional<std::string> channel;
    fs::path dir;
  };
  // A channel other than "client" decides the folder whatever the product is; otherwise the
  // product does, with "client" and an empty product staying in the root. So "ragexe" on channel
  // "client" gets "ragexe", while "anything" on "translation-prere" gets "translation-prere".
  for (const Case& c : std::vector<Case>{{"client", std::nullopt, root()},
                                         {"", std::nullopt, root()},
                                         {"ragexe", std::nullopt, root() / "ragexe"},
                                         {"ragexe", "client", root() / "ragexe"},
                                         {"translation", "translation", root() / "translation"},
                                         {"anything", "translation-prere", root() / "translation-prere"}}) {
    EXPECT_EQ(*manifest_copy_dir(gate_, manifest(c.product, c.channel)), c.dir) << c.product;
  }
  // Without a channel the product becomes the folder name, so it has to pass the same path check.
  auto unsafe = manifest_copy_dir(gate_, manifest("../x", std::nullopt));
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().display(), "unsafe path: ../x");

  const std::string ragexe_copy = R"({"schema": 3, "product": "ragexe", "title": "R", "version": "1",
                                      "segment_size": 1, "artifacts": []})";
  const std::string client_copy = R"({"schema": 2, "product": "client", "title": "C", "version": "1",
                                      "segment_size": 1, "artifacts": []})";
  put_file(root() / "manifest.json", client_copy);
  // The root copy names "client", so a "ragexe" manifest may not take it, and no empty "ragexe"
  // folder may appear from the attempt.
  adopt_root_manifest_copy(gate_, manifest("ragexe", std::nullopt));
  EXPECT_EQ(get_file(root() / "manifest.json"), client_copy);
  EXPECT_FALSE(fs::exists(root() / "ragexe"));

  put_file(root() / "manifest.json", ragexe_copy);
  // The reverse case: the copy belongs to "ragexe", but the client's own folder is the root, so
  // there is nowhere to move it and it stays until "ragexe" asks for it.
  adopt_root_manifest_copy(gate_, manifest("client", std::nullopt));
  EXPECT_EQ(get_file(root() / "manifest.json"), ragexe_copy);
  adopt_root_manifest_copy(gate_, manifest("ragexe", std::nullopt));
  EXPECT_FALSE(fs::exists(root() / "manifest.json"));
  EXPECT_EQ(get_file(root() / "ragexe" / "manifest.json"), ragexe_copy);

  // With a copy of its own already there, the older root copy just goes.
  put_file(root() / "manifest.json", ragexe_copy + " ");
  adopt_root_manifest_copy(gate_, manifest("ragexe", std::nullopt));
  EXPECT_FALSE(fs::exists(root() / "manifest.json"));
  EXPECT_EQ(get_file(root() / "ragexe" / "manifest.json"), ragexe_copy);
}

// A state folder, or a channel folder in it, that stands as a link to a
// folder elsewhere (a gate copied with its links) is replaced by a real
// folder: no record lands in the folder it pointed at.
TEST_F(GateStateTest, LinkedStateFoldersAreReplacedNotWrittenThrough) {
  // Lies beside the temporary folder, not in it, and takes its name from it to stay distinct; the
  // test removes it itself at the end.
  const fs::path elsewhere = tmp_.path().parent_path() / (tmp_.path().filename().string() + "-elsewhere");
  fs::create_directories(elsewhere / "translation");
  put_file(elsewhere / "state.json", "theirs");
  fs::create_directory_symlink(elsewhere, root());
  ASSERT_TRUE(record_last_version(gate_, "client", "1"));
  EXPECT_FALSE(fs::is_symlink(root()));
  EXPECT_EQ(load_app_state(gate_).last_versions.at("client"), "1");

  // The state folder is a real one by now, so this covers a link one level further down on its
  // own.
  fs::create_directory_symlink(elsewhere / "translation", root() / "translation");
  ASSERT_TRUE(record_artifact_state(root() / "translation", "data.zip", "1", true));
  EXPECT_FALSE(fs::is_symlink(root() / "translation"));
  EXPECT_TRUE(is_artifact_applied(gate_, "translation", "data.zip"));

  EXPECT_EQ(get_file(elsewhere / "state.json"), "theirs");
  // The record above would have landed here had the write followed the link; "theirs" in the line
  // before shows the same for the root link.
  EXPECT_TRUE(fs::is_empty(elsewhere / "translation"));
  fs::remove_all(elsewhere);
}

// Versions are compared here as exact text, so "3.0" is not "3". The floor rule tested below is
// looser and takes "2.0" as the same release as "2.0.0".
TEST(InstalledTest, InstalledNeedsAppliedAndExactVersion) {
  Installed installed;
  set_artifact_state(installed, "a.zip", "2", false);
  set_artifact_state(installed, "b.zip", "2", true);
  set_artifact_state(installed, "b.zip", "3", true);  // replaces
  EXPECT_FALSE(is_installed(installed, "a.zip", "2"));
  EXPECT_FALSE(is_installed(installed, "b.zip", "2"));
  EXPECT_TRUE(is_installed(installed, "b.zip", "3"));
  EXPECT_FALSE(is_installed(installed, "b.zip", "3.0"));
  EXPECT_FALSE(is_installed(installed, "c.zip", "3"));
}

// The one rule every check, sync, verify and translation holds a release to.
TEST(AppStateTest, AReleaseBelowTheFloorIsRefusedWithItsText) {
  // The suffix is appended straight after "refusing", so a caller's text has to bring its own
  // leading space. Parts compare as numbers: 9 is below 10, although "9" sorts after "10" as text.
  // A pre-release such as 2.0.0-rc1 is below 2.0.0.
  struct Case {
    std::optional<std::string> floor;
    const char* version;
    const char* suffix;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {std::nullopt, "0.0.1", "", nullptr},
      {"2.0.0", "1.9.9", "", "mirror offered 1.9.9 which is OLDER than the last seen release; refusing"},
      {"2.0.0", "2.0.0", "", nullptr},
      {"2.0.0", "2.0", "", nullptr},  // the same release written shorter
      {"2.0.0", "2.0.1", "", nullptr},
      {"2.0.0", "2.0.0-rc1", "", "mirror offered 2.0.0-rc1 which is OLDER than the last seen release; refusing"},
      {"10", "9", " to repair backward",
       "mirror offered 9 which is OLDER than the last seen release; refusing to repair backward"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.floor.value_or("no floor") + " / " + c.version);
    Status taken = refuse_below_floor(c.floor, c.version, c.suffix);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(taken) << taken.error().display();
    } else {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error(), EngineError::other(c.refusal));
    }
  }
}

TEST_F(GateStateTest, TheFloorIsTheProductsLastSeenRelease) {
  // With nothing recorded there is no floor, and by the rule above a missing floor refuses
  // nothing, so a first install may start at any version.
  EXPECT_EQ(last_seen_release(gate_, "client"), std::nullopt);
  AppState seen;
  seen.last_versions = {{"client", "1.2.0"}, {"ragexe", "7"}};
  ASSERT_TRUE(save_app_state(seen, gate_));
  EXPECT_EQ(last_seen_release(gate_, "client"), "1.2.0");
  EXPECT_EQ(last_seen_release(gate_, "ragexe"), "7");
  EXPECT_EQ(last_seen_release(gate_, "translation"), std::nullopt);
}

TEST_F(GateStateTest, MtimeMsTruncatesAndClampsBefore1970) {
  const fs::path file = gate_ / "f";
  put_file(file, "x");
  struct Case {
    timespec when;
    std::uint64_t want;
  };
  // 123999999 ns is 123.999999 ms and counts as 123, giving 1700000000 * 1000 + 123. A day before
  // 1970 is negative and becomes 0 rather than wrapping round to a huge unsigned value. 999999 ns
  // is just short of 1 ms and gives 0.
  for (const Case& c : {Case{{1700000000, 123999999}, 1700000000123}, Case{{-86400, 0}, 0}, Case{{0, 999999}, 0}}) {
    const timespec times[2] = {c.when, c.when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::optional<FileMeta> meta = file_meta(file);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->mtime_ms(), c.want) << c.when.tv_sec;
  }
}

// Old era: two artifacts sharing "shared.txt", plus loose files.
constexpr const char* kOldManifest = R"({
  "schema": 2, "product": "client", "title": "t", "version": "1", "channel": "translation",
  "segment_size": 1048576,
  "artifacts": [
    {"name": "data.zip", "role": "pack", "version": "1", "size": 1, "sha256": "s",
     "files": [{"path": "z/kept.txt", "sha256": "1"}, {"path": "shared.txt", "sha256": "2"},
               {"path": "old/a.txt", "sha256": "3"}],
     "patches": [{"to": "2", "file": "p.zip", "size": 1, "sha256": "s",
                  "changed": [{"path": "old/patched.txt", "sha256": "4"}], "removed": ["old/a.txt"]}]},
    {"name": "more.zip", "role": "pack", "version": "1", "size": 1, "sha256": "s",
     "files": [{"path": "shared.txt", "sha256": "2"}, {"path": "B.txt", "sha256": "5"}]}
  ],
  "loose": [{"path": "loose-old.txt", "size": 1, "sha256": "6"}, {"path": "z/loose-kept.txt", "size": 1, "sha256": "7"}]
})";

// Keeps only "z/kept.txt" and "z/loose-kept.txt" from the old manifest, both with other digests,
// so that a file counts as kept by its path and not by its content.
ManifestV2 new_era() {
  auto m = manifest_v2_from_bytes(R"({
    "schema": 2, "product": "client", "title": "t", "version": "1", "channel": "translation-prere",
    "segment_size": 1048576,
    "artifacts": [{"name": "data.zip", "role": "pack", "version": "1", "size": 1, "sha256": "s",
                   "files": [{"path": "z/kept.txt", "sha256": "9"}]}],
    "loose": [{"path": "z/loose-kept.txt", "size": 1, "sha256": "8"}]
  })");
  EXPECT_TRUE(m) << m.error().display();
  return *m;
}

TEST_F(GateStateTest, StalePathsListOldFilesTheNewEraLacks) {
  ASSERT_TRUE(save_manifest_copy(root() / "translation", kOldManifest));
  EXPECT_EQ(get_file(root() / "translation" / "manifest.json"), kOldManifest);
  // "old/patched.txt" is known only from the patch's changed files and still counts, while
  // "old/a.txt", which the patch removes, is not told. "shared.txt" is in two artifacts but listed
  // once. The order is by byte value, so "B.txt" comes before the lowercase names.
  EXPECT_EQ(stale_paths(gate_, "translation", new_era()),
            (std::vector<std::string>{"B.txt", "loose-old.txt", "old/patched.txt", "shared.txt"}));

  // The same copy under the root is never looked at.
  ASSERT_TRUE(save_manifest_copy(root(), kOldManifest));
  // "client" and an empty channel mean the root folder, so a copy there must not make the gate's
  // own files look stale.
  EXPECT_TRUE(stale_paths(gate_, "client", new_era()).empty());
  EXPECT_TRUE(stale_paths(gate_, "", new_era()).empty());
  EXPECT_TRUE(stale_paths(gate_, "translation-prere", new_era()).empty());  // no copy
  // Cut off on purpose: a copy that cannot be parsed gives no paths, so nothing is called stale on
  // the strength of a broken file.
  put_file(root() / "translation-prere" / "manifest.json", R"({"schema": 2)");
  EXPECT_TRUE(stale_paths(gate_, "translation-prere", new_era()).empty());  // unreadable copy
}

// A pack extracted below the gate names its files relative to its folder;
// what is stale is told, and answered, by gate-relative path.
TEST_F(GateStateTest, StalePathsAreGateRelativeWhateverThePacksFolder) {
  ASSERT_TRUE(save_manifest_copy(root() / "translation", R"({
    "schema": 2, "product": "translation", "title": "t", "version": "1", "channel": "translation",
    "segment_size": 1048576,
    "artifacts": [{"name": "data.zip", "role": "pack", "version": "1", "size": 1, "sha256": "s",
                   "extract_to": "data/texture",
                   "files": [{"path": "Ragexe.exe", "sha256": "1"}, {"path": "sky.bmp", "sha256": "2"}]}]
  })"));
  auto next = manifest_v2_from_bytes(R"({
    "schema": 2, "product": "translation-prere", "title": "t", "version": "1", "channel": "translation-prere",
    "segment_size": 1048576,
    "artifacts": [{"name": "data.zip", "role": "pack", "version": "1", "size": 1, "sha256": "s",
                   "files": [{"path": "Ragexe.exe", "sha256": "3"}, {"path": "data/texture/sky.bmp", "sha256": "4"}]}]
  })");
  ASSERT_TRUE(next) << next.error().display();
  // The old pack's files are really "data/texture/Ragexe.exe" and "data/texture/sky.bmp". The new
  // manifest has the second by its full path, and its "Ragexe.exe" lies in the gate itself, a
  // different file. Comparing bare names would get both wrong: it would miss the old Ragexe.exe
  // and report sky.bmp.
  EXPECT_EQ(stale_paths(gate_, "translation", *next), (std::vector<std::string>{"data/texture/Ragexe.exe"}));
}

TEST_F(GateStateTest, RemoveChannelStateTouchesOnlyThatSubfolder) {
  put_file(root() / "translation" / "installed.json", "{}");
  put_file(root() / "installed.json", "{}");
  put_file(gate_ / "keep.txt", "x");
  // An empty name and "client" stand for the root folder, and the dotted ones would reach it, the
  // gate or beyond; each must be ignored, since this call deletes a whole folder.
  for (const char* channel : {"", "client", "..", "../..", "."}) remove_channel_state(gate_, channel);
  EXPECT_TRUE(fs::exists(root() / "installed.json"));
  EXPECT_TRUE(fs::exists(root() / "translation" / "installed.json"));
  EXPECT_TRUE(fs::exists(gate_ / "keep.txt"));

  remove_channel_state(gate_, "translation");
  EXPECT_FALSE(fs::exists(root() / "translation"));
  EXPECT_TRUE(fs::exists(root() / "installed.json"));
  remove_channel_state(gate_, "translation");  // missing: no error
}

TEST_F(GateStateTest, SaveIntoUnwritablePlaceFailsWithIo) {
  // A plain file takes the place of the gate folder, so no state folder can be created below it.
  // Unlike removed write permission, this also fails for a privileged user.
  put_file(gate_ / "file", "x");
  auto st = save_app_state(AppState{}, gate_ / "file");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace qx
