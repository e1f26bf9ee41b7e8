// The gate listing: one answer with every registered gate, whether it is the
// active one, and what it needs, judged against one manifest of "client"
// fetched for all gates together.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/command_args.hpp"
#include "core/answer.hpp"

namespace qx {

class App;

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
// gates; with no mirror up, a failed fetch or a schema 1 manifest every state
// is "unknown", else "install", "update" or "uptodate" from the gate's plan
// ("unknown" when planning fails). Never refuses. The registry lock is held
// only to copy the entries.
Answer list_instances_command(App& app, const NoArgs& args, std::stop_token stop = {});

}  // namespace qx
