// Start-up without the window: what `main` does before the shell runs, and
// the setup hook's work that needs no window. Shared by the program and the
// headless driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/managed_state.hpp"
#include "base/error.hpp"
#include "core/settings.hpp"
#include "platform/folder_lock.hpp"

namespace qx {

class App;
class Platform;

// The path after the first "--old" when element 1 is exactly "postupdate"
// and something follows that "--old"; otherwise nothing. Element 0 is the
// program's path.
std::optional<std::string> postupdate_old_arg(const std::vector<std::string>& args);

// The leftover copy a self-update leaves beside `exe` ("<exe>.old") when
// `requested` names exactly that file: its folder resolved to the same
// folder as the executable's and its name the executable's name with ".old".
// Any other path gives nothing, so the cleanup never deletes a file it did
// not leave itself.
std::optional<std::filesystem::path> own_old_exe(const std::filesystem::path& requested,
                                                 const std::filesystem::path& exe);

// The managed state as start-up builds it, with the settings folder's paths
// and the lock that keeps a second program off that folder (held while this
// lives).
struct CoreStart {
  std::shared_ptr<AppSt> state;
  AppPaths paths;
  FolderLock lock;
};

// How long a new build started by a self-update ("postupdate") waits for the
// build it replaces to let go of the settings folder.
inline constexpr std::chrono::milliseconds kPostUpdateLockWait{10'000};

// `main`'s steps before the shell: the swap files of a self-update (at a
// "postupdate" start only a leftover "<exe>.new" goes, and the old build
// stays restorable; at any other start an old build kept whole at
// "<exe>.old" because its successor never started its core is put back and
// started in this process's place (restore_unconfirmed_build, exec_again),
// anything else there is left alone, what was found is logged, and other
// leftovers go with remove_swap_leftovers), the lock of the settings folder,
// the settings and the registry (defaults on any failure), and the managed
// state. Fails when another program holds the settings folder (the lock's
// refusal; a "postupdate" start first waits kPostUpdateLockWait for the build
// it replaces to let go), which `main` treats as fatal.
Result<CoreStart> start_core(Platform& platform, const std::vector<std::string>& args);

// Once the core (settings, window) has started: a build started by a
// self-update says so to the build it replaces (announce_ready) and only
// then removes that build's "<exe>.old" (only this executable's own, the
// path after "--old") and its record, at once or, when that is refused, on a detached
// thread that retries. Anything else does nothing.
void confirm_core_started(Platform& platform, const std::vector<std::string>& args);

// The setup hook's steps that need no window: the engine's client identity
// (kAppVersion and the stored channel), the registry seeding and the start
// of the realm backdrop task (not awaited) and of the heartbeat. Never fails.
void setup_core(App& app);

}  // namespace qx
