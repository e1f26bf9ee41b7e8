// The Linux backend of the platform layer.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/platform.hpp"

namespace qx {

// The roaming application-data folder from the environment's values
// (nullptr = unset): $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config when HOME is set and not empty, else nothing.
std::optional<std::filesystem::path> app_data_dir_from(const char* xdg_config_home, const char* home);

// The executable's path from /proc/self/exe, or nothing.
std::optional<std::filesystem::path> proc_self_exe();

// The Windows folder from the environment's values (nullptr = unset): $WINDIR
// when it is set, not empty and valid UTF-8; else the Wine prefix's
// "drive_c/windows", the prefix being $WINEPREFIX when not empty, else
// $HOME/.wine when HOME is not empty; else "C:\Windows", which names nothing
// here.
std::filesystem::path windows_folder_from(const char* windir, const char* wineprefix, const char* home);

// Folder and executable as above. Notifications and taskbar progress go over
// the D-Bus session bus (linux_notify.hpp) and are silent without one.
// Folders and addresses are handed to `xdg-open`, started detached with an
// argument vector (never through a shell): a folder as its file:// address,
// and only when it is an existing directory (else Io "{folder}: not a
// folder"); a failed start gives start_detached's error. The folder dialog
// and window focus arrive with the window shell; until then they answer
// "cancelled" and "not focused".
class LinuxPlatform final : public Platform {
 public:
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
};

}  // namespace qx
