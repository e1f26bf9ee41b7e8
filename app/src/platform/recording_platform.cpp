/*
 * Turns desktop and process calls into JSON objects and passes them through record(), which stores
 * each one and shows it to the observer. Settings, queued answers and records share one mutex that
 * is not recursive, so a method must let it go before calling record(). Queries for paths and
 * focus leave no record.
 */
#include "platform/recording_platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "platform/file_uri.hpp"
#include "platform/detached_process.hpp"
#include "platform/linux_platform.hpp"

namespace qx {

// The environment is read once, here: later changes to XDG_CONFIG_HOME or HOME do not show, unlike
// those to the variables behind windows_folder().
RecordingPlatform::RecordingPlatform()
    : app_data_dir_(app_data_dir_from(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))) {}

void RecordingPlatform::set_observer(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void RecordingPlatform::set_app_data_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(mu_);
  app_data_dir_ = std::move(dir);
}

void RecordingPlatform::set_executable_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mu_);
  executable_path_ = std::move(path);
  // A flag of its own, because an empty path is a setting too: it makes executable_path() answer
  // nothing instead of asking the system.
  executable_path_set_ = true;
}

void RecordingPlatform::queue_folder_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mu_);
  folder_answers_.push_back(std::move(answer));
}

void RecordingPlatform::set_focused(bool focused) {
  std::lock_guard lock(mu_);
  focused_ = focused;
}

std::vector<nlohmann::json> RecordingPlatform::calls() const {
  std::lock_guard lock(mu_);
  // A copy made under the lock, so the caller can walk it while other threads go on recording.
  return calls_;
}

std::optional<std::filesystem::path> RecordingPlatform::app_data_dir() {
  std::lock_guard lock(mu_);
  return app_data_dir_;
}

std::optional<std::filesystem::path> RecordingPlatform::executable_path() {
  std::lock_guard lock(mu_);
  // Asked of the system each time, as the program's own platform does.
  if (!executable_path_set_) return proc_self_exe();
  return executable_path_;
}

void RecordingPlatform::record(nlohmann::json call) {
  // The observer runs under the lock so that observers see calls in the
  // order they were recorded.
  std::lock_guard lock(mu_);
  calls_.push_back(call);
  if (observer_) observer_(call);
}

void RecordingPlatform::notify(std::string_view title, std::string_view body) {
  record({{"platform", "notification"}, {"title", title}, {"body", body}});
}

void RecordingPlatform::set_taskbar_progress(TaskbarState state, std::uint64_t percent) {
  // The percentage is recorded as given: 250 stays 250 here, where the D-Bus backend would send
  // 1.0.
  record({{"platform", "taskbar"}, {"state", taskbar_state_name(state)}, {"percent", percent}});
}

Status RecordingPlatform::open_folder(const std::filesystem::path& folder) {
  // "uri" starts as null so that the key is present even when the folder has no address.
  nlohmann::json call = {{"platform", "open_folder"}, {"path", folder.string()}, {"uri", nullptr}};
  if (auto uri = folder_file_uri(folder)) call["uri"] = *uri;
  record(std::move(call));
  // Succeeds even with a null "uri", where LinuxPlatform would return an Io error.
  return {};
}

Status RecordingPlatform::open_url(std::string_view url) {
  record({{"platform", "open_url"}, {"url", url}});
  return {};
}

std::optional<std::filesystem::path> RecordingPlatform::pick_folder(std::string_view title) {
  std::optional<std::filesystem::path> answer;
  {
    // The inner block ends this lock before record() takes the same mutex; holding it across that
    // call would deadlock.
    std::lock_guard lock(mu_);
    // Answers leave in the order they were queued. An empty queue leaves `answer` at nothing, so
    // it is recorded as null just like a queued cancel.
    if (!folder_answers_.empty()) {
      answer = std::move(folder_answers_.front());
      folder_answers_.pop_front();
    }
  }
  nlohmann::json call = {{"platform", "folder_dialog"}, {"title", title}, {"answer", nullptr}};
  if (answer) call["answer"] = answer->string();
  record(std::move(call));
  return answer;
}

std::filesystem::path RecordingPlatform::windows_folder() {
  return windows_folder_from(std::getenv("WINDIR"), std::getenv("WINEPREFIX"), std::getenv("HOME"));
}

bool RecordingPlatform::window_focused(std::string_view label) {
  std::lock_guard lock(mu_);
  return label == "main" && focused_;
}

Status RecordingPlatform::spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Recorded before the start, so the call is on record even when the start fails.
  record({{"platform", "spawn_detached"}, {"program", program.string()}, {"args", args}});
  return start_and_await_ready(program, args);
}

void RecordingPlatform::exit_process(int status) {
  record({{"platform", "exit"}, {"status", status}});
  // std::_Exit runs no destructors, so std::cout, which an observer may have written to, is
  // emptied by hand. It goes before stdout because its output may pass through that stream's
  // buffer.
  std::cout.flush();
  // Only the output streams: flushing every stream would wait for the lock
  // of standard input, which a reader may hold while it blocks.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace qx
