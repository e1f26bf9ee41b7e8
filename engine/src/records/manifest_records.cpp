/*
 * Reads manifest text into records and works out which files an artifact should leave in a gate.
 * Schema 1 text goes to the plain reader first and to the strict JSON reader if that declines; the
 * other records go straight to the strict one. Both file maps replay the patches in list order, so
 * a later patch overrides an earlier one.
 */
#include "records/manifest_records.hpp"

#include <fmt/format.h>

#include "records/manifest_plain.hpp"

namespace qx {

Result<SchemaPeek> schema_peek_from_bytes(std::string_view text) { return json::read<SchemaPeek>(text); }

Result<Manifest> manifest_from_bytes(std::string_view text) {
  // Large manifests come in the plain form; anything else, and every fault,
  // is left to the general reader and its exact errors.
  if (auto plain = read_plain_manifest(text)) return std::move(*plain);
  return json::read<Manifest>(text);
}

Result<ManifestV2> manifest_v2_from_bytes(std::string_view text) { return json::read<ManifestV2>(text); }

// The reference points into `artifact`, which must outlive its use.
const std::string& target_version(const Artifact& artifact) {
  if (!artifact.grf_updates.empty()) return artifact.grf_updates.back().to;
  if (!artifact.patches.empty()) return artifact.patches.back().to;
  return artifact.version;
}

ArtifactFileMap artifact_file_map(const Artifact& artifact) {
  ArtifactFileMap map;
  map.reserve(artifact.files.size());
  for (const PackFile& file : artifact.files) map.insert_or_assign(file.path, file.sha256);
  for (const DataPatch& patch : artifact.patches) {
    for (const std::string& path : patch.removed) map.erase(path);
    for (const PackFile& file : patch.changed) map.insert_or_assign(file.path, file.sha256);
  }
  return map;
}

std::string pack_file_gate_path(std::string_view extract_to, std::string_view path) {
  while (!extract_to.empty() && extract_to.back() == '/') extract_to.remove_suffix(1);
  // "data/" and "a.txt" give "data/a.txt"; "/" shrinks to nothing and gives "a.txt".
  if (extract_to.empty() || extract_to == ".") return std::string(path);
  return fmt::format("{}/{}", extract_to, path);
}

ArtifactFileMap gate_file_map(const Artifact& artifact) {
  ArtifactFileMap map;
  map.reserve(artifact.files.size());
  for (const PackFile& file : artifact.files) {
    map.insert_or_assign(pack_file_gate_path(artifact.extract_to, file.path), file.sha256);
  }
  for (const DataPatch& patch : artifact.patches) {
    // With "data" as the extract folder, a removal must name "data/a.txt" to take out the pack's
    // "a.txt".
    for (const std::string& path : patch.removed) map.erase(path);
    for (const PackFile& file : patch.changed) map.insert_or_assign(file.path, file.sha256);
  }
  return map;
}

}  // namespace qx
