// The Linux platform of the desktop program: the Linux backend for folders,
// notifications and taskbar progress, plus what needs the window: the native
// folder dialog and the focus of window "main".
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux_platform.hpp"
#include "platform/platform.hpp"

typedef struct _GtkWidget GtkWidget;

namespace qx::desktop {

// Safe from any thread. The window is attached once, on the main thread,
// before the first command runs, and must outlive every call.
class GtkPlatform final : public Platform {
 public:
  GtkPlatform() = default;
  GtkPlatform(const GtkPlatform&) = delete;
  GtkPlatform& operator=(const GtkPlatform&) = delete;

  // The window labelled "main"; its focus changes are tracked from here on.
  // Main thread only.
  void attach_main_window(GtkWidget* window);

  std::optional<std::filesystem::path> app_data_dir() override;
  std::optional<std::filesystem::path> executable_path() override;
  void notify(std::string_view title, std::string_view body) override;
  void set_taskbar_progress(TaskbarState state, std::uint64_t percent) override;
  Status open_folder(const std::filesystem::path& folder) override;
  Status open_url(std::string_view url) override;
  // A GTK folder chooser with `title`, modal on window "main", run on the
  // main thread while the calling thread waits. Nothing when cancelled or
  // when called on the main thread (which would deadlock the loop). Test
  // builds answer with $QX_TEST_FOLDER_ANSWER instead when it is set.
  std::optional<std::filesystem::path> pick_folder(std::string_view title) override;
  bool window_focused(std::string_view label) override;
  std::filesystem::path windows_folder() override;
  Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override;
  [[noreturn]] void exit_process(int status) override;

 private:
  LinuxPlatform linux_;
  GtkWidget* window_ = nullptr;  // main thread only
  std::atomic<bool> focused_{false};
};

}  // namespace qx::desktop
