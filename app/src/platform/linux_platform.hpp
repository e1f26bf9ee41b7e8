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

// Folder and executable as above. Notifications and taskbar progress go over
// the D-Bus session bus (linux_notify.hpp) and are silent without one. The
// other desktop facilities (opening folders and addresses, the folder dialog,
// window focus) arrive with the window shell; until then they report failure
// or answer "cancelled" and "not focused".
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
  Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override;
  [[noreturn]] void exit_process(int status) override;
};

}  // namespace qx
