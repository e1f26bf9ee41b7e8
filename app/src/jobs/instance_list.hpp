// The gate listing: one answer with every registered gate, whether it is the
// active one, and what it needs, each gate judged as its status judges it.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/command_args.hpp"
#include "core/answer.hpp"
#include "flow/check_flow.hpp"
#include "flow/flow_observer.hpp"
#include "jobs/check_report.hpp"
#include "records/gate_state.hpp"

namespace qx {

class App;
struct AppSt;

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
// {active, client_build, era, failure, held, id, installed, name, offered,
// repair, server, state, verdict} (the last four as the status's report:
// check_report.hpp; verdict null where the check failed otherwise).
// One probe of every mirror and one fetch of the "client" manifest serve all
// gates (at the highest floor, last_seen_release, among them: the floor only
// bounds how long a fetch waits, fetch_manifest): each gate is judged with
// its own floor by the check flow (check_folder: schema 1 against
// its hash cache), as its status and its sync judge it: "install", "update"
// or "uptodate"; "unknown" with no mirror up, a failed fetch or check (also
// for a release below the gate's floor), and after a stop. "repair" is true
// when the gate holds this very release and has work, as the status's mark.
// "installed" is true when the gate holds a release (HeldRelease). Never
// refuses. The registry lock is held only to copy the entries.
Answer list_instances_command(App& app, const NoArgs& args, std::stop_token stop = {});

}  // namespace qx
