#include "sync/scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file_meta.hpp"
#include "base/sha256.hpp"
#include "records/gate_state.hpp"
#include "records/path_table.hpp"
#include "support/gate_fixture.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

using test::entry_for;
using test::GateDir;
using test::manifest_of;
using test::pattern_bytes;
using test::put_file;

std::uint64_t mtime_of(const std::filesystem::path& p) {
  const std::optional<FileMeta> meta = file_meta(p);
  EXPECT_TRUE(meta);
  return meta ? meta->mtime_ms() : 0;
}


// A result built over a manifest keys each of its paths once (a repeated
// path is one key) and reads back every digest it was given, whether it is
// the one the manifest lists, another, or none; it equals a result built
// path by path with the same map.
TEST(ScanTest, ResultOverTheManifestsPathsMapsLikeOneBuiltPathByPath) {
  const std::string a = sha256_hex("a"), c = sha256_hex("c"), other = sha256_hex("other");
  const std::string upper = "ABCDEF" + sha256_hex("b").substr(6);
  Manifest m = manifest_of({entry_for("a", "a", 0), entry_for("b", "b", 0), entry_for("a", "a", 0),
                            entry_for("d/c", "c", 0)},
                           1024);
  m.files[1].sha256 = upper;  // kept as written, never a computed digest
  auto made = ScanResult::over(m.files);
  ASSERT_TRUE(made) << made.error().text();
  ScanResult& over = *made;
  EXPECT_EQ(over.size(), 3u);
  EXPECT_EQ(over.file_row(2), over.file_row(0));
  EXPECT_EQ(over.digest("d/c"), std::nullopt);
  EXPECT_FALSE(over.contains("x"));

  DigestColumn cached;
  for (const auto& text : {std::optional<std::string>(a), std::optional<std::string>(), std::optional(other)}) {
    cached.add();
    cached.set(cached.size() - 1, text);
  }
  over.set_row(over.file_row(2), cached, 0);  // the digest the manifest lists
  over.set_row(over.file_row(3), cached, 2);  // another one
  over.set("b", upper);
  over.set("x", "not listed");

  ScanResult by_path;
  by_path.set("x", "not listed");
  by_path.set("d/c", other);
  by_path.set("b", upper);
  by_path.set("a", a);
  EXPECT_EQ(over, by_path);
  EXPECT_EQ(by_path, over);
  const ScanResult copy = over;
  EXPECT_EQ(copy, over);
  EXPECT_EQ(over.size(), 4u);

  EXPECT_EQ(over.digest("a"), a);
  EXPECT_TRUE(over.maps_to("a", m.files[0].sha256));
  EXPECT_TRUE(over.maps_to("a", a));
  EXPECT_EQ(over.digest("d/c"), other);
  EXPECT_FALSE(over.maps_to("d/c", m.files[3].sha256));
  EXPECT_TRUE(over.maps_to("d/c", DigestText(other)));
  EXPECT_EQ(over.digest("b"), upper);
  EXPECT_TRUE(over.maps_to("b", m.files[1].sha256));
  EXPECT_FALSE(over.maps_to("b", sha256_hex("b")));
  EXPECT_EQ(over.digest("x"), "not listed");

  // Each change shows in the map and in equality.
  over.set_row(over.file_row(0), cached, 1);
  EXPECT_FALSE(over.has_digest("a"));
  EXPECT_FALSE(over == by_path);
  over.set("a", a);
  EXPECT_EQ(over, by_path);
  over.set("d/c", c);
  EXPECT_TRUE(over.maps_to("d/c", m.files[3].sha256));
  EXPECT_FALSE(over == by_path);
  over.set("d/c", std::nullopt);
  EXPECT_EQ(over.digest("d/c"), std::nullopt);
  over.set("d/c", other);
  EXPECT_EQ(over, by_path);
  by_path.set("y", std::nullopt);
  EXPECT_FALSE(over == by_path);
}

TEST(ScanTest, TrustsCacheOnSizeAndMtimeAndHashesTheRest) {
  GateDir gate;
  const std::string a = pattern_bytes(1000, 1), b = pattern_bytes(3000, 2);
  put_file(gate / "a.bin", a);
  put_file(gate / "dir/b.bin", b);
  Manifest m = manifest_of({entry_for("a.bin", a, 0), entry_for("dir/b.bin", b, 0)}, 1024);

  Cache cache;
  // A cached digest that matches size and mtime is trusted without reading.
  cache.entries.set("a.bin", CacheEntry{a.size(), mtime_of(gate / "a.bin"), "cached-digest"});
  // One whose mtime differs is not.
  cache.entries.set("dir/b.bin", CacheEntry{b.size(), mtime_of(gate / "dir/b.bin") + 1, "stale"});

  auto result = scan_files(gate.path(), m, cache);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->digest("a.bin"), "cached-digest");
  EXPECT_EQ(result->digest("dir/b.bin"), sha256_hex(b));
  EXPECT_EQ(cache.entries.find("dir/b.bin").value(),
            (CacheEntry{b.size(), mtime_of(gate / "dir/b.bin"), sha256_hex(b)}));
  EXPECT_EQ(cache.entries.find("a.bin").value().sha256, "cached-digest");
}

TEST(ScanTest, MissingFoldersAndUnreadableMapToNoneAndKeepCacheEntries) {
  GateDir gate;
  std::filesystem::create_directories(gate / "folder");
  put_file(gate / "locked.bin", "secret");
  std::filesystem::permissions(gate / "locked.bin", std::filesystem::perms::none);
  Manifest m = manifest_of({entry_for("missing.bin", "x", 0), entry_for("folder", "y", 0),
                            entry_for("locked.bin", "secret", 0)},
                           1024);
  Cache cache;
  cache.entries.set("missing.bin", CacheEntry{1, 5, "old"});
  const Cache before = cache;

  auto result = scan_files(gate.path(), m, cache);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 3u);
  EXPECT_EQ(result->digest("missing.bin"), std::nullopt);
  EXPECT_EQ(result->digest("folder"), std::nullopt);
  if (::geteuid() != 0) {  // root reads every file
    EXPECT_EQ(result->digest("locked.bin"), std::nullopt);
    EXPECT_EQ(cache, before);
  }
}

TEST(ScanTest, UnsafePathFailsBeforeAnythingIsHashed) {
  GateDir gate;
  std::vector<FileEntry> files;
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("f{}.bin", i);
    put_file(gate / name, name);
    files.push_back(entry_for(name, name, 0));
  }
  files.push_back(entry_for("../escape", "x", 0));
  Cache cache;
  const Manifest m = manifest_of(files, 1024);
  auto result = scan_files(gate.path(), m, cache);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "unsafe path: ../escape");
  EXPECT_TRUE(cache.entries.empty());
}

// In a long list the paths are checked in parts side by side: the scan still
// names the first unsafe path in manifest order, and reads nothing.
TEST(ScanTest, LongListNamesTheFirstUnsafePath) {
  GateDir gate;
  put_file(gate / "d0/f0.bin", "would be hashed");
  struct Case {
    std::vector<std::size_t> unsafe;  // positions of unsafe paths
    std::size_t named;                // the one the error names
  };
  for (const Case& c : std::vector<Case>{{{4999}, 4999}, {{4000, 100}, 100}, {{2500, 2100}, 2100}, {{0, 1}, 0}}) {
    SCOPED_TRACE(c.named);
    std::vector<FileEntry> files;
    for (std::size_t i = 0; i < 5000; ++i) files.push_back(entry_for(fmt::format("d{}/f{}.bin", i % 7, i), "x", 0));
    for (const std::size_t at : c.unsafe) files[at].path = fmt::format("../up{}", at);
    Cache cache;
    const Manifest m = manifest_of(files, 1024);
    auto result = scan_files(gate.path(), m, cache);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), fmt::format("unsafe path: ../up{}", c.named));
    EXPECT_TRUE(cache.entries.empty());
  }
}

TEST(ScanTest, ManyFilesHashInParallelToTheirDigests) {
  GateDir gate;
  std::vector<FileEntry> files;
  for (int i = 0; i < 40; ++i) {
    const std::string name = fmt::format("d{}/f{}.bin", i % 3, i);
    const std::string data = pattern_bytes(static_cast<std::uint64_t>(i) * 7919, i);
    put_file(gate / name, data);
    files.push_back(entry_for(name, data, 0));
  }
  Cache cache;
  const Manifest m = manifest_of(files, 1024);
  auto result = scan_files(gate.path(), m, cache);
  ASSERT_TRUE(result);
  for (const FileEntry& f : files) EXPECT_EQ(result->digest(f.path), f.sha256) << f.path;
  EXPECT_EQ(cache.entries.size(), files.size());

  // A second scan with the refreshed cache reads nothing: poisoning the
  // files' contents without touching size or mtime goes unnoticed.
  auto again = scan_files(gate.path(), m, cache);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *result);
}

// Files are looked up within their folder, and the manifest may jump between
// folders in any order: each path still means what the whole path names,
// with links followed on the way and at the file, and a folder that is a
// file, missing or closed leaves everything under it missing.
TEST(ScanTest, PathsAcrossFoldersLinksAndBrokenParents) {
  GateDir gate;
  const auto data = [](const std::string& path) { return "content of " + path; };
  for (const char* path : {"top.bin", "real/x.bin", "real/y.bin", "real/deeper/z.bin", "plain", "closed/c.bin"}) {
    put_file(gate / path, data(path));
  }
  std::filesystem::create_directory_symlink("real", gate / "linkdir");
  std::filesystem::create_symlink("real/x.bin", gate / "filelink.bin");
  std::filesystem::create_symlink("nowhere.bin", gate / "dangling.bin");
  std::filesystem::permissions(gate / "closed", std::filesystem::perms::none);
  const bool root = ::geteuid() == 0;  // root looks into every folder

  struct Case {
    const char* path;
    const char* content;  // what the path reads as; nullptr: missing
  };
  const std::vector<Case> cases = {
      {"real/x.bin", "real/x.bin"},
      {"top.bin", "top.bin"},                     // the gate itself after a subfolder
      {"linkdir/y.bin", "real/y.bin"},            // a linked folder
      {"real/deeper/z.bin", "real/deeper/z.bin"},
      {"plain/child.bin", nullptr},               // the folder is a file
      {"real/y.bin", "real/y.bin"},               // back to a folder seen before
      {"gone/a.bin", nullptr},                    // the folder is missing
      {"gone/b.bin", nullptr},
      {"real/x.bin", "real/x.bin"},               // right after a missing folder
      {"real/x.bin/more", nullptr},               // under a file, in a folder that is open
      {"filelink.bin", "real/x.bin"},             // a link to a file
      {"dangling.bin", nullptr},
      {"linkdir/deeper/z.bin", "real/deeper/z.bin"},
      {"real", nullptr},                          // a folder, not a file
      {"closed/c.bin", root ? "closed/c.bin" : nullptr},
      {"real/deeper", nullptr},
  };
  std::vector<FileEntry> files;
  for (const Case& c : cases) files.push_back(entry_for(c.path, "manifest says", 0));
  Cache cache;
  const Manifest m = manifest_of(files, 1024);
  auto result = scan_files(gate.path(), m, cache);
  std::filesystem::permissions(gate / "closed", std::filesystem::perms::owner_all);
  ASSERT_TRUE(result) << result.error().display();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.content == nullptr) {
      EXPECT_EQ(result->digest(c.path), std::nullopt);
      EXPECT_FALSE(cache.entries.contains(c.path));
    } else {
      EXPECT_EQ(result->digest(c.path), sha256_hex(data(c.content)));
    }
  }
}

// A warm scan of a small gate with the process's descriptor limit at the
// lowest free descriptor, so no file or folder can be opened meanwhile.
void scan_with_no_descriptor_left() {
  GateDir gate;
  std::vector<FileEntry> files;
  Cache cache;  // vouches for every file, so nothing needs opening
  for (const char* name : {"top.bin", "d/a.bin", "d/e/b.bin"}) {
    put_file(gate / name, name);
    files.push_back(entry_for(name, name, 0));
    cache.entries.set(name, CacheEntry{std::strlen(name), mtime_of(gate / name), "cached"});
  }
  files.push_back(entry_for("d/missing.bin", "x", 0));
  const Manifest m = manifest_of(files, 1024);
  auto result = [&] {
    test::DescriptorLimit none_left(0);
    EXPECT_TRUE(none_left.set());
    return scan_files(gate.path(), m, cache);
  }();
  ASSERT_TRUE(result) << result.error().display();
  for (const char* name : {"top.bin", "d/a.bin", "d/e/b.bin"}) EXPECT_EQ(result->digest(name), "cached") << name;
  EXPECT_EQ(result->digest("d/missing.bin"), std::nullopt);
}

// With no file descriptor to spare, the files are still found where they
// are. The limit is the process's own, so the case runs in a fresh process
// (a re-executed test binary).
TEST(ScanTest, NoDescriptorToSpareStillFindsTheFiles) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open files too (their reports read the
  // process's memory map), so they fail under the limit themselves.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        scan_with_no_descriptor_left();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A long list is read in several parts side by side; the result still holds
// every path once, each with what its own file gave.
TEST(ScanTest, LongListMapsEveryPathAcrossItsParts) {
  GateDir gate;
  std::vector<FileEntry> files;
  Cache cache;
  for (int i = 0; i < 5000; ++i) {  // most missing, which costs little
    const std::string name = fmt::format("d{}/f{}.bin", i % 7, i);
    files.push_back(entry_for(name, "x", 0));
    if (i % 499 != 0) continue;
    put_file(gate / name, name);
    if (i % 2 == 0) cache.entries.set(name, CacheEntry{name.size(), mtime_of(gate / name), "cached " + name});
  }
  const Manifest m = manifest_of(files, 1024);
  auto result = scan_files(gate.path(), m, cache);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->size(), files.size());
  for (int i = 0; i < 5000; ++i) {
    const std::string& name = files[static_cast<std::size_t>(i)].path;
    if (i % 499 != 0) {
      EXPECT_EQ(result->digest(name), std::nullopt) << name;
    } else {
      EXPECT_EQ(result->digest(name), i % 2 == 0 ? "cached " + name : sha256_hex(name)) << name;
    }
  }
}

// Large files are hashed two side by side per worker when there are files
// enough, else one per worker, with threads of their own once fewer files
// than workers are left: every worker count gives the same digests.
TEST(ScanTest, LargeFilesHashToTheirDigestsOnAnyWorkerCount) {
  GateDir gate;
  std::vector<FileEntry> files;
  // Around the 2 MiB where a file may get threads of its own, and across
  // the 1 MiB chunks of the threaded read.
  const std::vector<std::uint64_t> sizes = {(2u << 20) - 1, 2u << 20, (2u << 20) + 1, 3u << 20,
                                            (3u << 20) + 300001, (5u << 20) + 7};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = fmt::format("big{}.bin", i);
    const std::string data = pattern_bytes(sizes[i], static_cast<std::uint32_t>(i) + 50);
    put_file(gate / name, data);
    files.push_back(entry_for(name, data, 0));
  }
  for (const std::size_t workers : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{16}}) {
    SCOPED_TRACE(workers);
    Cache cache;
    const Manifest m = manifest_of(files, 1024);
    auto result = scan_files(gate.path(), m, cache, nullptr, workers);
    ASSERT_TRUE(result);
    for (const FileEntry& f : files) EXPECT_EQ(result->digest(f.path), f.sha256) << f.path;
    EXPECT_EQ(cache.entries.size(), files.size());
  }
}

TEST(ScanTest, RewrittenSameBytesIsHashedAgainAndTakesNewMtime) {
  GateDir gate;
  const std::string data = pattern_bytes(500, 9);
  put_file(gate / "f", data);
  Manifest m = manifest_of({entry_for("f", data, 0)}, 1024);
  Cache cache;
  ASSERT_TRUE(scan_files(gate.path(), m, cache));
  const std::uint64_t first = cache.entries.find("f").value().mtime_ms;
  std::filesystem::last_write_time(gate / "f", std::filesystem::last_write_time(gate / "f") +
                                                   std::chrono::seconds(5));
  auto result = scan_files(gate.path(), m, cache);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->digest("f"), sha256_hex(data));
  EXPECT_EQ(cache.entries.find("f").value().mtime_ms, first + 5000);
}

// A named pipe or a link to a device at a manifest path is not the file: it
// maps to none, and the scan ends (a blocking open or an endless read would
// hang it for ever).
TEST(ScanTest, PipesAndDevicesMapToNone) {
  GateDir gate;
  ASSERT_EQ(::mkfifo((gate / "pipe.bin").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", gate / "zero.bin");
  put_file(gate / "real.bin", "real");
  // Shared with the thread: the result refers to the manifest's paths.
  auto m = std::make_shared<const Manifest>(manifest_of(
      {entry_for("pipe.bin", "p", 0), entry_for("zero.bin", "z", 0), entry_for("real.bin", "real", 0)}, 1024));
  auto cache = std::make_shared<Cache>();
  auto done = std::make_shared<std::promise<Result<ScanResult>>>();
  auto answer = done->get_future();
  std::thread([done, root = gate.path(), m, cache] { done->set_value(scan_files(root, *m, *cache)); }).detach();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the scan blocked";
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->digest("pipe.bin"), std::nullopt);
  EXPECT_EQ(result->digest("zero.bin"), std::nullopt);
  EXPECT_EQ(result->digest("real.bin"), sha256_hex("real"));
  EXPECT_EQ(cache->entries.size(), 1u);
}

// A cancel set before the scan hashes ends it with "cancelled" and no file
// is read.
TEST(ScanTest, CancelEndsTheScan) {
  GateDir gate;
  put_file(gate / "a.bin", "a");
  Cache cache;
  std::atomic<bool> cancel{true};
  const Manifest m = manifest_of({entry_for("a.bin", "a", 0)}, 1024);
  auto result = scan_files(gate.path(), m, cache, &cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "cancelled");
  EXPECT_TRUE(cache.entries.empty());
}

TEST(ScanTest, EmptyManifestGivesEmptyMap) {
  GateDir gate;
  Cache cache;
  cache.entries.set("x", CacheEntry{1, 1, "d"});
  const Manifest m = manifest_of({}, 1024);
  auto result = scan_files(gate.path(), m, cache);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(cache.entries.size(), 1u);
}

// The sync's scan through the gate's cache file: a warm scan trusts the saved
// digests, a changed file is hashed again, and a damaged cache file costs a
// full check (no digest is taken from it) and is then written whole again.
TEST(ScanTest, ScanWithCacheKeepsTheGatesCacheAcrossDamage) {
  GateDir gate;
  const std::string a = pattern_bytes(700, 3), b = pattern_bytes(900, 4);
  put_file(gate / "a.bin", a);
  put_file(gate / "d/b.bin", b);
  const Manifest m = manifest_of({entry_for("a.bin", a, 0), entry_for("d/b.bin", b, 0)}, 1024);
  ASSERT_TRUE(scan_with_cache(gate.path(), m));

  // A digest only the cache knows shows whether the cache was trusted.
  Cache planted = load_cache(gate.path());
  ASSERT_EQ(planted.entries.size(), 2u);
  planted.entries.set("a.bin", planted.entries.find("a.bin").value().size, planted.entries.find("a.bin").value().mtime_ms,
                      "from-the-cache");
  ASSERT_TRUE(save_cache(planted, gate.path()));
  auto warm = scan_with_cache(gate.path(), m);
  ASSERT_TRUE(warm);
  EXPECT_EQ(warm->digest("a.bin"), "from-the-cache");

  const std::string changed = pattern_bytes(901, 5);
  put_file(gate / "d/b.bin", changed);
  auto after_change = scan_with_cache(gate.path(), m);
  ASSERT_TRUE(after_change);
  EXPECT_EQ(after_change->digest("d/b.bin"), sha256_hex(changed));
  EXPECT_EQ(load_cache(gate.path()).entries.find("d/b.bin").value().sha256, sha256_hex(changed));

  const std::filesystem::path file = gate / ".quillarc" / "cache.bin";
  const std::string whole = test::get_file(file);
  put_file(file, whole.substr(0, whole.size() - 10));  // torn
  auto full = scan_with_cache(gate.path(), m);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->digest("a.bin"), sha256_hex(a));
  EXPECT_EQ(full->digest("d/b.bin"), sha256_hex(changed));
  const Cache rewritten = load_cache(gate.path());
  ASSERT_EQ(rewritten.entries.size(), 2u);
  EXPECT_EQ(rewritten.entries.find("a.bin").value().sha256, sha256_hex(a));
}

}  // namespace
}  // namespace qx
