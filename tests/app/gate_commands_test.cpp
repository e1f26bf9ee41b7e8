// Gate names from picked folders and the job guard of a gate whose files are
// being deleted.
#include "gates/gate_commands.hpp"

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "core/app_state.hpp"

namespace qx {
namespace {

TEST(GateCommandsTest, GateNameIsTheFoldersLastComponent) {
  struct Case {
    const char* folder;
    const char* expected;
  };
  const Case cases[] = {
      {"/games/Main", "Main"}, {"/games/Main/", "Main"}, {"/games/My Gate//", "My Gate"}, {"/", "New gate"},
      {"//", "New gate"},      {"relative", "relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_gate_name(c.folder, "New gate"), c.expected) << c.folder;
}

TEST(GateCommandsTest, JobsWaitForTheDeletionOfTheirGate) {
  test::AppFixture f;
  AppSt& state = f.app->state();
  state.jobs.lock()->deleting.insert("/games/a");
  auto refused = begin_job_in(state, "client", "/games/a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "this gate's files are being deleted");
  EXPECT_TRUE(state.jobs.lock()->running.empty());

  ASSERT_TRUE(begin_job_in(state, "client", "/games/b"));
  auto busy = begin_job_in(state, "client", "/games/b");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "a client download is already running");
}

}  // namespace
}  // namespace qx
