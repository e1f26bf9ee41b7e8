#include "records/ledger.hpp"

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

class LedgerTest : public testing::Test {
 protected:
  void put_ledger(const std::string& text) { test::put_file(ledger_path(staging_), text); }
  std::string ledger_text() const { return test::get_file(ledger_path(staging_)); }

  test::TempDir tmp_{"qx-ledger"};
  const fs::path dir_ = tmp_.path();
  const fs::path staging_ = dir_ / "data.zip.qxpart";
};

const std::string kDigest(64, 'c');

TEST_F(LedgerTest, WritesExactCompactFormAndReadsItBack) {
  const Ledger ledger{kDigest, 2500, 1000, {true, false, true}};
  ASSERT_TRUE(write_ledger(ledger, staging_));
  EXPECT_EQ(ledger_text(),
            R"({"file_sha256":")" + kDigest + R"(","size":2500,"segment_size":1000,"done":[true,false,true]})");
  EXPECT_EQ(read_ledger(staging_), ledger);

  ASSERT_TRUE(write_ledger(Ledger{kDigest, 0, 1000, {}}, staging_));
  EXPECT_EQ(ledger_text(), R"({"file_sha256":")" + kDigest + R"(","size":0,"segment_size":1000,"done":[]})");
}

TEST_F(LedgerTest, AcceptsAnyKeyOrderExtraKeysAndArrayForm) {
  put_ledger(R"({"done":[false],"extra":{"x":[1]},"segment_size":4,"size":3,"file_sha256":"d"})");
  EXPECT_EQ(read_ledger(staging_), (Ledger{"d", 3, 4, {false}}));
  put_ledger(R"(["d",3,4,[true]])");
  EXPECT_EQ(read_ledger(staging_), (Ledger{"d", 3, 4, {true}}));
}

TEST_F(LedgerTest, MalformedLedgersCountAsNone) {
  EXPECT_FALSE(read_ledger(staging_));  // missing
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

TEST(LedgerFitTest, AllFourMustMatch) {
  const Ledger ledger{kDigest, 2500, 1000, {true, true, false}};
  EXPECT_TRUE(ledger_fits(ledger, kDigest, 2500, 1000));
  EXPECT_FALSE(ledger_fits(ledger, std::string(64, 'C'), 2500, 1000));
  EXPECT_FALSE(ledger_fits(ledger, kDigest, 2501, 1000));
  EXPECT_FALSE(ledger_fits(ledger, kDigest, 2500, 999));
  EXPECT_FALSE(ledger_fits(Ledger{kDigest, 2500, 1000, {true, true}}, kDigest, 2500, 1000));  // one flag short
  EXPECT_TRUE(ledger_fits(Ledger{kDigest, 2000, 1000, {false, false}}, kDigest, 2000, 1000));
  EXPECT_TRUE(ledger_fits(Ledger{kDigest, 0, 1000, {}}, kDigest, 0, 1000));
  EXPECT_FALSE(ledger_fits(Ledger{kDigest, 0, 0, {}}, kDigest, 0, 0));
}

TEST(StagingPathTest, SitsBesideTargetOrRefusesUnsafePath) {
  const fs::path gate = "/gate";
  EXPECT_EQ(*staging_path(gate, "data/data.zip"), fs::path("/gate/data/data.zip.qxpart"));
  EXPECT_EQ(ledger_path(*staging_path(gate, "data/data.zip")), fs::path("/gate/data/data.zip.qxpart.ledger"));
  EXPECT_EQ(*staging_path(gate, "a b."), fs::path("/gate/a b..qxpart"));
  auto bad = staging_path(gate, "data/../x.zip");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "unsafe path: data/../x.zip");
}

}  // namespace
}  // namespace qx
