// Gate names from picked folders, and the mark of a gate whose files are
// being deleted: jobs wait for it, and it goes however the deletion ends.
#include "gates/gate_commands.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/app_fixture.hpp"
#include "core/managed_state.hpp"
#include "jobs/job_frame.hpp"

namespace qx {
namespace {

// Slashes at the end are ignored, however many there are. A path made of slashes alone has no
// component to offer, so the caller's second argument is the name.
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

TEST(GateCommandsTest, FolderNamedWithBytesThatAreNotUtf8IsRefusedBeforeAnythingIsWritten) {
  test::AppFixture f;
  // The byte 0xFF occurs nowhere in valid UTF-8, and the folder is really created, so the name is
  // the one thing wrong with it.
  const std::filesystem::path odd = f.dir.path() / "gate\xFF";
  std::filesystem::create_directories(odd);
  // The folder choice is queued before the command runs, since the command's arguments carry no
  // folder.
  f.platform.queue_folder_answer(odd);
  Answer answer = create_instance_command(*f.app, CreateInstanceArgs{});
  ASSERT_TRUE(std::holds_alternative<Refusal>(answer));
  EXPECT_EQ(std::get<Refusal>(answer).text, "gate folder name is not valid UTF-8: " + odd.string());
  EXPECT_TRUE(f.app->state().registry.lock()->instances.empty());
  EXPECT_FALSE(std::filesystem::exists(f.app->paths().registry));
  EXPECT_TRUE(std::filesystem::is_empty(odd));  // no record made in the folder
}

// The gate exists in the registry only; no folder is made. The id is the one the tests pass in
// GateIdArgs.
Registry one_gate(const std::filesystem::path& folder) {
  Registry registry;
  registry.instances.push_back({"0000000a", "A", folder.string()});
  registry.active = "0000000a";
  return registry;
}

// The function that deletes is passed in, which lets the test look at the state from the middle of
// a deletion and then make it fail. The thrown int does not derive from std::exception, so it has
// no text to report and yields the general one, but it must lift the mark just the same.
TEST(GateCommandsTest, ADeletionThatThrowsAnythingLiftsItsMarkAndKeepsTheGate) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* refusal;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("disk on fire"); }, "internal error: disk on fire"},
      {"int", [] { throw 42; }, "internal error: unknown exception"},
  };
  for (const auto& c : cases) {
    test::GateDir root;
    std::filesystem::path gate = root / "gate";
    test::AppFixture f(Cfg{}, one_gate(gate));
    AppSt& state = f.app->state();
    Answer answer = delete_instance_files(*f.app, GateIdArgs{"0000000a"}, [&](const std::filesystem::path& folder) {
      EXPECT_EQ(folder, gate) << c.name;
      // The result reads as true when the job is admitted, so in spite of the variable's name a
      // false value is the refusal.
      auto refused = admit_job(*f.app, "client", folder);
      EXPECT_FALSE(refused) << c.name << ": the mark holds during the deletion";
      c.raise();
      // Never reached, as both cases throw, but it gives the lambda the return type the deletion
      // function needs.
      return DeleteCounts{};
    });
    ASSERT_TRUE(std::holds_alternative<Refusal>(answer)) << c.name;
    EXPECT_EQ(std::get<Refusal>(answer).text, c.refusal) << c.name;
    EXPECT_TRUE(state.jobs.lock()->deleting.empty()) << c.name;
    // Asking for the same job on the same gate again shows that the mark, and nothing else, was in
    // its way.
    EXPECT_TRUE(admit_job(*f.app, "client", gate)) << c.name << ": a job is admitted again";
    EXPECT_EQ(state.registry.lock()->instances.size(), 1u) << c.name << ": the gate stays registered";
  }
}

TEST(GateCommandsTest, TheEndOfOneDeletionLeavesAnotherOfTheSameGateMarked) {
  test::GateDir root;
  std::filesystem::path gate = root / "gate";
  test::AppFixture f(Cfg{}, one_gate(gate));
  // The second deletion starts and ends inside the first, so two marks stand on one gate. When the
  // inner one ends, its own mark goes and one remains, so the job is still refused; when the outer
  // one ends none is left and the job is admitted. A mark kept just once for each folder would be
  // lost at the first end.
  Answer outer = delete_instance_files(*f.app, GateIdArgs{"0000000a"}, [&](const std::filesystem::path& folder) {
    Answer inner = delete_instance_files(*f.app, GateIdArgs{"0000000a"},
                                         [](const std::filesystem::path&) { return DeleteCounts{}; });
    EXPECT_TRUE(std::holds_alternative<nlohmann::json>(inner));
    auto refused = admit_job(*f.app, "client", folder);
    EXPECT_FALSE(refused) << "the outer deletion still runs";
    return DeleteCounts{};
  });
  EXPECT_TRUE(std::holds_alternative<nlohmann::json>(outer));
  EXPECT_TRUE(admit_job(*f.app, "client", gate));
}

}  // namespace
}  // namespace qx
