/*
 * Checks how the program deals with the remains of an update when it starts: it reads the old
 * copy's path from the command line, accepts that path only if it names the executable's own .old
 * file, and sweeps leftovers beside the executable. The last test covers the text stamp made from
 * a clock time.
 */
#include "wiring/startup.hpp"

#include <gtest/gtest.h>

#include "net/selfupdate.hpp"

#include "gates/gates.hpp"
#include "support/gate_fixture.hpp"

namespace qx {
namespace {

using Args = std::vector<std::string>;

TEST(StartupTest, PostUpdateArgumentIsReadOnlyInItsPlace) {
  // The word must be the second argument, in this exact case, and the first --old after it counts:
  // "x" is skipped and "/p" wins over "/second". An --old with nothing behind it gives no value,
  // while an empty argument gives an empty one.
  const std::vector<std::pair<Args, std::optional<std::string>>> cases = {
      {{"q", "postupdate", "--old", "/a/q.old"}, "/a/q.old"},
      {{"q", "postupdate", "x", "--old", "/p", "--old", "/second"}, "/p"},
      {{"q", "postupdate", "--old"}, std::nullopt},
      {{"q", "postupdate"}, std::nullopt},
      {{"q", "Postupdate", "--old", "/p"}, std::nullopt},
      {{"q", "--old", "/p", "postupdate"}, std::nullopt},
      {{"q", "x", "postupdate", "--old", "/p"}, std::nullopt},
      {{"q"}, std::nullopt},
      {{}, std::nullopt},
      {{"q", "postupdate", "--old", ""}, ""},
  };
  for (const auto& [args, expected] : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(postupdate_old_arg(args), expected) << shown;
  }
}

TEST(StartupTest, CleanupTargetsOnlyTheOwnOldCopy) {
  test::GateDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "other");
  // A second way into bin: link/quillarc.old and bin/quillarc.old are the same place, though their
  // texts differ.
  std::filesystem::create_directory_symlink(dir / "bin", dir / "link");
  auto exe = dir / "bin" / "quillarc";
  auto own = dir / "bin" / "quillarc.old";
  // No .old file is created here, so acceptance rests on folder and name, not on the file being
  // there.
  const std::vector<std::pair<std::filesystem::path, bool>> cases = {
      {own, true},
      {dir / "bin" / "." / "quillarc.old", true},
      {dir / "link" / "quillarc.old", true},  // same folder reached another way
      {dir / "other" / "quillarc.old", false},
      {dir / "bin" / "quillarc.older", false},
      {dir / "bin" / "quillarc", false},
      {dir / "bin" / "other.old", false},
      {dir / "missing" / "quillarc.old", false},
      {"/etc/passwd", false},
  };
  for (const auto& [requested, accepted] : cases) {
    auto target = own_old_exe(requested, exe);
    EXPECT_EQ(target.has_value(), accepted) << requested;
    if (target) {
      EXPECT_EQ(*target, own) << "the file deleted is always our own path";
    }
  }
}

// The files an interrupted update leaves beside the executable go at the next
// start; a link there goes itself, what it points to stays; a folder stays.
// A regular file at "<exe>.old" is not swept: only a copy known whole is
// ever the update's to take (restore_unconfirmed_build), and a record goes
// only when no copy stands beside it.
TEST(StartupTest, SwapLeftoversAreRemovedWithoutFollowingLinks) {
  test::GateDir dir;
  auto exe = dir / "quillarc";
  test::put_file(exe, "running build");
  test::put_file(dir / "keep" / "target", "the player's file");
  for (std::string suffix : {".new", ".old.tmp", ".old.json", ".old"}) {
    SCOPED_TRACE(suffix);
    std::filesystem::path leftover = dir / ("quillarc" + suffix);
    // A regular file at .old is kept, as the end of this test checks, so that suffix starts with
    // the link.
    if (suffix != ".old") {
      test::put_file(leftover, "leftover");
      remove_swap_leftovers(exe);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(leftover)));
    }
    remove_swap_leftovers(exe);  // nothing there: fine
    std::filesystem::create_symlink(dir / "keep" / "target", leftover);
    remove_swap_leftovers(exe);
    // symlink_status looks at the name itself, where exists on the plain path would follow a link.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(leftover)));
    EXPECT_EQ(test::get_file(dir / "keep" / "target"), "the player's file");
    std::filesystem::create_directories(leftover / "inner");
    remove_swap_leftovers(exe);
    EXPECT_TRUE(std::filesystem::is_directory(leftover / "inner"));
    // Frees the name, since .old and .old.json are written as files after the loop.
    std::filesystem::remove_all(leftover);
  }
  test::put_file(dir / "quillarc.old", "someone's file");
  // The loop saw a lone record removed; with a copy beside it the same record stays.
  test::put_file(dir / "quillarc.old.json", "{}");
  remove_swap_leftovers(exe);
  EXPECT_EQ(test::get_file(dir / "quillarc.old"), "someone's file");
  EXPECT_EQ(test::get_file(dir / "quillarc.old.json"), "{}");
  EXPECT_EQ(test::get_file(exe), "running build");
}

TEST(StartupTest, CreatedStampIsWholeSecondsSinceTheEpoch) {
  using namespace std::chrono;
  // The fraction is cut, not rounded: 1700000000.999 s gives 1700000000. A time before the epoch
  // gives an empty text.
  EXPECT_EQ(created_stamp(system_clock::time_point(seconds(1700000000) + milliseconds(999))), "1700000000");
  EXPECT_EQ(created_stamp(system_clock::time_point(seconds(0))), "0");
  EXPECT_EQ(created_stamp(system_clock::time_point(seconds(-1))), "");
}

}  // namespace
}  // namespace qx
