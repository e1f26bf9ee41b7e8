#include "core/log_file.hpp"

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/gate_fixture.hpp"

namespace qx {
namespace {

// A line reaches the log as printable UTF-8 text: line breaks become spaces,
// control bytes are shown by their value (a terminal or viewer showing the
// log must never act on them), and text that is valid UTF-8 stays as it is.
TEST(LogFileTest, LinesAreCleanedToPrintableText) {
  using namespace std::string_literals;
  struct Case {
    std::string line, logged;
  };
  const Case cases[] = {
      {"a\r\nb", "a  b"},
      {"", ""},
      {"tab\tstays", "tab\tstays"},
      {"\x1b[31mred\x1b[0m bell\x07 nul"s + '\0' + "end", "\\x1b[31mred\\x1b[0m bell\\x07 nul\\x00end"},
      {"\x01\x1f\x7f~", "\\x01\\x1f\\x7f~"},
      // C1 controls in UTF-8 (CSI U+009B, NEL U+0085), beside text that stays.
      {"\xc2\x9b" "2J \xc2\x85 \xc2\xa0\xc3\xa9", "\\u009b2J \\u0085 \xc2\xa0\xc3\xa9"},
      {"gate \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xae", "gate \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xae"},
      // Bytes that are not UTF-8 (a Latin-1 name, a lone C1 byte, a cut
      // sequence at the end) are shown byte by byte.
      {"caf\xe9 \x9b \xe6\x97", "caf\\xe9 \\x9b \\xe6\\x97"},
      {"\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},  // overlong "/", a surrogate
      {"back\\slash \\x1b", "back\\slash \\x1b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clean_log_line(c.line), c.logged) << testing::PrintToString(c.line);
  }
  EXPECT_EQ(old_log_path("/d/quillarc.log"), std::filesystem::path("/d/quillarc.log.old"));
}

TEST(LogFileTest, RotatesOnlyPastTheLimit) {
  test::GateDir dir;
  LogFile log({dir.path()});
  auto path = dir / "quillarc.log";
  test::put_file(dir / "quillarc.log.old", "older copy");
  test::put_file(path, std::string(kLogRotateBytes - 1, 'x') + "\n");  // exactly the limit
  log.append_line("stays");
  EXPECT_EQ(std::filesystem::file_size(path), kLogRotateBytes + 6);
  EXPECT_EQ(test::get_file(dir / "quillarc.log.old"), "older copy");
  log.append_line("");
  EXPECT_EQ(test::get_file(path), "\n") << "past the limit: rotated, then an empty line";
  EXPECT_EQ(std::filesystem::file_size(dir / "quillarc.log.old"), kLogRotateBytes + 6);
}

// Writers that meet a log past the limit at the same moment rotate it once:
// the old copy keeps the large log and every line lands in the fresh one.
// Two LogFile objects on one folder stand for two processes.
TEST(LogFileTest, WritersMeetingAtTheLimitRotateOnce) {
  test::GateDir dir;
  auto path = dir / "quillarc.log";
  const std::string large = std::string(kLogRotateBytes, 'x') + "\n";
  LogFile first({dir.path()}), second({dir.path()});
  constexpr int kWriters = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(dir / "quillarc.log.old");
    test::put_file(path, large);
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        (i % 2 == 0 ? first : second).append_line(fmt::format("line {}", i));
      });
    }
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(test::get_file(dir / "quillarc.log.old"), large);
    const std::string fresh = test::get_file(path);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), kWriters) << fresh;
  }
}

TEST(LogFileTest, FallsBackToTheNextFolderAndKeepsItsChoice) {
  test::GateDir dir;
  // A folder path through a regular file cannot hold a log, whoever runs this.
  test::put_file(dir / "blocker", "");
  auto unusable = dir / "blocker" / "exe";
  LogFile log({unusable, dir / "settings" / "Quillarc"});
  log.append_line("one");
  EXPECT_EQ(log.path(), dir / "settings" / "Quillarc" / "quillarc.log");
  EXPECT_EQ(test::get_file(dir / "settings" / "Quillarc" / "quillarc.log"), "one\n");

  std::filesystem::remove_all(dir / "settings");
  test::put_file(dir / "settings", "");  // the chosen folder is gone for good
  log.append_line("dropped");
  EXPECT_EQ(log.path(), dir / "settings" / "Quillarc" / "quillarc.log") << "chosen once";

  LogFile none({unusable, std::filesystem::path()});
  none.append_line("dropped");
  EXPECT_FALSE(none.path());
}

}  // namespace
}  // namespace qx
