// What the artifact pipeline of a schema 2 to 4 manifest has to do in one
// gate: which archives and GRF files are fetched and in which pieces, which
// packs are extracted from their base archive, which data patches are applied,
// which GRF files are brought up to date in place (tail pieces only), which
// loose files are missing and which removed paths must go.
//
// Every call here is synchronous and keeps no state between calls; any thread
// may call it. The only hashing is that of archives the plan wants to fetch
// (to limit the fetch to damaged segments); it runs on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/gate_state.hpp"
#include "base/error.hpp"
#include "records/manifest_records.hpp"
#include "sync/plan.hpp"

namespace qx {

// A pack whose base archive is (re)extracted. `artifact` is also the archive's
// gate-relative path.
struct PackStep {
  std::string artifact;
  std::string version;     // the base archive's version
  std::string extract_to;

  bool operator==(const PackStep&) const = default;
};

// One data patch to apply; its archive is extracted into the gate folder.
struct PatchStep {
  std::string artifact;  // the pack the patch belongs to
  std::string file;      // the patch archive's gate-relative path
  std::string to;
  std::vector<PackFile> changed;
  std::vector<std::string> removed;
};

// A GRF archive updated in place: its tail pieces are fetched, the header is
// written over its start, and the whole file is checked.
struct GrfStep {
  std::string artifact;  // also the GRF file's gate-relative path
  std::string to;
  std::string sha256;    // whole file after the update
  std::vector<std::string> segments;
  std::string header_hex;  // of the last GRF update
  std::uint64_t size = 0;  // length after the update

  bool operator==(const GrfStep&) const = default;
};

// A GRF archive fetched as a whole (through the fetch tasks).
struct GrfFetch {
  std::string artifact;
  std::string to;

  bool operator==(const GrfFetch&) const = default;
};

struct ArtifactPlan {
  // tasks in plan order; delete_paths = "removed" texts present in the gate
  // that the release does not list (listed_paths);
  // bytes = task bytes + the tail bytes of every GRF step.
  SyncPlan fetch;
  std::vector<PackStep> packs;
  std::vector<PatchStep> patches;
  std::vector<GrfStep> grf_steps;
  std::vector<GrfFetch> grf_fetches;
  std::vector<std::string> current;  // artifacts already at their target version
  std::uint64_t loose_present = 0;
  // Pack archives in the gate that the plan took on its record's word (the
  // pack recorded at its base version and not applied: the archive was
  // fetched whole and checked, and its extraction did not finish) instead of
  // hashing them: their extraction checks each against its digest as it
  // reads it and puts nothing in place unless it matches.
  std::set<std::string> check_on_extract;

  // Any task, deletion, pack, patch, GRF step or GRF fetch; `current` and
  // `loose_present` alone are no work.
  bool has_work() const;
};

// Which patches an artifact needs and whether its base archive is extracted
// first (Full) or not (Incremental). Patches in list order.
struct PatchChain {
  enum class Kind : std::uint8_t { Incremental, Full };
  Kind kind = Kind::Full;
  std::vector<DataPatch> patches;
};

// No installed version: Full with every patch. Else the patches after the
// installed version (the base version, or the `to` of a patch):
// Incremental; an unknown version: Full with every patch.
PatchChain patches_to_apply(const Artifact& artifact, const std::optional<std::string>& installed_version);

// The fetch tasks of one archive or GRF file at `path` (gate-relative).
// With segment digests: segment tasks for the segments needed_segments asks
// for (every segment when `forced`). Without any: one whole-file task when the
// file is missing, `forced`, or its length or digest differs; none otherwise.
// Errors: "unsafe path: {}" (Other); Io for a present file that cannot be read.
Result<std::vector<FetchTask>> check_artifact(const std::filesystem::path& gate, std::string_view path,
                                              std::string_view file_sha256,
                                              const std::vector<std::string>& segment_sha256,
                                              std::uint64_t size, std::uint64_t segment_size, bool forced);

// Positions (ascending) at which two equally long digest lists differ.
std::vector<std::uint32_t> mismatched_indices(const std::vector<std::string>& reference,
                                              const std::vector<std::string>& actual);

// Refuses a manifest whose archives cannot be cut as they claim: Other
// "manifest inconsistent: {path}: {reason}" for the first artifact or patch
// with a non-empty segment list and a segment size of 0, or whose list length
// is not the segment count of its size, or a GRF artifact with updates and a
// segment size of 0.
Status check_v2_consistent(const ManifestV2& manifest);

// Refuses a manifest that lists one file twice: Other "manifest inconsistent:
// {path}: listed twice" when two archives, patch archives or loose files share
// a path (they would share one staging file), or one of them is also a file a
// pack puts in place; paths compared as safe_relative_path makes them (an
// unsafe one is not compared: plan_v2 refuses it where it joins it).
Status check_v2_paths_listed_once(const ManifestV2& manifest);

// True when the manifest's channel is a translation channel: its archives,
// paths and names are then held to translation scope.
bool is_translation_scoped(const ManifestV2& manifest);

// The plan of one gate. Reads metadata (and hashes archives it wants to
// fetch); changes nothing on disk. Errors: check_v2_paths_listed_once's and
// check_v2_consistent's; the
// translation scope (check_translation_manifest) for a translation manifest;
// "unsafe path: {}" for any name or path it joins; the Io errors of
// check_artifact; "cancelled" (Cancelled) when `cancel` is set before an artifact
// is looked at (`cancel`, when given, must outlive the call). No partial plan
// is returned.
Result<ArtifactPlan> plan_v2(const std::filesystem::path& gate, const ManifestV2& manifest,
                             const Installed& installed, const std::atomic<bool>* cancel = nullptr);

}  // namespace qx
