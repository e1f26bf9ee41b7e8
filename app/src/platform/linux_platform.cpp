#include "platform/linux_platform.hpp"

#include "platform/detached_process.hpp"
#include "platform/linux_notify.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace qx {

std::optional<std::filesystem::path> app_data_dir_from(const char* xdg_config_home, const char* home) {
  // Relative values of XDG_CONFIG_HOME are invalid and must be ignored.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return std::filesystem::path(xdg_config_home);
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> proc_self_exe() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> LinuxPlatform::app_data_dir() {
  return app_data_dir_from(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::optional<std::filesystem::path> LinuxPlatform::executable_path() { return proc_self_exe(); }

void LinuxPlatform::notify(std::string_view title, std::string_view body) { dbus_notify(title, body); }

void LinuxPlatform::set_taskbar_progress(TaskbarState state, std::uint64_t percent) {
  dbus_launcher_progress(state, percent);
}

Status LinuxPlatform::open_folder(const std::filesystem::path&) {
  return fail(EngineError::other("opening folders is not available yet"));
}

Status LinuxPlatform::open_url(std::string_view) {
  return fail(EngineError::other("opening addresses is not available yet"));
}

std::optional<std::filesystem::path> LinuxPlatform::pick_folder(std::string_view) { return std::nullopt; }

bool LinuxPlatform::window_focused(std::string_view) { return false; }

Status LinuxPlatform::spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return start_detached(program, args);
}

void LinuxPlatform::exit_process(int status) {
  // Only the output streams: flushing every stream would wait for the lock
  // of standard input, which a reader may hold while it blocks.
  std::fflush(stdout);
  std::fflush(stderr);
  // No exit handlers: other threads may still be using what they would tear
  // down.
  std::_Exit(status);
}

}  // namespace qx
