#include "wiring/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/app.hpp"
#include "gates/gates.hpp"
#include "jobs/realm_backdrop.hpp"
#include "jobs/heartbeat.hpp"
#include "net/http_client.hpp"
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


Result<CoreStart> start_core(Platform& platform, const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> exe = platform.executable_path();
  if (auto requested = postupdate_old_arg(args)) {
    std::optional<std::filesystem::path> target;
    if (exe) target = own_old_exe(*requested, *exe);
    if (target) {
      try {
        std::thread([path = *target] { (void)remove_old_exe(path); }).detach();
      } catch (const std::system_error& error) {
        return fail(EngineError::other(fmt::format("cannot start the post-update cleanup: {}", error.what())));
      }
    }
  }
  if (exe) remove_swap_leftovers(*exe);

  AppPaths paths = app_paths(platform.app_data_dir());
  const bool after_update = args.size() >= 2 && args[1] == "postupdate";
  Result<FolderLock> lock =
      FolderLock::take(paths.settings_dir, after_update ? kPostUpdateLockWait : std::chrono::milliseconds(0));
  if (!lock) return fail(lock.error());
  Cfg cfg = load_settings(paths.config);
  Registry registry = load_registry(paths.registry);
  return CoreStart{std::make_shared<AppSt>(std::move(cfg), std::move(registry)), std::move(paths), std::move(*lock)};
}

void setup_core(App& app) {
  set_client_identity(kAppVersion, update_channel(app.state()));
  seed_registry(app);
  start_realm_backdrop(app);
  start_heartbeat(app);
}

}  // namespace qx
