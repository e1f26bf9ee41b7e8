// The application handle: what every command body, job and background task
// is given. It ties the managed state to the platform, the event sink, the
// verifying keys, the log and the task runtime.
//
// One per process. The platform and the event sink are borrowed and must
// outlive the App; the task runtime is owned and stopped first when the App
// goes away.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/managed_state.hpp"
#include "core/events.hpp"
#include "base/error.hpp"
#include "build_config.hpp"
#include "trust/keys.hpp"
#include "core/log_file.hpp"
#include "platform/folder_lock.hpp"
#include "platform/platform.hpp"
#include "core/settings.hpp"
#include "core/task_runner.hpp"
#include "core/code_host.hpp"
#include "core/quill_commit_cache.hpp"

namespace qx {

// The program's version, the CMake project's VERSION through the generated
// configuration: the answer of app_version and the engine's request header.
inline constexpr std::string_view kAppVersion = build_config::kAppVersion;

// Where the log goes: the executable's folder first, then the settings
// folder's.
std::vector<std::filesystem::path> log_folders(const std::optional<std::filesystem::path>& exe, const AppPaths& paths);

class App {
 public:
  // `code_host`: the build's unless a test tool points it elsewhere.
  App(std::shared_ptr<AppSt> state, Platform& platform, EventSink& events, KeyRing keys, AppPaths paths,
      CodeHost code_host = CodeHost::from_build_config());
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppSt& state() { return *state_; }
  Platform& platform() { return platform_; }
  const KeyRing& keys() const { return keys_; }
  const AppPaths& paths() const { return paths_; }
  // The executable's path as the platform gave it when this App was built,
  // at start-up: it names the build on disk for the life of the process,
  // also after a self-update that was rolled back replaced the file the
  // process runs from.
  const std::optional<std::filesystem::path>& executable_path() const { return executable_path_; }
  LogFile& log() { return log_; }
  TaskRunner& tasks() { return tasks_; }
  const CodeHost& code_host() const { return code_host_; }
  QuillCommitCache& quill_commits() { return quill_commits_; }

  // The settings folder's lock, kept from start-up for the life of the App.
  void hold_settings_lock(FolderLock lock);
  // A self-update lets the lock go for the build that takes over, and takes
  // it back (waiting up to `wait`) when that build did not come up. Taking
  // back fails as FolderLock::take does; without a held lock both do
  // nothing. Any thread.
  void release_settings_lock();
  Status retake_settings_lock(std::chrono::milliseconds wait);

  // Emits an event; a failure to deliver is ignored.
  void emit(std::string_view event, const nlohmann::json& payload) { events_.emit(event, payload); }

 private:
  std::shared_ptr<AppSt> state_;
  Platform& platform_;
  EventSink& events_;
  const KeyRing keys_;
  const AppPaths paths_;
  const std::optional<std::filesystem::path> executable_path_;
  LogFile log_;
  const CodeHost code_host_;
  QuillCommitCache quill_commits_;
  std::mutex settings_lock_mu_;
  std::optional<FolderLock> settings_lock_;
  bool lock_released_ = false;
  TaskRunner tasks_;  // last: its tasks use everything above
};

}  // namespace qx
