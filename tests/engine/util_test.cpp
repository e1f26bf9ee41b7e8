#include "base/util.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

TEST(SafeRelativePathTest, RefusesEscapesAndOddComponents) {
  for (const char* path : {"", "/a", "a\\b", "c:a", "a//b", "a/", "./a", "a/./b", "a/../b", "..", "."}) {
    auto result = safe_relative_path(path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), EngineError::other(std::string("unsafe path: ") + path)) << path;
  }
}

TEST(SafeRelativePathTest, AcceptsOrdinaryNamesUnchanged) {
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"a/b", fs::path("a") / "b"},
      {"...", fs::path("...")},
      {".x/y", fs::path(".x") / "y"},
      {"a b/c.", fs::path("a b") / "c."},
      {"Data/Sub/File.GRF", fs::path("Data") / "Sub" / "File.GRF"},
  };
  for (const auto& [input, want] : cases) {
    auto result = safe_relative_path(input);
    ASSERT_TRUE(result) << input;
    EXPECT_EQ(*result, want) << input;
    EXPECT_TRUE(result->is_relative()) << input;
  }
}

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
  // Small segments take the single-thread path; the MiB sizes the threaded one
  // (chunk boundaries fall inside segments and segments inside chunks).
  const std::vector<Case> cases = {
      {0, 1000},       {1, 1000},          {1000, 1000},        {2500, 1000},      {2000, 1000},
      {5 << 20, 5 << 20}, {(5 << 20) / 2 * 5, 5 << 20}, {(3 << 20) + 7, 1 << 20}, {(9 << 20) + 3, 777777},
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

    auto whole_only = hash_file(file);
    ASSERT_TRUE(whole_only);
    EXPECT_EQ(whole_only->sha256, want.whole);
    EXPECT_TRUE(whole_only->segments.empty());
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

TEST(AtomicWriteTest, ReplacesTargetAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path() / "state.json";
  ASSERT_TRUE(atomic_write(target, "old"));
  ASSERT_TRUE(atomic_write(target, "new contents"));
  EXPECT_EQ(get_file(target), "new contents");
  EXPECT_FALSE(fs::exists(dir.path() / "state.json.tmp"));
}

TEST(AtomicWriteTest, FailedRenameLeavesOldTargetAndTemporary) {
  TempDir dir;
  // A non-empty folder cannot be replaced by a file: the rename fails even for root.
  const fs::path target = dir.path() / "state.json";
  fs::create_directories(target);
  std::ofstream(target / "inner") << "old";
  auto st = atomic_write(target, "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  EXPECT_EQ(get_file(target / "inner"), "old");
  EXPECT_EQ(get_file(dir.path() / "state.json.tmp"), "new");
}

TEST(AtomicWriteTest, MissingFolderFailsWithIo) {
  TempDir dir;
  auto st = atomic_write(dir.path() / "no" / "state.json", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
}

TEST(WriteAllAtTest, WritesAtOffsetsWithoutMovingPosition) {
  TempDir dir;
  const fs::path file = dir.path() / "staging";
  auto fd = open_write(file, OpenWrite::Create);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(set_file_length(*fd, 10, file));
  ASSERT_TRUE(write_all_at(*fd, "cd", 2));
  ASSERT_TRUE(write_all_at(*fd, "ab", 0));
  ASSERT_TRUE(write_all_at(*fd, "xyz", 12));
  EXPECT_EQ(*file_length(*fd, file), 15u);
  EXPECT_EQ(get_file(file), std::string("abcd") + std::string(8, '\0') + "xyz");
}

TEST(WriteAllAtTest, ReadOnlyDescriptorFailsWithIo) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  std::ofstream(file) << "data";
  auto fd = open_read(file);
  ASSERT_TRUE(fd);
  auto st = write_all_at(*fd, "x", 0, file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  EXPECT_NE(st.error().text().find(file.string()), std::string::npos);
}

}  // namespace
}  // namespace qx
