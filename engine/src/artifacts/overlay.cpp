#include "artifacts/overlay.hpp"

#include <algorithm>
#include <system_error>

#include "artifacts/v2_apply.hpp"
#include "base/util.hpp"
#include "records/gate_state.hpp"
#include "trust/keys.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

void add_key(OverlaidPaths& into, std::string_view path) {
  if (auto key = overlay_key(path)) into.insert(std::move(*key));
}

void add_manifest_paths(OverlaidPaths& into, const ManifestV2& manifest) {
  for (const Artifact& artifact : manifest.artifacts) {
    if (artifact.role == ArtifactRole::Grf) {
      add_key(into, artifact.name);
      continue;
    }
    for (const auto& [path, digest] : gate_file_map(artifact)) add_key(into, path);
  }
  for (const LooseEntry& loose : manifest.loose) add_key(into, loose.path);
}

}  // namespace

std::optional<std::string> overlay_key(std::string_view path) {
  auto rel = safe_relative_path(path);
  if (!rel || rel->empty()) return std::nullopt;
  return rel->generic_string();
}

OverlaidPaths translation_paths(const fs::path& gate) {
  OverlaidPaths paths;
  std::error_code error;
  for (fs::directory_iterator it(state_root(gate), error), end; !error && it != end; it.increment(error)) {
    const std::string channel = it->path().filename().string();
    if (!is_translation_channel(channel) || !it->is_directory(error)) continue;
    auto bytes = read_file(it->path() / "manifest.json");
    if (!bytes) continue;
    auto copy = manifest_v2_from_bytes(*bytes);
    if (copy) add_manifest_paths(paths, *copy);
  }
  return paths;
}

OverlaidPaths overlaid_for(const fs::path& gate, const ManifestV2& manifest) {
  if (is_translation_scoped(manifest)) return {};
  return translation_paths(gate);
}

bool is_overlaid(const OverlaidPaths& overlaid, std::string_view path) {
  if (overlaid.empty()) return false;
  auto key = overlay_key(path);
  return key && overlaid.contains(*key);
}

Manifest without_overlaid(const Manifest& manifest, const OverlaidPaths& overlaid) {
  if (overlaid.empty()) return manifest;
  Manifest kept = manifest;
  std::erase_if(kept.files, [&](const FileEntry& file) { return is_overlaid(overlaid, file.path); });
  std::erase_if(kept.removed, [&](const std::string& path) { return is_overlaid(overlaid, path); });
  return kept;
}

OwnManifest::OwnManifest(const Manifest& offered, const OverlaidPaths& overlaid) : offered_(offered) {
  if (!overlaid.empty()) trimmed_ = without_overlaid(offered, overlaid);
}

void drop_overlaid(ArtifactPlan& plan, const OverlaidPaths& overlaid) {
  if (overlaid.empty()) return;
  std::vector<FetchTask> dropped;
  std::erase_if(plan.fetch.tasks, [&](const FetchTask& task) {
    if (!is_overlaid(overlaid, task.path)) return false;
    dropped.push_back(task);
    return true;
  });
  plan.fetch.bytes -= std::min(plan.fetch.bytes, plan_bytes(dropped));
  std::erase_if(plan.fetch.delete_paths, [&](const std::string& path) { return is_overlaid(overlaid, path); });
}

}  // namespace qx
