#include "base/file_hash.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <functional>
#include <optional>
#include <fstream>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

using test::get_file;
using test::run_output;
using test::shell_quote;
using test::TempDir;

// Digests from the system tools, never from our own code.
struct ToolDigest {
  std::string whole;
  std::vector<std::string> segments;
};

ToolDigest tool_digest(const fs::path& file, std::uint64_t segment_size, const fs::path& work) {
  ToolDigest out;
  std::istringstream dgst(run_output("openssl dgst -sha256 -r " + shell_quote(file)));
  dgst >> out.whole;
  const fs::path parts = work / "parts";
  fs::create_directories(parts);
  run_output("split -a 4 -b " + std::to_string(segment_size) + " " + shell_quote(file) + " " +
             shell_quote(parts / "p."));
  std::istringstream sums(run_output("cd " + shell_quote(parts) + " && ls | sort | xargs -r sha256sum"));
  std::string digest, name;
  while (sums >> digest >> name) out.segments.push_back(digest);
  fs::remove_all(parts);
  return out;
}

void write_random(const fs::path& path, std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST(HashFileTest, MatchesOpensslAndSplit) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::uint64_t segment;
  };
  // Small files take the single-thread path (its 256 KiB pieces); from 2 MiB
  // the threaded one (1 MiB chunks): chunk boundaries fall inside segments
  // and segments inside chunks, and a segment ends exactly at the end.
  const std::vector<Case> cases = {
      {0, 1000},
      {1, 1000},
      {1000, 1000},
      {2500, 1000},
      {2000, 1000},
      {(256 << 10) + 1, 100000},
      {(2 << 20) - 1, 1 << 20},
      {2 << 20, 1 << 20},
      {(2 << 20) + 1, 1 << 20},
      {(3 << 20) + 7, 1 << 20},
      {3 << 20, 65536},
      {(3 << 20) + 1, 65537},
      {5 << 20, 5 << 20},
      {(5 << 20) / 2 * 5, 5 << 20},
      {(9 << 20) + 3, 777777},
      {(4 << 20) + 5, 8 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " segment " << c.segment);
    const fs::path file = dir.path() / "f.bin";
    write_random(file, c.size, static_cast<unsigned>(c.size));
    const ToolDigest want = tool_digest(file, c.segment, dir.path());
    ASSERT_EQ(want.whole.size(), 64u);

    std::atomic<std::uint64_t> progress{12345};
    auto got = hash_file_progress(file, c.segment, &progress);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->sha256, want.whole);
    EXPECT_EQ(got->size, c.size);
    EXPECT_EQ(got->segments, want.segments);
    if (c.size > 0) {
      EXPECT_EQ(progress.load(), c.size);
    }

    // The calling thread alone, one segment hasher beside the whole-file one,
    // or the segments spread over several: the same digests.
    for (const std::size_t threads : {1u, 2u, 3u, 4u, 16u}) {
      HashOptions options;
      options.segment_size = c.segment;
      options.threads = threads;
      auto again = hash_file(file, options);
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_EQ(*again, *got) << threads << " threads";
    }

    auto whole_only = hash_file(file);
    ASSERT_TRUE(whole_only);
    EXPECT_EQ(whole_only->sha256, want.whole);
    EXPECT_TRUE(whole_only->segments.empty());
  }
}

// Two files hashed side by side give what each gives alone: the tools'
// digests for files of any pair of sizes (one ending long before the other,
// pieces ending inside a block), and for a file that cannot be read the very
// error hashing it alone gives, without spoiling the other.
TEST(HashFileTest, TwoFilesSideBySideGiveWhatEachGivesAlone) {
  TempDir dir;
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
      {0, 1}, {1, 0}, {64, 65}, {(256 << 10) - 1, (256 << 10) + 1}, {(1 << 20) + 3, 100}, {5000, 5000},
      {(3 << 20) + 7, (3 << 20) + 7}};
  for (const auto& [size_a, size_b] : sizes) {
    SCOPED_TRACE(testing::Message() << size_a << " and " << size_b);
    const fs::path a = dir.path() / "a.bin";
    const fs::path b = dir.path() / "b.bin";
    write_random(a, size_a, static_cast<unsigned>(size_a) + 1);
    write_random(b, size_b, static_cast<unsigned>(size_b) + 2);
    auto [got_a, got_b] = hash_two_files(a, b);
    ASSERT_TRUE(got_a && got_b);
    EXPECT_EQ(got_a->sha256, tool_digest(a, 1000, dir.path()).whole);
    EXPECT_EQ(got_b->sha256, tool_digest(b, 1000, dir.path()).whole);
    EXPECT_EQ(got_a->size, size_a);
    EXPECT_EQ(got_b->size, size_b);
    EXPECT_TRUE(got_a->segments.empty() && got_b->segments.empty());
  }

  const fs::path file = dir.path() / "file.bin";
  write_random(file, 300000, 7);
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  HashOptions alone;
  alone.threads = 1;
  for (const fs::path& bad : {dir.path() / "missing", dir.path(), pipe}) {
    SCOPED_TRACE(bad);
    const auto want_bad = hash_file(bad, alone);
    const auto want_file = hash_file(file, alone);
    ASSERT_FALSE(want_bad);
    ASSERT_TRUE(want_file);
    for (const bool bad_first : {true, false}) {
      auto [first, second] = bad_first ? hash_two_files(bad, file) : hash_two_files(file, bad);
      const auto& got_bad = bad_first ? first : second;
      const auto& got_file = bad_first ? second : first;
      ASSERT_FALSE(got_bad);
      EXPECT_EQ(got_bad.error().display(), want_bad.error().display());
      EXPECT_EQ(got_file, want_file);
    }
  }

  std::atomic<bool> cancel{true};
  auto [first, second] = hash_two_files(file, file, &cancel);
  ASSERT_FALSE(first || second);
  EXPECT_EQ(first.error().display(), "cancelled");
  EXPECT_EQ(second.error().display(), "cancelled");
}

// Hashes two small files with the process's descriptor limit one above the
// lowest free descriptor; true when both gave their digests.
bool hash_two_with_one_descriptor_left() {
  TempDir dir;
  std::ofstream(dir.path() / "a") << "first";
  std::ofstream(dir.path() / "b") << "second";
  const auto digests = [&] {
    test::DescriptorLimit one_left(1);
    return std::pair{one_left.set(), hash_two_files(dir.path() / "a", dir.path() / "b")};
  }();
  const auto& [a, b] = digests.second;
  return digests.first && a && b && a->sha256 == sha256_hex("first") && b->sha256 == sha256_hex("second");
}

// With only one descriptor to spare, both files are still hashed: one after
// the other. The limit is the process's own, so the case runs in a fresh
// process (a re-executed test binary).
TEST(HashFileTest, TwoFilesWithOneDescriptorToSpareAreBothHashed) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(hash_two_with_one_descriptor_left() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A cancel set while a large file is read ends the call with "cancelled",
// on every way of hashing it. The file is sparse and far too large to read
// in the time the test allows, so only the cancel can end the call in time.
TEST(HashFileTest, CancelEndsTheReadOfALargeFile) {
  TempDir dir;
  const fs::path file = dir.path() / "huge.bin";
  {
    std::ofstream(file).close();
    fs::resize_file(file, std::uint64_t{256} << 30);
  }
  for (const std::size_t threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    struct Shared {
      std::atomic<std::uint64_t> progress{0};
      std::atomic<bool> cancel{false};
      std::promise<Result<FileDigest>> done;
    };
    auto shared = std::make_shared<Shared>();
    auto answer = shared->done.get_future();
    std::thread([shared, file, threads] {
      HashOptions options;
      options.segment_size = 64 << 20;
      options.progress = &shared->progress;
      options.cancel = &shared->cancel;
      options.threads = threads;
      shared->done.set_value(hash_file(file, options));
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (shared->progress.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GT(shared->progress.load(), 0u) << "the hash read nothing within 20 s";
    shared->cancel = true;
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the hash went on reading 20 s after the cancel";
    const auto got = answer.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EngineError::cancelled());
  }
}

TEST(HashFileTest, SegmentCountFollowsSize) {
  TempDir dir;
  const fs::path file = dir.path() / "f.bin";
  for (auto [size, count] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 1}, {100, 1}, {200, 2}, {250, 3}}) {
    write_random(file, size, 7);
    auto got = hash_file(file, 100);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->segments.size(), count) << size;
  }
  EXPECT_EQ(hash_file(file, 100)->segments.back(), sha256_hex(get_file(file).substr(200)));
}

TEST(HashFileTest, EmptyFileIsDigestOfNoBytes) {
  TempDir dir;
  const fs::path file = dir.path() / "empty";
  std::ofstream(file).close();
  auto got = hash_file(file, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(got->size, 0u);
  EXPECT_TRUE(got->segments.empty());
}

TEST(HashFileTest, MissingFileAndFolderFailWithIo) {
  TempDir dir;
  for (const fs::path& path : {dir.path() / "missing", dir.path()}) {
    auto got = hash_file(path, 10);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().kind(), ErrorKind::Io) << path;
  }
}

// A pipe or a device at the path would block the open or never end the read;
// the call refuses both at once. The call runs on a thread of its own so that
// a hang fails the test instead of stalling the suite.
TEST(HashFileTest, PipesAndDevicesAreRefusedWithoutBlocking) {
  TempDir dir;
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path zero = dir.path() / "zero";
  fs::create_symlink("/dev/zero", zero);
  for (const fs::path& path : {pipe, zero}) {
    auto done = std::make_shared<std::promise<Result<FileDigest>>>();
    auto answer = done->get_future();
    std::thread([done, path] { done->set_value(hash_file(path, 10)); }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << path << " blocked";
    auto got = answer.get();
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().kind(), ErrorKind::Io) << path;
    EXPECT_EQ(got.error().text(), fmt::format("{}: not a regular file", path.string())) << path;
  }
}

// The threads are started through the same call the product makes; a start
// that fails, first or second, must end the call with an error: neither a
// thread left waiting for chunks (a hang) nor an exception.
TEST(HashFileTest, ThreadThatCannotStartFailsTheCall) {
  TempDir dir;
  const fs::path file = dir.path() / "big.bin";
  write_random(file, (3 << 20) + 5, 3);  // large enough for the threaded path
  const auto want = hash_file(file, 1 << 20);
  ASSERT_TRUE(want);
  const std::string reason = "Resource temporarily unavailable";
  struct Case {
    std::optional<std::uint64_t> segment;
    std::size_t threads;
    int failing_start;  // 1-based; 0: none fails
    int starts;
  };
  // With 4 threads the file's four segments go to three segment hashers.
  const std::vector<Case> cases = {{1 << 20, 0, 1, 1}, {1 << 20, 0, 2, 2}, {std::nullopt, 0, 1, 1},
                                   {1 << 20, 0, 0, 2}, {1 << 20, 4, 3, 3}, {1 << 20, 4, 4, 4},
                                   {1 << 20, 4, 0, 4}, {std::nullopt, 4, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "segments " << c.segment.has_value() << " threads " << c.threads
                                    << " failing start " << c.failing_start);
    int starts = 0;
    const StartThread start = [&](std::function<void(std::stop_token)> work) -> tl::expected<std::jthread, std::string> {
      if (++starts == c.failing_start) return tl::unexpected(reason);
      return start_hash_thread(std::move(work));
    };
    HashOptions options;
    options.segment_size = c.segment;
    options.threads = c.threads;
    const auto got = hash_file_with(file, options, start);
    EXPECT_EQ(starts, c.starts);
    if (c.failing_start == 0) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->sha256, want->sha256);
      if (c.segment) {
        EXPECT_EQ(*got, *want);
      }
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), EngineError::other(file.string() + ": cannot start hashing thread: " + reason));
  }
}

}  // namespace
}  // namespace qx
