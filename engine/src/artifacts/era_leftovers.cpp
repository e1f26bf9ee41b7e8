/*
 * Works out what to clear from manifests, not by scanning the gate: candidate paths come from a
 * release's own lists and are then tested against the files that must stay. The run sweep deletes
 * as it goes and ignores failures. The switch query deletes nothing; it returns the paths for the
 * caller to act on. era_copy loads a stored manifest in the form the sweep takes for the other
 * era.
 */
#include "artifacts/era_leftovers.hpp"

#include <system_error>
#include <utility>

#include "base/util.hpp"
#include "records/gate_state.hpp"
#include "records/ledger.hpp"
#include "trust/signature.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

// Removes a file or a symbolic link (never followed) at `path`; anything
// else, or a failure, is left.
void remove_if_present(const fs::path& path) {
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(path, ec).type();
  if (type == fs::file_type::regular || type == fs::file_type::symlink) fs::remove(path, ec);
}

// One release's working files, unless `keep` names the path as a file.
void remove_release_leftovers(const fs::path& gate, const ManifestV2& release, const ArtifactFileMap& keep) {
  for (const auto& [path, digest] : release_file_digests(AnyManifest{release})) {
    fs::path temp = gate / fs::path(path);
    temp += kExtractTempSuffix;
    remove_if_present(temp);
  }
  // Patch archives are downloaded under names of their own, so they are gathered beside the
  // pack's.
  std::vector<std::string> archives;
  for (const Artifact& artifact : release.artifacts) {
    if (artifact.role != ArtifactRole::Pack) continue;
    archives.push_back(artifact.name);
    for (const DataPatch& patch : artifact.patches) archives.push_back(patch.file);
  }
  for (const std::string& name : archives) {
    const auto key = overlay_key(name);
    if (!key || keep.contains(*key)) continue;
    remove_if_present(gate / fs::path(*key));
    if (auto staging = staging_path(gate, *key)) {
      // The ledger goes before its staging file, so a stop between the two does not leave a ledger
      // describing bytes that are gone.
      remove_if_present(ledger_path(*staging));
      remove_if_present(*staging);
    }
  }
}

}  // namespace

std::optional<ManifestV2> era_copy(const fs::path& gate, std::string_view channel) {
  auto dir = channel_state_dir(gate, channel);
  if (!dir) return std::nullopt;
  auto bytes = read_manifest_copy(*dir);
  if (!bytes) return std::nullopt;
  auto copy = manifest_v2_from_bytes(*bytes);
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

void remove_era_run_leftovers(const fs::path& gate, const ManifestV2& release, const std::optional<ManifestV2>& other,
                              const ReleaseFiles& client_files) {
  // Just the keys matter here, so it makes no difference which digest wins when two releases list
  // one path. Files of `other` are not added and so protect nothing.
  ArtifactFileMap keep;
  for (const ArtifactFileMap& files : client_files) keep.insert(files.begin(), files.end());
  for (auto& entry : release_file_digests(AnyManifest{release})) keep.insert(std::move(entry));
  remove_release_leftovers(gate, release, keep);
  if (other) remove_release_leftovers(gate, *other, keep);
}

EraRemovals era_switch_removals(const fs::path& gate, std::string_view old_channel, const ManifestV2& release,
                                const std::optional<ReleaseFiles>& client_files) {
  EraRemovals removals;
  for (std::string& path : stale_paths(gate, old_channel, release)) {
    if (!in_translation_scope(path)) continue;
    if (!client_files) {
      // Set for an in-scope path alone; a stale path outside the translation's folders does not
      // raise it.
      removals.held_back = true;
      continue;
    }
    if (!any_lists(*client_files, path)) removals.paths.push_back(std::move(path));
  }
  return removals;
}

}  // namespace qx
