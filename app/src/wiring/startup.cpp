#include "wiring/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/util.hpp"
#include "core/app.hpp"
#include "core/log_file.hpp"
#include "gates/gates.hpp"
#include "jobs/realm_backdrop.hpp"
#include "jobs/heartbeat.hpp"
#include "net/http_client.hpp"
#include "platform/detached_process.hpp"
#include "platform/platform.hpp"
#include "records/registry.hpp"
#include "net/selfupdate.hpp"

namespace qx {

std::optional<std::string> postupdate_old_arg(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "postupdate") return std::nullopt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--old") continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> own_old_exe(const std::filesystem::path& requested,
                                                 const std::filesystem::path& exe) {
  std::filesystem::path own = old_exe_path(exe);
  if (requested.filename() != own.filename()) return std::nullopt;
  std::error_code error;
  auto requested_dir = std::filesystem::canonical(std::filesystem::absolute(requested, error).parent_path(), error);
  if (error) return std::nullopt;
  auto own_dir = std::filesystem::canonical(own.parent_path(), error);
  if (error || requested_dir != own_dir) return std::nullopt;
  return own;
}


namespace {

bool is_postupdate(const std::vector<std::string>& args) { return args.size() >= 2 && args[1] == "postupdate"; }

// The swap files of an update, before anything else: after a self-update
// only a leftover "<exe>.new" goes (the old build stays restorable until
// this build's core has started); at any other start a kept old build known
// whole, whose successor never started its core, is put back and started in
// this process's place, and other leftovers go. What was found is logged.
void settle_swap_files(const std::filesystem::path& exe, bool after_update, const AppPaths& paths) {
  if (after_update) {
    remove_file_quietly(new_exe_path(exe));
    return;
  }
  const KeptBuildOutcome kept = restore_unconfirmed_build(exe);
  if (!kept.note.empty()) LogFile(log_folders(exe, paths)).append_line(kept.note);
  if (kept.restored) {
    // Only returns when the old build cannot be run: this one runs on, and
    // the next start is the old build's.
    (void)exec_again(exe);
  }
  remove_swap_leftovers(exe);
}

}  // namespace

Result<CoreStart> start_core(Platform& platform, const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> exe = platform.executable_path();
  const bool after_update = is_postupdate(args);
  AppPaths paths = app_paths(platform.app_data_dir());
  if (exe) settle_swap_files(*exe, after_update, paths);

  Result<FolderLock> lock =
      FolderLock::take(paths.settings_dir, after_update ? kPostUpdateLockWait : std::chrono::milliseconds(0));
  if (!lock) return fail(lock.error());
  Cfg cfg = load_settings(paths.config);
  Registry registry = load_registry(paths.registry);
  return CoreStart{std::make_shared<AppSt>(std::move(cfg), std::move(registry)), std::move(paths), std::move(*lock)};
}

void confirm_core_started(Platform& platform, const std::vector<std::string>& args) {
  announce_ready(args);
  std::optional<std::filesystem::path> exe = platform.executable_path();
  auto requested = postupdate_old_arg(args);
  if (!exe || !requested) return;
  std::optional<std::filesystem::path> target = own_old_exe(*requested, *exe);
  if (!target) return;
  // The record first: without it no start takes the copy for the build of
  // an update that never started. The copy itself goes at once as a rule,
  // and a refusal is retried.
  remove_rollback_record(*exe);
  if (remove_file(*target)) return;
  try {
    std::thread([path = *target] { (void)remove_old_exe(path); }).detach();
  } catch (const std::system_error&) {
  }
}

void setup_core(App& app) {
  set_client_identity(kAppVersion, update_channel(app.state()));
  seed_registry(app);
  start_realm_backdrop(app);
  start_heartbeat(app);
}

}  // namespace qx
