// The gate listing: one answer with every registered gate, whether it is the
// active one, and what it needs, judged against one manifest of "client"
// fetched for all gates together.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/command_args.hpp"
#include "core/answer.hpp"
#include "records/gate_state.hpp"
#include "records/manifest_records.hpp"
#include "sync/plan.hpp"

namespace qx {

class App;
struct AppSt;

// What a folder holds of one product: the release its last finished sync
// recorded (state.json), and whether any artifact is fully in place.
struct HeldRelease {
  std::optional<std::string> version;
  bool applied_artifact = false;

  // A release was installed here once: an interrupted first install is not.
  bool installed() const { return version.has_value() || applied_artifact; }
};
HeldRelease held_release(const std::filesystem::path& folder, std::string_view product, const Installed& installed);

// The state of a folder whose plan has work: "update" when it holds a release,
// else "install".
std::string_view state_with_work(const HeldRelease& held);

// The schema 1 plan of a folder against its hash cache: load_cache,
// scan_files (which hashes only files whose size or time changed), the cache
// saved back unless the folder's files are being deleted (a failed save is
// ignored), plan_v1. No network. Errors: those of the scan and the plan.
Result<SyncPlan> schema1_folder_plan(AppSt& state, const std::filesystem::path& folder, const Manifest& manifest);

// The client build date of a gate: the rightmost "DDDD-DD-DD" (ASCII digits,
// any values) in the "title" of the gate's local manifest copy
// (".quillarc/manifest.json", read without a signature check). Nothing when
// the copy is missing, unreadable or not JSON, when the title is absent, not
// a string or shorter than 10 bytes, or holds no such date. Any thread.
std::optional<std::string> client_build_of(const std::filesystem::path& gate);

// The gate's translation era: "Pre-Renewal" when the installed record of the
// state subfolder "translation-prere" lists any artifact (whatever its
// applied flag), else "Renewal" when the one of "translation" does, else
// nothing. Any thread.
std::optional<std::string> installed_era(const std::filesystem::path& gate);

// list_instances (async): {"active": the registry's active id or null,
// "instances": one row per registry entry in registry order}, each row
// {active, client_build, era, id, installed, name, server, state}. One probe
// of every mirror and at most one fetch of the "client" manifest serve all
// gates; with no mirror up or a failed fetch every state is "unknown", else
// "install", "update" or "uptodate" from the gate's plan (schema 1: against
// its hash cache; "unknown" when planning fails). "installed" is true when
// the gate holds a release (HeldRelease). Never refuses. The registry lock is
// held only to copy the entries.
Answer list_instances_command(App& app, const NoArgs& args, std::stop_token stop = {});

}  // namespace qx
