// The translation's status for the page: which release of an era the active
// gate holds, which the mirrors offer and whether to offer it (lang_status),
// the player's dismissal of one offered release for this gate and era
// (lang_skip), and whether the era's data archive is applied, without the
// network (lang_installed_local). Every variant maps to its channel with
// lang_channel.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/command_args.hpp"
#include "core/answer.hpp"
#include "records/gate_state.hpp"
#include "records/manifest_records.hpp"

namespace qx {

class App;
class AppSt;

// The translation's data archive: the artifact whose applied version is the
// installed translation release.
inline constexpr std::string_view kLangDataArtifact = "data.zip";

struct LangVariantArgs {
  std::optional<std::string> variant;
  static constexpr auto arg_fields() { return std::make_tuple(arg("variant", &LangVariantArgs::variant)); }
};

struct LangSkipArgs {
  std::optional<std::string> variant;
  std::string version;
  static constexpr auto arg_fields() {
    return std::make_tuple(arg("variant", &LangSkipArgs::variant), arg("version", &LangSkipArgs::version));
  }
};

// {"date": v, "message": "your current translation", "short": v,
// "version": v}; null when no version is given.
nlohmann::json lang_current_record(const std::optional<std::string>& version);

// The artifact's recorded version when it is recorded as applied; else none.
std::optional<std::string> applied_version(const Installed& installed, std::string_view artifact);

// The era's installed release by the gate's records for the channel: the
// version of its "data.zip" when that is recorded (none while it is not
// applied); for a release without a data archive, the version the gate
// recorded last for the channel ("state.json") while every artifact of the
// channel's record is applied. None without a record. Reads files only.
std::optional<std::string> lang_installed_release(const std::filesystem::path& folder, std::string_view channel);

// The active gate's id (empty without one), "|" and the channel. Takes the
// registry lock.
std::string lang_skip_key(AppSt& state, std::string_view channel);

// The skipped version under `key` in lang_skip_gate; without that entry the
// era's single value (lang_skip_prere for "translation-prere", else
// lang_skip). Takes the settings lock.
std::optional<std::string> lang_skipped_version(AppSt& state, const std::string& key, std::string_view channel);

// The release a manifest offers as the page shows it: the version of its
// first "data.zip" artifact after its last GRF update, else its last patch,
// else the artifact's own (the manifest's version without such an artifact).
std::string lang_data_version(const ManifestV2& manifest);
// The provenance's "darezuvirar_commit" when it is a string; else `fallback`.
std::string lang_short_form(const ManifestV2& manifest, std::string_view fallback);

// lang_status (async): {"installed", "latest", "update"}, the channel's
// release taken by the check flow's probe and fetch (offered_release, with
// the gate's last seen release of the channel as the floor). Offline (no
// mirror up) answers "latest" null and "update" false. Refuses with the
// manifest fetch's error text, the refusal of a release below the floor
// (refuse_below_floor), or "translation manifest is not v2". Changes
// nothing.
Answer lang_status_command(App& app, const LangVariantArgs& args, std::stop_token stop = {});

// The longest translation version a skip stores.
inline constexpr std::size_t kLangSkipVersionMaxChars = 64;

// lang_skip (sync): stores the version under lang_skip_key in the settings
// and saves them (a failed save is ignored); answers null. A version longer
// than kLangSkipVersionMaxChars is refused as an invalid argument before
// anything is stored.
Answer lang_skip_command(App& app, const LangSkipArgs& args);

// lang_installed_local (sync): whether lang_installed_release finds the era
// installed in the active gate; false without a gate. No network.
Answer lang_installed_local_command(App& app, const LangVariantArgs& args);

}  // namespace qx
