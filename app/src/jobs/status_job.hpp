// The status command: what a product's folder needs (nothing, a first
// install, an update), or why nothing can be said (a job is running, no
// mirror answers). Downloads no payload and changes no file but the hash
// cache of a schema 1 folder, and that one not while the folder's gate files
// are being deleted (the answer is then made as after a failed write).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "core/answer.hpp"
#include "net/mirrors.hpp"

namespace qx {

class App;

struct StatusArgs {
  std::string product;
  static constexpr auto arg_fields() { return std::make_tuple(arg("product", &StatusArgs::product)); }
};

// {bytes, dir, files, mirrors, title, version}: the release's fields with
// the folder as text (null when there is none).
nlohmann::json status_fields(const std::optional<std::filesystem::path>& folder, std::string_view version,
                             std::string_view title, std::uint64_t files, std::uint64_t bytes,
                             const MirrorSet& mirrors);

// status (async): the busy answer; {mirrors, state} with "offline" when no
// mirror answered the probe, "unpublished" when some answered but none
// publishes the product; {dir, mirrors, state} with "refused" when no mirror
// gave a manifest whose signature verifies, "older" when the release offered
// lies below the folder's last seen (logged, both); or the full reply, whose
// state is "install", "update" or "uptodate" and, with a folder, carries
// "plan_bytes" and "repair" (true when the folder holds this very release and
// still has work: damage to mend, not a newer build). Every answer but the
// busy one carries the check's report (failure, held, offered, verdict:
// check_report.hpp). The answer is the check flow's (check_product): the
// release the sync would take, never one older than the folder's last seen.
// Refuses with the engine's error text when the manifest cannot be fetched
// for another cause or the folder cannot be scanned or planned ("cancelled"
// once `stop` is requested), and with "invalid product key: {}".
Answer status_command(App& app, const StatusArgs& args, std::stop_token stop = {});

}  // namespace qx
