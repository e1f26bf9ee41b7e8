/*
 * Checks the record of finished segments kept beside a partly downloaded file: its exact text,
 * what is read back, how it is updated, and when it fits a download. write_ledger puts down a new
 * file and update_ledger later rewrites that file in place, while read_ledger yields nothing for a
 * ledger it can't read. Reading does not judge whether the values make sense; ledger_fits does
 * that against the wanted digest, size and segment size. The last cases cover the paths these
 * files live at and the clearing of leftovers when a run begins.
 */
#include "records/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string_view>
#include <vector>

#include "records/gate_lock.hpp"
#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order they are declared, so tmp_ must stay above dir_ and
// staging_, which are derived from its path.
class LedgerTest : public testing::Test {
 protected:
  // Writes the text directly, past write_ledger, so that a case can plant a ledger the writer
  // would not produce.
  void put_ledger(const std::string& text) { test::put_file(ledger_path(staging_), text); }
  std::string ledger_text() const { return test::get_file(ledger_path(staging_)); }

  test::TempDir tmp_{"qx-ledger"};
  const fs::path dir_ = tmp_.path();
  const fs::path staging_ = dir_ / "data.zip.qxpart";
};

const std::string kDigest(64, 'c');

TEST_F(LedgerTest, WritesExactCompactFormAndReadsItBack) {
  // 2500 bytes in segments of 1000 make three, the last of 500, hence three flags.
  const Ledger ledger{kDigest, 2500, 1000, {true, false, true}};
  ASSERT_TRUE(write_ledger(ledger, staging_));
  EXPECT_EQ(ledger_text(),
            R"({"file_sha256":")" + kDigest + R"(","size":2500,"segment_size":1000,"done":[true,false,true]})");
  EXPECT_EQ(read_ledger(staging_), ledger);

  // An empty file has no segments, and its empty list is still written out.
  ASSERT_TRUE(write_ledger(Ledger{kDigest, 0, 1000, {}}, staging_));
  EXPECT_EQ(ledger_text(), R"({"file_sha256":")" + kDigest + R"(","size":0,"segment_size":1000,"done":[]})");
}

TEST_F(LedgerTest, AcceptsAnyKeyOrderExtraKeysAndArrayForm) {
  put_ledger(R"({"done":[false],"extra":{"x":[1]},"segment_size":4,"size":3,"file_sha256":"d"})");
  EXPECT_EQ(read_ledger(staging_), (Ledger{"d", 3, 4, {false}}));
  // The array form takes the values in the order digest, size, segment size, flags. The digest "d"
  // is accepted, as reading does not check its length.
  put_ledger(R"(["d",3,4,[true]])");
  EXPECT_EQ(read_ledger(staging_), (Ledger{"d", 3, 4, {true}}));
}

TEST_F(LedgerTest, MalformedLedgersCountAsNone) {
  EXPECT_FALSE(read_ledger(staging_));  // missing
  // Each of these gives no ledger, not an error, including a complete object followed by a second
  // value and a list cut off in the middle of a word.
  for (const char* text : {
           "",
           R"({"file_sha256":"d","size":3,"segment_size":4})",                    // no done
           R"({"file_sha256":"d","size":3,"segment_size":4,"done":[true,1]})",    // number in done
           R"({"file_sha256":"d","size":3,"segment_size":4,"done":[null]})",
           R"({"file_sha256":"d","size":3,"segment_size":4,"done":[[true]]})",
           R"({"file_sha256":"d","size":-3,"segment_size":4,"done":[]})",
           R"({"file_sha256":"d","size":3,"segment_size":4,"done":true})",
           R"({"file_sha256":"d","size":3,"segment_size":4,"done":[]}{})",
           R"({"file_sha256":"d","size":3,"segment_size":4,"done":[tr)",
       }) {
    put_ledger(text);
    EXPECT_FALSE(read_ledger(staging_)) << text;
  }
}

// Later marks of a run rewrite the ledger in place; whatever stands at its
// name instead of the run's own file (a link, a file with another name, a
// shorter file, nothing) is replaced, and an outside file is never written.
TEST_F(LedgerTest, UpdatesInPlaceOnlyTheRunsOwnFile) {
  const fs::path ledger = ledger_path(staging_);
  const fs::path outside = dir_ / "outside";
  // At 400 bytes it is longer than the ledger, so its length alone would not give it away as a
  // foreign file.
  const std::string outside_text(400, 'o');
  const Ledger first{kDigest, 2500, 1000, {false, false, false}};
  const Ledger later{kDigest, 2500, 1000, {true, false, true}};
  // Each function runs between the first write and the update, and changes what stands at the
  // ledger's name.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"own file", [] {}},
      {"symbolic link", [&] {
         fs::remove(ledger);
         fs::create_symlink(outside, ledger);
       }},
      {"hard link", [&] {
         fs::remove(ledger);
         fs::create_hard_link(outside, ledger);
       }},
      {"shorter file", [&] { put_ledger("{}"); }},
      {"nothing", [&] { fs::remove(ledger); }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    // Made anew each round, because the round ends by removing it and the next must start with the
    // full text.
    test::put_file(outside, outside_text);
    ASSERT_TRUE(write_ledger(first, staging_));
    // lstat looks at a link itself and not at its target; 0 stands for a missing file.
    const auto inode = [&] {
      struct stat st {};
      return ::lstat(ledger.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto own = inode();
    plant();
    ASSERT_TRUE(update_ledger(later, staging_));
    EXPECT_EQ(read_ledger(staging_), later);
    EXPECT_EQ(test::get_file(outside), outside_text);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ledger)));
    // One link shows that the ledger no longer shares its file with `outside`, as it did after the
    // hard link was planted.
    EXPECT_EQ(fs::hard_link_count(ledger), 1u);
    // Only this case compares inodes: after a replacement the file system may hand out the freed
    // number again.
    if (std::string_view(name) == "own file") {
      EXPECT_EQ(inode(), own);  // rewritten, not replaced
    }
    fs::remove(outside);
  }
}

TEST_F(LedgerTest, InPlaceUpdateBlanksTheOldTail) {
  ASSERT_TRUE(write_ledger(Ledger{kDigest, 2500, 1000, {false, false, false}}, staging_));
  const std::string before = ledger_text();
  ASSERT_TRUE(update_ledger(Ledger{kDigest, 2500, 1000, {true, false, true}}, staging_));
  const std::string compact =
      R"({"file_sha256":")" + kDigest + R"(","size":2500,"segment_size":1000,"done":[true,false,true]})";
  // Two flags turn from false to true, so the new text is two bytes shorter and two spaces fill
  // the rest. White space after the value is legal JSON, so the ledger still reads.
  EXPECT_EQ(ledger_text(), compact + std::string(before.size() - compact.size(), ' '));
  EXPECT_EQ(read_ledger(staging_), (Ledger{kDigest, 2500, 1000, {true, false, true}}));
}

TEST(LedgerFitTest, AllFourMustMatch) {
  const Ledger ledger{kDigest, 2500, 1000, {true, true, false}};
  EXPECT_TRUE(ledger_fits(ledger, kDigest, 2500, 1000));
  // The digest is compared with regard to case.
  EXPECT_FALSE(ledger_fits(ledger, std::string(64, 'C'), 2500, 1000));
  EXPECT_FALSE(ledger_fits(ledger, kDigest, 2501, 1000));
  EXPECT_FALSE(ledger_fits(ledger, kDigest, 2500, 999));
  // The flag count is the size divided by the segment size, rounded up: 2500 by 1000 needs three,
  // 2000 needs exactly two, and an empty file none.
  EXPECT_FALSE(ledger_fits(Ledger{kDigest, 2500, 1000, {true, true}}, kDigest, 2500, 1000));  // one flag short
  EXPECT_TRUE(ledger_fits(Ledger{kDigest, 2000, 1000, {false, false}}, kDigest, 2000, 1000));
  EXPECT_TRUE(ledger_fits(Ledger{kDigest, 0, 1000, {}}, kDigest, 0, 1000));
  // A segment size of zero never fits, though all the values agree.
  EXPECT_FALSE(ledger_fits(Ledger{kDigest, 0, 0, {}}, kDigest, 0, 0));
}

TEST(StagingPathTest, SitsBesideTargetOrRefusesUnsafePath) {
  const fs::path gate = "/gate";
  EXPECT_EQ(*staging_path(gate, "data/data.zip"), fs::path("/gate/data/data.zip.qxpart"));
  EXPECT_EQ(ledger_path(*staging_path(gate, "data/data.zip")), fs::path("/gate/data/data.zip.qxpart.ledger"));
  // The suffix is added to the name as it stands, spaces and a closing dot included.
  EXPECT_EQ(*staging_path(gate, "a b."), fs::path("/gate/a b..qxpart"));
  // A step up is refused even though this path would still end inside the gate folder.
  auto bad = staging_path(gate, "data/../x.zip");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "unsafe path: data/../x.zip");
}

// A second copy of a piece that a killed run left beside its target is
// cleared away when the next run starts; names that only look alike stay.
TEST(StagingPathTest, SecondCopiesLeftByAnInterruptedRunAreClearedAway) {
  test::TempDir tmp{"qx-copies"};
  const fs::path gate = tmp.path();
  const fs::path staging = *staging_path(gate, "data/big.grf");
  EXPECT_EQ(second_copy_path(staging, 12), gate / "data/big.grf.qxpart.12.qxtmp");
  struct Case {
    const char* name;
    bool cleared;
  };
  // Only digits between ".qxpart." and ".qxtmp" mark a second copy. The staging file itself stays,
  // since a later run may continue from it.
  const std::vector<Case> cases = {
      {"data/big.grf.qxpart.0.qxtmp", true},
      {"data/big.grf.qxpart.12.qxtmp", true},
      {"data/big.grf.qxpart.x1.qxtmp", false},
      {"data/big.grf.qxpart..qxtmp", false},
      {"data/big.grf.12.qxtmp", false},
      {"data/big.grf.qxpart", false},
  };
  for (const Case& c : cases) test::put_file(gate / c.name, "left");
  {
    // The clearing happens inside begin_gate_run; the block ends the run again before the files
    // are checked.
    auto lock = begin_gate_run(gate, [](std::string_view) { return false; });
    ASSERT_TRUE(lock) << lock.error().display();
  }
  for (const Case& c : cases) EXPECT_EQ(fs::exists(gate / c.name), !c.cleared) << c.name;
}

}  // namespace
}  // namespace qx
