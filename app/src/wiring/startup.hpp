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

// `main`'s steps before the shell: the post-update cleanup thread (detached;
// only for this executable's own "<exe>.old"), the leftover "<exe>.new" and
// "<exe>.old" of an update cut off (remove_swap_leftovers),
// the lock of the settings folder, the settings and the registry (defaults
// on any failure), and the managed state. Fails when the cleanup thread
// cannot be started or when another program holds the settings folder (the
// lock's refusal; a "postupdate" start first waits kPostUpdateLockWait for
// the build it replaces to end), which `main` treats as fatal.
Result<CoreStart> start_core(Platform& platform, const std::vector<std::string>& args);

// The setup hook's steps that need no window: the engine's client identity
// (kAppVersion and the stored channel), the registry seeding and the start
// of the realm backdrop task (not awaited) and of the heartbeat. Never fails.
void setup_core(App& app);

}  // namespace qx
