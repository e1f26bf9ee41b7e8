// The sync job: brings one product's folder to the release the mirrors
// offer, and the command start_sync that starts it.
//
// The job reports only through events: the phase events, the progress
// ticker while data moves, one desktop notification on completion, and the
// gate's "state.json" (the last release seen of the product).
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "commands/command_args.hpp"
#include "commands/dispatcher.hpp"
#include "base/lib.hpp"

namespace qx {

struct StartSyncArgs {
  std::string product;
  std::optional<bool> take_updates;
  static constexpr auto arg_fields() {
    return std::make_tuple(arg("product", &StartSyncArgs::product), arg("takeUpdates", &StartSyncArgs::take_updates));
  }
};

// start_sync (async): resolves the product's folder, marks the product busy
// and starts the job; answers null. Refuses with "invalid product key: {}",
// the folder refusal of require_folder_error, or the busy text.
Answer start_sync_command(App& app, const StartSyncArgs& args);

// The job: run_sync, then release the product, then on failure the "error"
// phase with the failure text. A stop request (shut-down) cancels the
// transfer in hand. Blocks its thread until done.
void sync_job(App& app, const std::string& product, const std::filesystem::path& folder, bool take_updates,
              std::stop_token stop);

// The body: the engine's sync flow (run_sync_flow) over the player's mirror
// set, with the job's phase events, registration, ticker and shut-down cancel
// around its steps, then the last phase and the notification of its ending.
// Emits every phase but "error"; gives the failure.
Status run_sync(App& app, const std::string& product, const std::filesystem::path& folder, bool take_updates,
                std::stop_token stop);

}  // namespace qx
