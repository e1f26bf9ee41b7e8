/*
 * Compares a gate folder with its manifest by hashing what stands there, and plans the repair.
 * inspect_gate collects the differences in a DeepInspection, and deep_repair_plan turns them into
 * fetch tasks plus pack and patch steps, so both need the same manifest. deep_repair_needed then
 * tells whether the plan holds any work. The first error or a cancel ends the inspection without
 * partial findings.
 */
#include "artifacts/deep_verify.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "artifacts/overlay.hpp"
#include "artifacts/v2_apply.hpp"
#include "base/file_hash.hpp"
#include "base/test_points.hpp"
#include "base/util.hpp"
#include "trust/signature.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

// Whether the file at `rel` (gate-relative) is a regular file with the digest;
// nullopt when nothing regular stands there.
Result<std::optional<FileDigest>> digest_at(const fs::path& gate, std::string_view rel,
                                            const std::atomic<bool>* cancel) {
  // The flag is read once per file and is not handed to hash_file, so a cancel during a large file
  // takes effect at the next call.
  if (cancel != nullptr && cancel->load()) return fail(EngineError::cancelled());
  before_file_check(cancel);
  // The path is checked before it is joined, because joining an absolute path with operator/ would
  // drop the gate from the result.
  auto safe = safe_relative_path(rel);
  if (!safe) return fail(safe.error());
  const fs::path full = gate / *safe;
  // An absent file is a success holding nullopt, so callers can record it as a finding; errors are
  // kept for paths and reads that fail.
  if (!regular_file_at(full)) return std::optional<FileDigest>{};
  auto digest = hash_file(full);
  if (!digest) return fail(digest.error());
  return std::optional<FileDigest>{std::move(*digest)};
}

Status append_artifact_tasks(ArtifactPlan& plan, const fs::path& gate, std::string_view path,
                             std::string_view sha256, const std::vector<std::string>& segments, std::uint64_t size,
                             std::uint64_t segment_size, bool forced) {
  // On an error the plan is left as it was, since tasks are appended only after the check
  // succeeds.
  auto tasks = check_artifact(gate, path, sha256, segments, size, segment_size, forced);
  if (!tasks) return fail(tasks.error());
  plan.fetch.tasks.insert(plan.fetch.tasks.end(), std::make_move_iterator(tasks->begin()),
                          std::make_move_iterator(tasks->end()));
  return {};
}

bool pack_needs_repair(const Artifact& artifact, const DeepInspection& found) {
  if (found.stale_packs.contains(artifact.name)) return true;
  // These are the same map keys that inspect_gate recorded, so the strings match exactly. A single
  // bad file is enough to redo the whole pack.
  for (const auto& [path, digest] : gate_file_map(artifact)) {
    if (found.missing_files.contains(path) || found.damaged_files.contains(path)) return true;
  }
  return false;
}

}  // namespace

Result<DeepInspection> inspect_gate(const fs::path& gate, const ManifestV2& manifest, const Installed& installed,
                                    const std::atomic<bool>* cancel) {
  if (auto st = check_v2_paths_listed_once(manifest); !st) return fail(st.error());
  if (auto st = check_v2_consistent(manifest); !st) return fail(st.error());
  if (is_translation_scoped(manifest)) {
    if (auto st = check_translation_manifest(AnyManifest{manifest}, *manifest.channel); !st) return fail(st.error());
  }
  // What a translation put in place is its own, not the client's damage.
  const OverlaidPaths overlaid = overlaid_for(gate, manifest);
  DeepInspection found;
  for (const Artifact& artifact : manifest.artifacts) {
    if (artifact.role == ArtifactRole::Grf) {
      auto digest = digest_at(gate, artifact.name, cancel);
      if (!digest) return fail(digest.error());
      // The empty case is tested first, which makes the dereferences after it valid. One flag
      // serves all Grf artifacts: a single mismatch makes deep_repair_plan go through each of
      // them.
      if (!*digest || (*digest)->size != artifact.size || (*digest)->sha256 != artifact.sha256) {
        found.grf_intact = false;
      }
    } else if (!is_installed(installed, artifact.name, target_version(artifact))) {
      // Staleness comes from the installed records alone; the files of a stale pack are still
      // hashed further down.
      found.stale_packs.insert(artifact.name);
    }
  }
  for (const LooseEntry& entry : manifest.loose) {
    auto safe = safe_relative_path(entry.path);
    if (!safe) return fail(safe.error());
    // Loose files are checked for presence only, so one with changed contents is not reported.
    if (!regular_file_at(gate / *safe) && !is_overlaid(overlaid, entry.path)) found.missing_loose.insert(entry.path);
  }
  for (const Artifact& artifact : manifest.artifacts) {
    if (artifact.role != ArtifactRole::Pack) continue;
    const ArtifactFileMap map = gate_file_map(artifact);
    std::vector<std::pair<std::string, std::string>> files(map.begin(), map.end());
    // Sorting by path makes the hashing order the same on each run, whatever order the map yields.
    std::sort(files.begin(), files.end());
    for (const auto& [path, sha256] : files) {
      // Skipped before hashing, so an overlaid path counts as neither missing nor damaged and
      // cannot trigger a repair of its pack.
      if (is_overlaid(overlaid, path)) continue;
      auto digest = digest_at(gate, path, cancel);
      if (!digest) return fail(digest.error());
      if (!*digest) {
        found.missing_files.insert(path);
      } else if ((*digest)->sha256 != sha256) {
        found.damaged_files.insert(path);
      }
    }
  }
  return found;
}

Result<ArtifactPlan> deep_repair_plan(const fs::path& gate, const ManifestV2& manifest,
                                      const DeepInspection& found) {
  ArtifactPlan plan;
  const std::uint64_t segment_size = manifest.segment_size;
  for (const Artifact& artifact : manifest.artifacts) {
    if (artifact.role == ArtifactRole::Grf) {
      if (found.grf_intact) continue;
      if (auto st = append_artifact_tasks(plan, gate, artifact.name, artifact.sha256, artifact.segments,
                                          artifact.size, segment_size, false);
          !st) {
        return fail(st.error());
      }
      plan.grf_fetches.push_back(GrfFetch{artifact.name, target_version(artifact)});
      continue;
    }
    if (!pack_needs_repair(artifact, found)) continue;
    // A pack can get here with its record at the target version, when only its files are bad. Its
    // archive is checked with forced set, unlike the Grf and the patches.
    if (auto st = append_artifact_tasks(plan, gate, artifact.name, artifact.sha256, artifact.segments, artifact.size,
                                        segment_size, true);
        !st) {
      return fail(st.error());
    }
    // This is the archive's own version, not the target_version that inspect_gate compared; the
    // patch steps carry their own.
    plan.packs.push_back(PackStep{artifact.name, artifact.version, artifact.extract_to});
    // Extracting the archive again brings back its unpatched files, so all patches are queued
    // again, in manifest order.
    for (const DataPatch& patch : artifact.patches) {
      if (auto st = append_artifact_tasks(plan, gate, patch.file, patch.sha256, patch.segments, patch.size,
                                          segment_size, false);
          !st) {
        return fail(st.error());
      }
      plan.patches.push_back(PatchStep{artifact.name, patch.file, patch.to, patch.changed, patch.removed});
    }
  }
  for (const LooseEntry& entry : manifest.loose) {
    if (found.missing_loose.contains(entry.path)) {
      plan.fetch.tasks.push_back(whole_file_task(entry.path, entry.size, entry.sha256));
    }
  }
  // Summed last, once all tasks are in the list; any task added later would be left out of the
  // total.
  plan.fetch.bytes = plan_bytes(plan.fetch.tasks);
  return plan;
}

// Patches need no test of their own, as each is added after its pack's step. An entry in
// grf_fetches without a fetch task does not count as work.
bool deep_repair_needed(const ArtifactPlan& plan) { return !plan.fetch.tasks.empty() || !plan.packs.empty(); }

}  // namespace qx
