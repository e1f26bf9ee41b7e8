// A platform double that records every desktop call instead of making it,
// answers folder dialogs from a queue that the test fills, and reports the
// window "main" as focused only when told. Folder and executable come from
// the real system (the Linux rules) unless a test sets them; so does the
// Windows folder, read from the environment at each call.
//
// The process calls are recorded and then made for real: a detached start
// starts the program, and exit_process ends the process once the observer
// has seen the call, so a test sees both the record and the effect.
//
// Safe from any thread. An observer, when set, sees each call as it is
// recorded (the headless driver prints them); it runs on the caller's thread
// and must not call back into the platform.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace qx {

class RecordingPlatform final : public Platform {
 public:
  // One recorded call: {"platform": "<what>", ...details}. An open_folder call
  // carries the folder ("path") and the address the Linux backend would hand
  // on ("uri": folder_file_uri, null when it names no existing folder).
  using Observer = std::function<void(const nlohmann::json& call)>;

  RecordingPlatform();

  void set_observer(Observer observer);
  void set_app_data_dir(std::optional<std::filesystem::path> dir);
  // Until a test names one, the executable's path is asked of the system at
  // every call, as the program's own platform does.
  void set_executable_path(std::optional<std::filesystem::path> path);
  // Queues the answer of the next folder dialog (nothing = cancelled). With
  // the queue empty a dialog answers "cancelled".
  void queue_folder_answer(std::optional<std::filesystem::path> answer);
  // Focus of the window "main"; other labels are never focused.
  void set_focused(bool focused);
  // Every call recorded so far, oldest first.
  std::vector<nlohmann::json> calls() const;

  std::optional<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> executable_path() override;
  void notify(std::string_view title, std::string_view body) override;
  void set_taskbar_progress(TaskbarState state, std::uint64_t percent) override;
  Status open_folder(const std::filesystem::path& folder) override;
  Status open_url(std::string_view url) override;
  std::optional<std::filesystem::path> pick_folder(std::string_view title) override;
  bool window_focused(std::string_view label) override;
  std::filesystem::path windows_folder() override;
  Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override;
  [[noreturn]] void exit_process(int status) override;

 private:
  void record(nlohmann::json call);

  mutable std::mutex mu_;
  std::optional<std::filesystem::path> app_data_dir_;
  std::optional<std::filesystem::path> executable_path_;
  bool executable_path_set_ = false;  // a test named the path
  std::deque<std::optional<std::filesystem::path>> folder_answers_;
  bool focused_ = false;
  std::vector<nlohmann::json> calls_;
  Observer observer_;
};

}  // namespace qx
