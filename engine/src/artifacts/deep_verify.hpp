// The deep check of a schema 2 to 4 gate and the repair plan it leads to:
// every GRF archive and every file a pack puts in place is hashed, every pack
// is held against the installed record and every loose file looked for; what
// differs becomes an artifact plan that run_v2 carries out with take updates
// on (customised pack files are replaced, the player's version kept as
// "<file>.bak").
//
// Every call here is synchronous, hashes on the calling thread one file
// after another, changes nothing on disk and keeps no state between calls;
// any thread may call it.
#pragma once

#include <atomic>
#include <filesystem>
#include <set>
#include <string>

#include "artifacts/v2_plan.hpp"
#include "base/error.hpp"
#include "records/gate_state.hpp"
#include "records/manifest_records.hpp"

namespace qx {

// What the inspection found. Paths are gate-relative manifest texts.
struct DeepInspection {
  bool grf_intact = true;                // every GRF archive present with its size and digest
  std::set<std::string> stale_packs;     // packs the installed record does not show applied at their target version
  std::set<std::string> missing_loose;   // loose entries with no regular file at their place
  std::set<std::string> missing_files;   // final pack files (gate_file_map) with no regular file
  std::set<std::string> damaged_files;   // final pack files whose digest differs

  bool operator==(const DeepInspection&) const = default;
};

// Inspects the gate, artifacts in the manifest's order, then loose entries,
// then each pack's final files sorted by path. A pack's own files are looked
// for under its extract folder (gate_file_map). The content of a present
// loose file is not examined. For a manifest that is not a translation's,
// the paths a translation put in place (overlay.hpp) are passed over.
// Errors: the manifest's inconsistencies (check_v2_paths_listed_once,
// check_v2_consistent), translation scope for a translation manifest,
// "unsafe path: {}" for a name or path it joins, and Io for a GRF archive or
// pack file that exists but cannot be read; "cancelled" (Cancelled) when
// `cancel` is set (checked before each file is hashed; `cancel`, when given,
// must outlive the call).
Result<DeepInspection> inspect_gate(const std::filesystem::path& gate, const ManifestV2& manifest,
                                    const Installed& installed, const std::atomic<bool>* cancel = nullptr);

// The repair plan of an inspection, artifacts in the manifest's order:
// with any GRF archive not intact, every GRF archive is checked
// (check_artifact, only differing segments) and listed to fetch at its
// target version; a stale pack, or one with a missing or damaged file, has
// its whole archive fetched and extracted again, and each of its patches is
// fetched where its archive differs and applied again; then a whole-file task
// for each missing loose file. Nothing is removed; no GRF is updated in
// place. Errors: check_artifact's.
Result<ArtifactPlan> deep_repair_plan(const std::filesystem::path& gate, const ManifestV2& manifest,
                                      const DeepInspection& inspection);

// True when the plan has a task or a pack to extract: the repair has work.
bool deep_repair_needed(const ArtifactPlan& plan);

}  // namespace qx
