/*
 * Compares the translation release on disk with the one the mirrors offer, and remembers which
 * version the player skipped. The installed release comes from the channel's records in the client
 * folder, the offered one from the check flow's manifest. Skips are kept per active registry entry
 * and channel, with two settings fields as the fallback. The registry and settings locks are taken
 * one after the other, never nested; keep it so when adding steps.
 */
#include "commands/commands_lang.hpp"

#include <filesystem>
#include <utility>
#include <variant>

#include "core/app.hpp"
#include "flow/check_flow.hpp"
#include "jobs/instance_list.hpp"
#include "gates/product_folders.hpp"
#include "jobs/lang_job.hpp"
#include "net/manifest.hpp"
#include "records/registry.hpp"
#include "records/translation_eras.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

}  // namespace

std::optional<std::string> lang_installed_release(const fs::path& folder, std::string_view channel) {
  auto dir = channel_state_dir(folder, channel);
  if (!dir) return std::nullopt;
  const Installed installed = load_installed(*dir);
  // Once a data archive is on record it alone decides: if it is not applied the answer is nothing,
  // whatever the other artifacts say.
  if (installed.artifacts.contains(std::string(kLangDataArtifact))) return applied_version(installed, kLangDataArtifact);
  // A release without a data archive: installed when every artifact the
  // era's record holds is applied, at the release the gate recorded for it.
  if (installed.artifacts.empty()) return std::nullopt;
  for (const auto& [name, state] : installed.artifacts) {
    if (!state.applied) return std::nullopt;
  }
  const AppState seen = load_app_state(folder);
  const auto it = seen.last_versions.find(std::string(channel));
  if (it == seen.last_versions.end()) return std::nullopt;
  return it->second;
}

// An unknown version becomes JSON null. A known one fills date, short and version alike, giving
// the same four keys as the status answer's latest.
nlohmann::json lang_current_record(const std::optional<std::string>& version) {
  if (!version) return nullptr;
  return {{"date", *version}, {"message", "your current translation"}, {"short", *version}, {"version", *version}};
}

// Gives nothing both for an unlisted artifact and for one listed but not applied; a caller that
// must tell them apart has to look at the record first, as lang_installed_release does.
std::optional<std::string> applied_version(const Installed& installed, std::string_view artifact) {
  auto it = installed.artifacts.find(std::string(artifact));
  if (it == installed.artifacts.end() || !it->second.applied) return std::nullopt;
  return it->second.version;
}

std::string lang_skip_key(AppSt& state, std::string_view channel) {
  std::string id;
  {
    auto registry = state.registry.lock();
    if (auto active = active_entry(*registry)) id = active->id;
  }
  // Entry "a1" and channel "x" give "a1|x"; without an active entry the key is "|x".
  return id + "|" + std::string(channel);
}

// The entry under the key wins. The per-channel fields are only read here, as lang_skip_command
// writes the keyed map alone.
std::optional<std::string> lang_skipped_version(AppSt& state, const std::string& key, std::string_view channel) {
  auto cfg = state.settings.lock();
  if (auto it = cfg->lang_skip_gate.find(key); it != cfg->lang_skip_gate.end()) return it->second;
  return channel == kPreRenewal.channel ? cfg->lang_skip_prere : cfg->lang_skip;
}

// The last grf update's target counts first, then the last patch's, then the artifact's own
// version, so the order of those lists matters. Without a data artifact the manifest's version is
// taken.
std::string lang_data_version(const ManifestV2& manifest) {
  for (const Artifact& artifact : manifest.artifacts) {
    if (artifact.name != kLangDataArtifact) continue;
    if (!artifact.grf_updates.empty()) return artifact.grf_updates.back().to;
    if (!artifact.patches.empty()) return artifact.patches.back().to;
    return artifact.version;
  }
  return manifest.version;
}

// Missing provenance, or a commit that is no string, gives the fallback instead of an error.
std::string lang_short_form(const ManifestV2& manifest, std::string_view fallback) {
  if (manifest.provenance && manifest.provenance->is_object()) {
    auto it = manifest.provenance->find("darezuvirar_commit");
    if (it != manifest.provenance->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

Answer lang_status_command(App& app, const LangVariantArgs& args, std::stop_token stop) {
  AppSt& state = app.state();
  const std::string channel = lang_channel(args.variant);
  const auto folder = product_folder(state, "client");
  const std::optional<std::string> skipped = lang_skipped_version(state, lang_skip_key(state, channel), channel);
  const std::optional<std::string> local = folder ? lang_installed_release(*folder, channel) : std::nullopt;

  // The channel's release as the check flow takes it: the newest the mirrors
  // offer, never one below the release the gate last installed.
  auto offered = offered_release(app_check_request(app, channel, folder, std::move(stop)));
  if (!offered) return Refusal{offered.error().display()};
  // Mirrors that do not serve the channel are no failure: the page still gets the installed
  // release, read before the fetch.
  if (offered->not_served) {
    return nlohmann::json{{"installed", lang_current_record(local)}, {"latest", nullptr}, {"update", false}};
  }
  const AnyManifest& offered_manifest = offered->release->manifest;
  // A release below the floor refuses the whole call, so it never reaches the page as latest.
  if (Status taken = refuse_below_floor(offered->floor, manifest_version(offered_manifest)); !taken) {
    return Refusal{taken.error().display()};
  }
  const auto* manifest = std::get_if<ManifestV2>(&offered_manifest);
  if (manifest == nullptr) return Refusal{"translation manifest is not v2"};

  const std::string data_version = lang_data_version(*manifest);
  const nlohmann::json latest = {{"date", data_version},
                                 {"message", "English translation update"},
                                 {"short", lang_short_form(*manifest, data_version)},
                                 {"version", data_version}};
  // Read again: the fetch took a while, and an install may have ended since.
  // The manifest's channel is the channel (the scope rules hold them equal).
  std::optional<std::string> installed;
  if (folder) installed = lang_installed_release(*folder, manifest->channel.value_or(channel));
  // Versions are compared for difference, not order. Installed "5", offered "6" and skipped "6"
  // give false; an offered "7" then gives true. With nothing installed it is false.
  const bool update = installed && data_version != *installed && (!skipped || data_version != *skipped);
  return nlohmann::json{{"installed", lang_current_record(installed)}, {"latest", latest}, {"update", update}};
}

Answer lang_skip_command(App& app, const LangSkipArgs& args) {
  // Checked before the settings are touched, so a refused version changes nothing.
  if (args.version.size() > kLangSkipVersionMaxChars) {
    return Refusal{invalid_arg_text("lang_skip", "version", "longer than 64 characters")};
  }
  AppSt& state = app.state();
  const std::string key = lang_skip_key(state, lang_channel(args.variant));
  auto cfg = state.settings.lock();
  // One version per key: a new skip replaces the last.
  cfg->lang_skip_gate[key] = args.version;
  // Saved with the lock still held, so no other holder can change the settings while they are
  // written.
  save_settings(*cfg, app.paths().config);
  return nlohmann::json(nullptr);
}

// Asks no mirror, unlike lang_status_command; without a client folder the answer is false, not a
// refusal.
Answer lang_installed_local_command(App& app, const LangVariantArgs& args) {
  const std::string channel = lang_channel(args.variant);
  const auto folder = product_folder(app.state(), "client");
  if (!folder) return nlohmann::json(false);
  return nlohmann::json(lang_installed_release(*folder, channel).has_value());
}

}  // namespace qx
