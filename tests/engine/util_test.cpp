#include "base/util.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

using test::get_file;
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
