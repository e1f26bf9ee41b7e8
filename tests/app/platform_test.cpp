/*
 * Checks how the settings folder is chosen from two environment values, and that the recording
 * platform keeps a faithful log. That platform answers folder dialogs from a queue filled
 * beforehand and passes each recorded call to an observer as well. The log and the observer's list
 * are compared with one expected list, so content and order both count.
 */
#include "platform/linux_platform.hpp"
#include "platform/recording_platform.hpp"

#include <gtest/gtest.h>

namespace qx {
namespace {

using nlohmann::json;

TEST(PlatformTest, AppDataFolderFollowsXdgRules) {
  // An absolute first path is taken as it is; a relative or null one gives way to .config under
  // the home folder. With neither usable there is no folder at all.
  EXPECT_EQ(app_data_dir_from("/x/cfg", "/home/u"), std::filesystem::path("/x/cfg"));
  EXPECT_EQ(app_data_dir_from("relative", "/home/u"), std::filesystem::path("/home/u/.config"));
  EXPECT_EQ(app_data_dir_from("", "/home/u"), std::filesystem::path("/home/u/.config"));
  EXPECT_EQ(app_data_dir_from(nullptr, "/home/u"), std::filesystem::path("/home/u/.config"));
  EXPECT_EQ(app_data_dir_from(nullptr, ""), std::nullopt);
  EXPECT_EQ(app_data_dir_from(nullptr, nullptr), std::nullopt);
  auto exe = proc_self_exe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "app_tests");
}

TEST(PlatformTest, RecordingPlatformRecordsAndAnswersFromItsQueue) {
  RecordingPlatform platform;
  std::vector<json> seen;
  // The observer is set before the first recorded call, otherwise `seen` would lack entries that
  // calls() holds.
  platform.set_observer([&](const json& call) { seen.push_back(call); });
  EXPECT_FALSE(platform.window_focused("main"));
  platform.set_focused(true);
  EXPECT_TRUE(platform.window_focused("main"));
  EXPECT_FALSE(platform.window_focused("other"));

  platform.queue_folder_answer(std::filesystem::path("/g/one"));
  // A queued nullopt stands for a dialog the user cancels. It leaves the same record as a dialog
  // opened on an empty queue.
  platform.queue_folder_answer(std::nullopt);
  EXPECT_EQ(platform.pick_folder("Pick"), std::filesystem::path("/g/one"));
  EXPECT_EQ(platform.pick_folder("Pick"), std::nullopt);
  EXPECT_EQ(platform.pick_folder("Pick"), std::nullopt) << "an empty queue cancels";
  platform.notify("QUILLARC", "done");
  platform.set_taskbar_progress(TaskbarState::Paused, 40);
  EXPECT_TRUE(platform.open_folder("/g/one"));
  EXPECT_TRUE(platform.open_url("https://example.org/"));

  // The three window_focused questions above have no entry here: asking for the focus is not
  // recorded.
  const std::vector<json> expected = {
      {{"platform", "folder_dialog"}, {"title", "Pick"}, {"answer", "/g/one"}},
      {{"platform", "folder_dialog"}, {"title", "Pick"}, {"answer", nullptr}},
      {{"platform", "folder_dialog"}, {"title", "Pick"}, {"answer", nullptr}},
      {{"platform", "notification"}, {"title", "QUILLARC"}, {"body", "done"}},
      {{"platform", "taskbar"}, {"state", "paused"}, {"percent", 40}},
      {{"platform", "open_folder"}, {"path", "/g/one"}, {"uri", nullptr}},
      {{"platform", "open_url"}, {"url", "https://example.org/"}},
  };
  EXPECT_EQ(platform.calls(), expected);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace qx
