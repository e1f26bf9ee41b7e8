/*
 * Compares a manifest with what one gate holds and with what is recorded as installed, and turns
 * the difference into an ArtifactPlan. plan_v2 first runs checks over the whole manifest, then
 * sends each artifact that is not at its target version to plan_grf or plan_pack, and finally
 * handles loose files and removals. Both helpers add to the same plan: check_artifact supplies
 * fetch tasks, while the step lists hold what must happen once the files have arrived. GRF tail
 * pieces do not become tasks, so their bytes are summed separately and join the total at the end.
 */
#include "artifacts/v2_plan.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <fmt/format.h>

#include "artifacts/v2_apply.hpp"
#include "base/file_hash.hpp"
#include "trust/signature.hpp"
#include "base/util.hpp"
#include "trust/keys.hpp"

namespace qx {

namespace {

namespace fs = std::filesystem;

Status check_segment_list(std::string_view path, std::uint64_t size, std::size_t listed,
                          std::uint64_t segment_size) {
  // Tested before the segment size, so a manifest whose files all come without segments may have a
  // segment size of 0.
  if (listed == 0) return {};  // fetched whole
  if (segment_size == 0) {
    return fail(EngineError::other(fmt::format("manifest inconsistent: {}: segment size 0", path)));
  }
  const std::uint64_t expected = segment_count(size, segment_size);
  if (listed != expected) {
    return fail(EngineError::other(
        fmt::format("manifest inconsistent: {}: {} segments listed, {} expected", path, listed, expected)));
  }
  return {};
}

// Passes a failed check through unchanged; otherwise the tasks keep their order behind those
// already in the plan.
Status append_tasks(SyncPlan& fetch, Result<std::vector<FetchTask>> tasks) {
  if (!tasks) return fail(tasks.error());
  for (FetchTask& t : *tasks) fetch.tasks.push_back(std::move(t));
  return {};
}

// Index of the first tail piece to fetch. Pieces the local file fully covers are skipped and a
// partly covered one is fetched again: 250 local bytes in segments of 100 give 2, the piece
// starting at 200. With two or more pieces the result is at least 1, even for a very short file.
// update_grf uses the same formula, so change both together or the byte total will no longer match
// the transfer. `segment_size` must not be 0.
std::uint64_t first_tail_segment(std::uint64_t local_length, std::uint64_t segment_size, std::size_t n) {
  return std::max<std::uint64_t>(local_length / segment_size, n >= 2 ? 1 : 0);
}

// Chooses between an update in place, which leaves its fetching to update_grf, and a fetch through
// ordinary tasks.
Status plan_grf(const fs::path& gate, const Artifact& artifact, const Installed& installed,
                std::uint64_t segment_size, ArtifactPlan& plan, std::uint64_t& tail_total) {
  const auto it = installed.artifacts.find(artifact.name);
  const bool applied = it != installed.artifacts.end() && it->second.applied;
  auto rel = safe_relative_path(artifact.name);
  if (!rel) return fail(rel.error());
  const bool present = path_exists(gate / *rel);
  // All three conditions are needed: a file without an applied record goes through check_artifact,
  // which compares it with the listed digests, and without a GRF update there would be no header
  // to write.
  if (applied && present && !artifact.grf_updates.empty()) {
    // The length is read again right before use, as the file may be changing.
    const std::optional<PathInfo> again = path_info(gate / *rel);
    const std::uint64_t length = again ? again->size : 0;
    const std::uint64_t v = first_tail_segment(length, segment_size, artifact.segments.size());
    // Size 450 with v = 2 and segments of 100 adds 250 bytes. The test keeps the unsigned
    // subtraction from wrapping when the local file already reaches past the listed size.
    if (artifact.size > v * segment_size) tail_total += artifact.size - v * segment_size;
    // Only the last update's header is carried, and back() relies on the empty() test above.
    plan.grf_steps.push_back(GrfStep{artifact.name, target_version(artifact), artifact.sha256, artifact.segments,
                                     artifact.grf_updates.back().header_hex, artifact.size});
    return {};
  }
  if (auto st2 = append_tasks(plan.fetch, check_artifact(gate, artifact.name, artifact.sha256, artifact.segments,
                                                         artifact.size, segment_size, false));
      !st2) {
    return st2;
  }
  // Recorded even when check_artifact found the file intact and returned no tasks, so has_work
  // still reports the artifact.
  plan.grf_fetches.push_back(GrfFetch{artifact.name, target_version(artifact)});
  return {};
}

// A pack recorded at its base version but not applied had its archive
// fetched whole and checked before its extraction began; when that archive is
// still in the gate at its listed size, the extraction checks it again as it
// reads it, so the plan does not read it first.
bool archive_proven_by_record(const fs::path& gate, const Artifact& artifact, const Installed& installed) {
  const auto it = installed.artifacts.find(artifact.name);
  if (it == installed.artifacts.end() || it->second.applied || it->second.version != artifact.version) return false;
  auto rel = safe_relative_path(artifact.name);
  if (!rel) return false;  // refused where it is planned
  const std::optional<PathInfo> info = path_info(gate / *rel);
  // An empty digest is turned down because the extraction would have nothing to check the archive
  // against.
  return info && info->regular && info->size == artifact.size && !artifact.sha256.empty();
}

// Plans the base archive if the chain is Full, then the chain's patches in either case.
Status plan_pack(const fs::path& gate, const Artifact& artifact, const Installed& installed,
                 std::uint64_t segment_size, ArtifactPlan& plan) {
  std::optional<std::string> installed_version;
  // A record that is not applied counts as no installed version, so an interrupted pack starts
  // again from its base archive.
  if (const auto it = installed.artifacts.find(artifact.name); it != installed.artifacts.end() && it->second.applied) {
    installed_version = it->second.version;
  }
  const PatchChain chain = patches_to_apply(artifact, installed_version);
  if (chain.kind == PatchChain::Kind::Full) {
    if (archive_proven_by_record(gate, artifact, installed)) {
      plan.check_on_extract.insert(artifact.name);
    } else if (auto st = append_tasks(plan.fetch, check_artifact(gate, artifact.name, artifact.sha256,
                                                                 artifact.segments, artifact.size, segment_size,
                                                                 false));
               !st) {
      return st;
    }
    // The extraction is planned whether or not the archive needs fetching, because an intact
    // archive in the gate still has to be unpacked.
    plan.packs.push_back(PackStep{artifact.name, artifact.version, artifact.extract_to});
  }
  // After a Full extraction this holds every patch, since the base archive alone only reaches the
  // base version.
  for (const DataPatch& patch : chain.patches) {
    if (auto st = append_tasks(plan.fetch, check_artifact(gate, patch.file, patch.sha256, patch.segments,
                                                          patch.size, segment_size, false));
        !st) {
      return st;
    }
    plan.patches.push_back(PatchStep{artifact.name, patch.file, patch.to, patch.changed, patch.removed});
  }
  return {};
}

}  // namespace

// `check_on_extract` needs no test here: each name in it comes with a PackStep.
bool ArtifactPlan::has_work() const {
  return !fetch.tasks.empty() || !fetch.delete_paths.empty() || !packs.empty() || !patches.empty() ||
         !grf_steps.empty() || !grf_fetches.empty();
}

PatchChain patches_to_apply(const Artifact& artifact, const std::optional<std::string>& installed_version) {
  if (!installed_version) return PatchChain{PatchChain::Kind::Full, artifact.patches};
  bool matched = *installed_version == artifact.version;
  std::vector<DataPatch> taken;
  for (const DataPatch& patch : artifact.patches) {
    // Taken before the match is updated, so the patch that led to the installed version is not
    // applied again. With base 1.0, patches to 1.1 and 1.2, and 1.1 installed, only the patch to
    // 1.2 is taken.
    if (matched) taken.push_back(patch);
    if (patch.to == *installed_version) matched = true;
  }
  // The list may be empty, when the installed version is that of the last patch.
  if (matched) return PatchChain{PatchChain::Kind::Incremental, std::move(taken)};
  return PatchChain{PatchChain::Kind::Full, artifact.patches};
}

Result<std::vector<FetchTask>> check_artifact(const fs::path& gate, std::string_view path,
                                              std::string_view file_sha256,
                                              const std::vector<std::string>& segment_sha256,
                                              std::uint64_t size, std::uint64_t segment_size, bool forced) {
  auto rel = safe_relative_path(path);
  if (!rel) return fail(rel.error());
  const fs::path target = gate / *rel;
  const std::optional<PathInfo> info = path_info(target);
  const bool present = info.has_value();
  const std::size_t n = segment_sha256.size();

  if (n == 0) {
    // Listed without segments: fetched whole when missing or different.
    if (!present || forced || !info->regular) return std::vector{whole_file_task(path, size, file_sha256)};
    // The length is compared first, so a file of the wrong size is never hashed.
    if (info->size == size) {
      FileDigest digest;
      try {
        auto hashed = hash_file(target);
        if (!hashed) return fail(hashed.error());
        digest = std::move(*hashed);
      } catch (...) {
        return fail(EngineError::other("hash task panicked"));
      }
      if (digest.sha256 == file_sha256) return std::vector<FetchTask>{};
    }
    return std::vector{whole_file_task(path, size, file_sha256)};
  }

  std::vector<std::uint32_t> wanted;
  // Forced means every piece is wanted whatever is on disk, so the local file is not compared at
  // all.
  if (forced) {
    wanted.reserve(n);
    for (std::size_t i = 0; i < n; ++i) wanted.push_back(static_cast<std::uint32_t>(i));
  } else {
    try {
      auto needed = needed_segments(gate, path, file_sha256, segment_sha256, size, segment_size, present);
      if (!needed) return fail(needed.error());
      wanted = std::move(*needed);
    } catch (...) {
      return fail(EngineError::other("hash task panicked"));
    }
  }
  const auto ranges = segment_ranges(size, segment_size, n);
  std::vector<FetchTask> tasks;
  tasks.reserve(wanted.size());
  for (const std::uint32_t i : wanted) {
    // Keeps the lookup in `ranges` within bounds; an index past the last range gets no task.
    if (i >= ranges.size()) continue;
    tasks.push_back(segment_task(path, file_sha256, size, i, ranges[i].first, ranges[i].second, segment_sha256[i]));
  }
  return tasks;
}

std::vector<std::uint32_t> mismatched_indices(const std::vector<std::string>& reference,
                                              const std::vector<std::string>& actual) {
  std::vector<std::uint32_t> out;
  // Only the common length is compared: extra entries in the longer list are not reported, so a
  // caller has to compare the lengths itself.
  const std::size_t n = std::min(reference.size(), actual.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (reference[i] != actual[i]) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

Status check_v2_consistent(const ManifestV2& manifest) {
  for (const Artifact& artifact : manifest.artifacts) {
    if (auto st = check_segment_list(artifact.name, artifact.size, artifact.segments.size(), manifest.segment_size);
        !st) {
      return st;
    }
    // check_segment_list accepts an empty list with segment size 0, but a GRF with updates may be
    // planned in place, where the local length is divided by the segment size.
    if (artifact.role == ArtifactRole::Grf && !artifact.grf_updates.empty() && manifest.segment_size == 0) {
      return fail(EngineError::other(fmt::format("manifest inconsistent: {}: segment size 0", artifact.name)));
    }
    for (const DataPatch& patch : artifact.patches) {
      if (auto st = check_segment_list(patch.file, patch.size, patch.segments.size(), manifest.segment_size); !st) {
        return st;
      }
    }
  }
  return {};
}

Status check_v2_paths_listed_once(const ManifestV2& manifest) {
  const auto listed_twice = [](std::string_view path) {
    return fail(EngineError::other(fmt::format("manifest inconsistent: {}: listed twice", path)));
  };
  // An unsafe path is not compared: the plan refuses it where it joins it.
  const auto key = [](std::string_view path) -> std::optional<std::string> {
    auto rel = safe_relative_path(path);
    if (!rel) return std::nullopt;
    // The generic form uses one kind of separator, so equal paths give equal keys on every
    // platform.
    return rel->generic_string();
  };
  // The files the packs put in place: two packs may ship one file, but no
  // fetched file may be one of them, or the run would write it twice.
  std::unordered_set<std::string> packed;
  // This set must be complete before the first add call, since an archive may clash with a file of
  // a pack listed later.
  for (const Artifact& artifact : manifest.artifacts) {
    for (const PackFile& file : artifact.files) {
      if (auto k = key(pack_file_gate_path(artifact.extract_to, file.path))) packed.insert(std::move(*k));
    }
  }
  // Every file that gets a staging file: archives, patch archives, loose files.
  std::unordered_set<std::string> fetched;
  const auto add = [&](std::string_view path) -> Status {
    auto k = key(path);
    if (!k) return {};
    // The insert both records the path and detects a repeat. It moves the key away, so the message
    // uses the path as the manifest spells it.
    if (packed.contains(*k) || !fetched.insert(std::move(*k)).second) return listed_twice(path);
    return {};
  };
  for (const Artifact& artifact : manifest.artifacts) {
    if (auto st = add(artifact.name); !st) return st;
    for (const DataPatch& patch : artifact.patches) {
      if (auto st = add(patch.file); !st) return st;
    }
  }
  for (const LooseEntry& entry : manifest.loose) {
    if (auto st = add(entry.path); !st) return st;
  }
  return {};
}

bool is_translation_scoped(const ManifestV2& manifest) {
  return manifest.channel && is_translation_channel(*manifest.channel);
}

Result<ArtifactPlan> plan_v2(const fs::path& gate, const ManifestV2& manifest, const Installed& installed,
                             const std::atomic<bool>* cancel) {
  // The checks come before any look at the gate, so an inconsistent manifest is refused without
  // hashing a file.
  if (auto st = check_v2_paths_listed_once(manifest); !st) return fail(st.error());
  if (auto st = check_v2_consistent(manifest); !st) return fail(st.error());
  if (is_translation_scoped(manifest)) {
    if (auto st = check_translation_manifest(AnyManifest{manifest}, *manifest.channel); !st) return fail(st.error());
  }
  ArtifactPlan plan;
  std::uint64_t tail_total = 0;
  const std::uint64_t segment_size = manifest.segment_size;

  for (const Artifact& artifact : manifest.artifacts) {
    // Polled once per artifact: a cancel that arrives while an archive is being hashed is not seen
    // here until the next artifact.
    if (cancel != nullptr && cancel->load()) return fail(EngineError::cancelled());
    // Decided from the record alone; the artifact's file in the gate is not looked at.
    if (is_installed(installed, artifact.name, target_version(artifact))) {
      plan.current.push_back(artifact.name);
      continue;
    }
    Status st = artifact.role == ArtifactRole::Grf
                    ? plan_grf(gate, artifact, installed, segment_size, plan, tail_total)
                    : plan_pack(gate, artifact, installed, segment_size, plan);
    if (!st) return fail(st.error());
  }

  for (const LooseEntry& entry : manifest.loose) {
    auto rel = safe_relative_path(entry.path);
    if (!rel) return fail(rel.error());
    // Presence is enough for a loose file: its content is not compared, and an existing one gets
    // no task.
    if (path_exists(gate / *rel)) {
      ++plan.loose_present;
    } else {
      plan.fetch.tasks.push_back(whole_file_task(entry.path, entry.size, entry.sha256));
    }
  }

  const std::set<std::string> listed = listed_paths(manifest);
  for (const std::string& removed : manifest.removed) {
    // Checked before the listed test, so an unsafe path fails the plan even if the release also
    // lists it.
    auto rel = safe_relative_path(removed);
    if (!rel) return fail(rel.error());
    if (listed.contains(removed)) continue;  // the listed file wins over a slip in "removed"
    if (path_exists(gate / *rel)) plan.fetch.delete_paths.push_back(removed);
  }

  // Tasks of 300 bytes and GRF tails of 250 give 550.
  plan.fetch.bytes = plan_bytes(plan.fetch.tasks) + tail_total;
  return plan;
}

}  // namespace qx
