/*
 * Answers the platform interface on Linux. The folder rules are free functions that take the
 * environment's values as arguments, so the recording platform applies the same rules. The methods
 * read the environment at the moment of the call and pass desktop work on to D-Bus or xdg-open;
 * the class keeps no state between calls.
 */
#include "platform/linux_platform.hpp"

#include "platform/linux_notify.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/detached_process.hpp"
#include "platform/file_uri.hpp"

namespace qx {

std::optional<std::filesystem::path> app_data_dir_from(const char* xdg_config_home, const char* home) {
  // Relative values of XDG_CONFIG_HOME are invalid and must be ignored.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return std::filesystem::path(xdg_config_home);
  // An empty HOME would give the relative path ".config", which depends on the working folder, so
  // it counts as unset.
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> proc_self_exe() {
  // With an error code a failed read, such as /proc not being mounted, ends in nothing instead of
  // an exception.
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::filesystem::path windows_folder_from(const char* windir, const char* wineprefix, const char* home) {
  // The first usable value wins: with WINDIR unset and WINEPREFIX "/w" the result is
  // "/w/drive_c/windows", even when HOME is set.
  if (windir != nullptr && windir[0] != '\0' && is_valid_utf8(windir)) return std::filesystem::path(windir);
  if (wineprefix != nullptr && wineprefix[0] != '\0') {
    return std::filesystem::path(wineprefix) / "drive_c" / "windows";
  }
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".wine" / "drive_c" / "windows";
  // A backslash is an ordinary character in a Linux path, so this is a relative path of a single
  // component.
  return std::filesystem::path("C:\\Windows");
}

std::optional<std::filesystem::path> LinuxPlatform::app_data_dir() {
  return app_data_dir_from(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::optional<std::filesystem::path> LinuxPlatform::executable_path() { return proc_self_exe(); }

void LinuxPlatform::notify(std::string_view title, std::string_view body) { dbus_notify(title, body); }

void LinuxPlatform::set_taskbar_progress(TaskbarState state, std::uint64_t percent) {
  dbus_launcher_progress(state, percent);
}

Status LinuxPlatform::open_folder(const std::filesystem::path& folder) {
  auto uri = folder_file_uri(folder);
  if (!uri) return fail(EngineError::io(fmt::format("{}: not a folder", folder.string())));
  return start_detached("xdg-open", {*uri});
}

Status LinuxPlatform::open_url(std::string_view url) { return start_detached("xdg-open", {std::string(url)}); }

std::optional<std::filesystem::path> LinuxPlatform::pick_folder(std::string_view) { return std::nullopt; }

bool LinuxPlatform::window_focused(std::string_view) { return false; }

std::filesystem::path LinuxPlatform::windows_folder() {
  return windows_folder_from(std::getenv("WINDIR"), std::getenv("WINEPREFIX"), std::getenv("HOME"));
}

Status LinuxPlatform::spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  return start_and_await_ready(program, args);
}

void LinuxPlatform::exit_process(int status) {
  // Only the output streams: flushing every stream would wait for the lock
  // of standard input, which a reader may hold while it blocks.
  std::fflush(stdout);
  // std::_Exit need not flush stdio buffers, so output still held there could be lost without
  // these two calls.
  std::fflush(stderr);
  // No exit handlers: other threads may still be using what they would tear
  // down.
  std::_Exit(status);
}

}  // namespace qx
