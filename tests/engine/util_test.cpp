#include "base/util.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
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
    EXPECT_FALSE(is_safe_relative_path(path)) << path;
    EXPECT_EQ(result.error(), EngineError::other(std::string("unsafe path: ") + path)) << path;
  }
}

// The system sees a path only up to its first NUL, so "Setup.ini\0.new" would
// act on Setup.ini; other control characters are refused with it. The refusal
// escapes them so the text stays printable.
TEST(SafeRelativePathTest, RefusesControlCharactersAndShowsThemEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("Setup.ini\0.new", 14), "unsafe path: Setup.ini\\0.new"},
      {std::string("victim.txt\0", 11), "unsafe path: victim.txt\\0"},
      {"a\x01" "b", "unsafe path: a\\x01b"},
      {"data/a\x1f.txt", "unsafe path: data/a\\x1f.txt"},
      {"a\x7f", "unsafe path: a\\x7f"},
      {"tab\there/new\nline\r", "unsafe path: tab\\there/new\\nline\\r"},
  };
  for (const auto& [input, text] : cases) {
    auto result = safe_relative_path(input);
    ASSERT_FALSE(result) << text;
    EXPECT_FALSE(is_safe_relative_path(input)) << text;
    EXPECT_EQ(result.error(), EngineError::other(text));
  }
}

// Staging files, their ledgers, extraction temporaries and the state folder
// (which also holds the durable writes' ".tmp" files) belong to the program:
// a listed path that takes one of those names would write or delete them.
TEST(SafeRelativePathTest, RefusesTheProgramsWorkingNames) {
  for (const char* path : {"Setup.ini.qxpart", "data/big.grf.qxpart.ledger", "data/a.txt.qxtmp", "x.QXPART",
                           ".quillarc", ".quillarc/state.json", ".quillarc/state.json.tmp", ".QuillArc/cache.json"}) {
    auto result = safe_relative_path(path);
    ASSERT_FALSE(result) << path;
    EXPECT_FALSE(is_safe_relative_path(path)) << path;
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
      // Names near the working ones that a game may well ship.
      {"Setup.ini.tmp", fs::path("Setup.ini.tmp")},
      {"save/slot.ledger", fs::path("save") / "slot.ledger"},
      {"data/.quillarc/readme.txt", fs::path("data") / ".quillarc" / "readme.txt"},
      {".quillarc-quill.json", fs::path(".quillarc-quill.json")},
      {"qxpart", fs::path("qxpart")},
      {"caf\xC3\xA9/\xE2\x80\xA8.txt", fs::path("caf\xC3\xA9") / "\xE2\x80\xA8.txt"},
  };
  for (const auto& [input, want] : cases) {
    auto result = safe_relative_path(input);
    ASSERT_TRUE(result) << input;
    EXPECT_TRUE(is_safe_relative_path(input)) << input;
    EXPECT_EQ(*result, want) << input;
    EXPECT_EQ(result->string(), input) << input;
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

TEST(AtomicWriteTest, FailedRenameLeavesOldTargetAndNoTemporary) {
  TempDir dir;
  // A non-empty folder cannot be replaced by a file: the rename fails even for root.
  const fs::path target = dir.path() / "state.json";
  fs::create_directories(target);
  test::put_file(target / "inner", "old");
  auto st = atomic_write(target, "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  EXPECT_EQ(get_file(target / "inner"), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "state.json.tmp"));
}

// Links planted at the target's name or at the temporary's: both writers
// replace them and leave the files they point at as they were.
TEST(AtomicWriteTest, LinksAtTheTargetOrTheTemporaryAreReplacedNeverFollowed) {
  using Writer = Status (*)(const fs::path&, std::string_view);
  const std::vector<std::pair<const char*, Writer>> writers = {{"atomic_write", &atomic_write},
                                                               {"write_file", &write_file}};
  for (const auto& [name, write] : writers) {
    for (const char* planted : {"record", "record.tmp"}) {
      SCOPED_TRACE(std::string(name) + " over a link at " + planted);
      TempDir dir;
      test::put_file(dir.path() / "outside", "not ours");
      fs::create_symlink(dir.path() / "outside", dir.path() / planted);
      ASSERT_TRUE(write(dir.path() / "record", "ours"));
      EXPECT_EQ(get_file(dir.path() / "outside"), "not ours");
      EXPECT_FALSE(fs::is_symlink(dir.path() / "record"));
      EXPECT_EQ(get_file(dir.path() / "record"), "ours");
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "record.tmp")));
    }
  }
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
  test::put_file(file, "data");
  auto fd = open_read(file);
  ASSERT_TRUE(fd);
  auto st = write_all_at(*fd, "x", 0, file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  EXPECT_NE(st.error().text().find(file.string()), std::string::npos);
}


// A file of 5 bytes, an empty folder, a folder with content, a link to the
// file and a link to nothing.
void make_entries(const fs::path& dir) {
  test::put_file(dir / "file", "12345");
  fs::create_directory(dir / "empty");
  test::put_file(dir / "full" / "inner", "x");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
}

TEST(FilePrimitivesTest, MetadataReadsFollowLinksAndTreatFailuresAsAbsent) {
  TempDir dir;
  make_entries(dir.path());
  struct Row {
    const char* rel;
    std::optional<PathInfo> info;  // nullopt: absent
  };
  const Row rows[] = {
      {"file", PathInfo{true, 5}},   {"link", PathInfo{true, 5}},
      {"empty", PathInfo{false, 0}}, {"missing", std::nullopt},
      {"dangling", std::nullopt},    {"file/below", std::nullopt},  // not a folder: absent, not an error
  };
  for (const Row& row : rows) {
    const fs::path path = dir / row.rel;
    const std::optional<PathInfo> info = path_info(path);
    ASSERT_EQ(info.has_value(), row.info.has_value()) << row.rel;
    EXPECT_EQ(path_exists(path), row.info.has_value()) << row.rel;
    EXPECT_EQ(regular_file_at(path), row.info && row.info->regular) << row.rel;
    if (!row.info) continue;
    EXPECT_EQ(info->regular, row.info->regular) << row.rel;
    if (row.info->regular) {
      EXPECT_EQ(info->size, row.info->size) << row.rel;
    }
  }
}

TEST(FilePrimitivesTest, QuietRemovalsDifferOnFoldersOnly) {
  struct Row {
    const char* rel;
    bool gone_after_file_removal;   // remove_file_quietly
    bool gone_after_entry_removal;  // remove_file_or_empty_folder_quietly
  };
  const Row rows[] = {
      {"file", true, true},   {"link", true, true},  {"dangling", true, true},
      {"empty", false, true}, {"full", false, false}, {"missing", true, true},
  };
  const auto gone = [](const fs::path& path) { return !fs::exists(fs::symlink_status(path)); };
  for (const Row& row : rows) {
    TempDir a;
    make_entries(a.path());
    remove_file_quietly(a / row.rel);
    EXPECT_EQ(gone(a / row.rel), row.gone_after_file_removal) << row.rel;
    TempDir b;
    make_entries(b.path());
    remove_file_or_empty_folder_quietly(b / row.rel);
    EXPECT_EQ(gone(b / row.rel), row.gone_after_entry_removal) << row.rel;
    // A removed link never takes what it points at with it.
    const std::string kept = row.rel == std::string("file") ? "" : "12345";
    EXPECT_EQ(get_file(a / "file"), kept) << row.rel;
    EXPECT_EQ(get_file(b / "file"), kept) << row.rel;
  }
}

TEST(FilePrimitivesTest, RenameReplacesTheTargetAndNamesBothPathsOnFailure) {
  TempDir dir;
  test::put_file(dir / "from", "new");
  test::put_file(dir / "to", "old");
  ASSERT_TRUE(rename_path(dir / "from", dir / "to"));
  EXPECT_EQ(get_file(dir / "to"), "new");
  EXPECT_FALSE(fs::exists(dir / "from"));

  const Status failed = rename_path(dir / "from", dir / "other");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(failed.error().text(), fmt::format("rename {} to {}: No such file or directory", (dir / "from").string(),
                                               (dir / "other").string()));
  EXPECT_EQ(get_file(dir / "to"), "new");
}

// Records are read only from regular files standing at their own name,
// without waiting on a pipe, never through a link and never past their cap.
TEST(ReadRecordFileTest, ReadsOnlyRegularFilesWithinTheCap) {
  TempDir dir;
  test::put_file(dir / "ok.json", "12345");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_symlink(dir / "ok.json", dir / "link.json");
  EXPECT_EQ(read_record_file(dir / "ok.json", 5), "12345");
  struct Case {
    std::string name;
    std::uint64_t cap;
    std::string text;
  };
  const std::vector<Case> refused = {
      {"ok.json", 4, (dir / "ok.json").string() + ": larger than 4 bytes"},
      {"pipe", 1 << 20, (dir / "pipe").string() + ": not a regular file"},
      {"zero", 1 << 20, (dir / "zero").string() + ": not a regular file"},
      {"link.json", 1 << 20, (dir / "link.json").string() + ": not a regular file"},
  };
  for (const Case& c : refused) {
    auto read = read_record_file(dir / c.name, c.cap);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind(), ErrorKind::Io);
    EXPECT_EQ(read.error().text(), c.text);
  }
  EXPECT_FALSE(read_record_file(dir / "missing", 10));

  // A file that tells no length (as /proc's do) is read on to its end, and
  // still never past the cap.
  const auto status = read_record_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
  const auto capped = read_record_file("/proc/self/status", 16);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text(), "/proc/self/status: larger than 16 bytes");
  const auto whole = read_file("/proc/self/status");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->starts_with("Name:"));
}

// A staging file is made afresh: a leftover link is removed, not followed.
TEST(CreateFreshTest, RemovesALeftoverWithoutFollowingIt) {
  TempDir dir;
  test::put_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "a.new");
  test::put_file(dir / "b.new", "old bytes");
  for (const char* name : {"a.new", "b.new", "c.new"}) {
    auto fd = create_fresh(dir / name);
    ASSERT_TRUE(fd) << name << ": " << fd.error().display();
    ASSERT_TRUE(write_all_at(*fd, std::string_view("new"), 0));
    EXPECT_TRUE(close_checked(*fd, dir / name));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / name)) << name;
    EXPECT_EQ(get_file(dir / name), "new") << name;
  }
  EXPECT_EQ(get_file(dir / "victim"), "keep");
}

}  // namespace
}  // namespace qx
