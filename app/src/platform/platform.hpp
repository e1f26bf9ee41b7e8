// Everything the application core asks of the operating system and the
// desktop, behind one interface, so that callers never see an OS call and a
// Windows backend can stand beside the Linux one. A recording double
// (recording_platform.hpp) implements it for tests and the headless driver.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qx {

enum class TaskbarState : std::uint8_t { None, Normal, Paused };

std::string_view taskbar_state_name(TaskbarState state);

// Implementations are safe from any thread unless a method says otherwise.
class Platform {
 public:
  virtual ~Platform() = default;

  // The user's roaming application-data folder, or nothing when it cannot be
  // determined (callers then use the working folder).
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
  // The running executable's own path as the system gives it now, or nothing
  // when it cannot be obtained. Once the file the process runs from has been
  // replaced this is no longer the build on disk (on Linux it then ends in
  // " (deleted)"): App::executable_path keeps the one taken at start-up.
  virtual std::optional<std::filesystem::path> executable_path() = 0;

  // A desktop notification; failures are ignored.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // The taskbar progress of the window "main"; `percent` is 0 to 100 and
  // ignored for TaskbarState::None. Failures are ignored.
  virtual void set_taskbar_progress(TaskbarState state, std::uint64_t percent) = 0;
  // Shows a folder in the desktop's file manager.
  virtual Status open_folder(const std::filesystem::path& folder) = 0;
  // Opens an address in the user's browser.
  virtual Status open_url(std::string_view url) = 0;
  // Shows the native folder dialog with a title only and blocks until the
  // user answers: the chosen folder, or nothing when cancelled. Call it from
  // a thread of its own, never the one that dispatches commands.
  virtual std::optional<std::filesystem::path> pick_folder(std::string_view title) = 0;
  // True when the window with this label has the input focus.
  virtual bool window_focused(std::string_view label) = 0;
  // The Windows folder whose system folder the runtime check searches
  // (%WINDIR% on Windows); never fails, the folder need not exist.
  virtual std::filesystem::path windows_folder() = 0;
  // Starts a new build of this program at `program` with `args` detached (no
  // shell, a session of its own), keeping this process's standard streams,
  // which it takes over, and returns once it has said that it has started; a
  // build that ends first or stays silent is ended and the call fails. See
  // start_and_await_ready in detached_process.hpp.
  virtual Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;
  // Ends the process at once with `status`, without closing the window or
  // waiting for any task; standard output is flushed first.
  [[noreturn]] virtual void exit_process(int status) = 0;
};

}  // namespace qx
