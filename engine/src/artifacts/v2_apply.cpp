#include "artifacts/v2_apply.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <fmt/format.h>

#include "artifacts/overlay.hpp"
#include "base/file_hash.hpp"
#include "base/test_points.hpp"
#include "sync/download.hpp"
#include "sync/plan.hpp"
#include "sync/segment_book.hpp"
#include "trust/signature.hpp"
#include "base/util.hpp"
#include "base/write_back.hpp"
#include "records/translation_eras.hpp"
#include "zip/zipx.hpp"

namespace qx {

namespace {

namespace fs = std::filesystem;

// Clears the extracting flag however the extraction ends.
class ExtractingFlag {
 public:
  explicit ExtractingFlag(JobProgress& progress) : progress_(progress) { progress_.extracting.store(true); }
  ExtractingFlag(const ExtractingFlag&) = delete;
  ExtractingFlag& operator=(const ExtractingFlag&) = delete;
  ~ExtractingFlag() { progress_.extracting.store(false); }

 private:
  JobProgress& progress_;
};

Result<std::string> file_digest(const fs::path& path) {
  try {
    auto digest = hash_file(path);
    if (!digest) return fail(digest.error());
    return std::move(digest->sha256);
  } catch (...) {
    return fail(EngineError::other("hash task panicked"));
  }
}

// Extracts with every entry checked; with `archive_check`, the archive's own
// digest too. `whole` holds every entry back until the run has passed. The
// files written are on the device when it returns (one flush of the file
// system), so a record written next never vouches for bytes in memory.
Result<std::uint64_t> run_extract(const fs::path& archive, const fs::path& destination,
                                  const std::set<std::string>& keep, const std::set<std::string>& backup,
                                  JobProgress& progress, const char* panic_text, const EntryChecks& checks,
                                  bool whole = false, const ExpectedEntry* archive_check = nullptr) {
  Result<std::uint64_t> written = fail(EngineError::other(panic_text));
  try {
    written = extract_zip(archive, destination, keep, backup, &progress,
                          ExtractChecks{.entries = &checks, .archive = archive_check, .all_or_nothing = whole});
  } catch (...) {
    return fail(EngineError::other(panic_text));
  }
  if (!written) return written;
  // Nothing may have been written under a destination that is not there.
  const fs::path& written_in = path_exists(destination) ? destination : archive.parent_path();
  if (auto flushed = flush_file_system(written_in); !flushed) return fail(flushed.error());
  return written;
}

// A pack archive taken on its record's word whose extraction failed: when
// its bytes are not the release's, it becomes a staging file whose ledger
// lacks the segments that differ, so the next sync fetches only those (the
// whole archive when it has no segment digests). One that matches stays.
void stage_damaged_archive(const fs::path& gate, const Artifact& artifact, std::uint64_t segment_size) {
  auto rel = safe_relative_path(artifact.name);
  if (!rel) return;
  const fs::path archive = gate / *rel;
  const std::size_t n = artifact.segments.size();
  auto digest = hash_file(archive, n > 0 ? std::optional(segment_size) : std::nullopt);
  if (!digest || digest->sha256 == artifact.sha256) return;
  std::vector<std::uint32_t> differ;
  for (std::size_t i = 0; i < n && digest->segments.size() == n; ++i) {
    if (digest->segments[i] != artifact.segments[i]) differ.push_back(static_cast<std::uint32_t>(i));
  }
  if (differ.empty()) {
    remove_file_or_empty_folder_quietly(archive);
    return;
  }
  SyncPlan plan;
  const auto ranges = segment_ranges(artifact.size, segment_size, n);
  for (const std::uint32_t i : differ) {
    plan.tasks.push_back(segment_task(artifact.name, artifact.sha256, artifact.size, i, ranges[i].first,
                                      ranges[i].second, artifact.segments[i]));
  }
  if (!stage_existing_files(plan, gate, segment_size)) remove_file_or_empty_folder_quietly(archive);
}

// The digests a pack's base archive entries must have, each named by its
// gate path.
EntryChecks pack_checks(const Artifact& artifact) {
  EntryChecks checks;
  for (const PackFile& file : artifact.files) {
    checks.insert_or_assign(file.path, ExpectedEntry{file.sha256, pack_file_gate_path(artifact.extract_to, file.path)});
  }
  return checks;
}

// The digests a patch archive's entries must have (their names are gate paths).
EntryChecks patch_checks(const std::vector<PackFile>& changed) {
  EntryChecks checks;
  for (const PackFile& file : changed) checks.insert_or_assign(file.path, ExpectedEntry{file.sha256, file.path});
  return checks;
}

// Fails before anything is written when an entry name is no safe path (the
// extractor's "unsafe path: …") or the archive lacks a file the release
// lists: Integrity "{path}: missing from the archive" for the first such path
// in byte order. Reads only the archive's directory; returns its entry names.
Result<std::vector<std::string>> check_listed_entries(const fs::path& archive, const EntryChecks& checks) {
  auto names = list_zip_entries(archive);
  if (!names) return fail(names.error());
  // An entry name that is no safe path is refused as the extractor would
  // refuse it, whatever else the archive lacks.
  for (const std::string& name : *names) {
    if (auto safe = safe_relative_path(name); !safe) return fail(safe.error());
  }
  const std::set<std::string> present(names->begin(), names->end());
  std::set<std::string> missing;
  for (const auto& [name, expected] : checks) {
    if (!present.contains(name)) missing.insert(expected.path);
  }
  if (missing.empty()) return names;
  return fail(EngineError::integrity(fmt::format("{}: missing from the archive", *missing.begin())));
}

// Every gate path the release's signed lists name: the artifacts, the loose
// files and each pack's files at every step (its base files and every
// patch's changed files); and every path the releases it lays over list
// (`base`), whose signed files an unsigned entry must not replace either.
std::set<std::string> signed_paths(const ManifestV2& manifest, const ReleaseFiles& base = {}) {
  std::set<std::string> paths;
  for (const Artifact& artifact : manifest.artifacts) {
    paths.insert(artifact.name);
    for (const PackFile& file : artifact.files) paths.insert(pack_file_gate_path(artifact.extract_to, file.path));
    for (const DataPatch& patch : artifact.patches) {
      for (const PackFile& file : patch.changed) paths.insert(file.path);
    }
  }
  for (const LooseEntry& entry : manifest.loose) paths.insert(entry.path);
  for (const ArtifactFileMap& files : base) {
    for (const auto& [path, digest] : files) paths.insert(path);
  }
  return paths;
}

ArtifactFileMap base_gate_files(const Artifact& artifact) {
  ArtifactFileMap map;
  for (const PackFile& file : artifact.files) map[pack_file_gate_path(artifact.extract_to, file.path)] = file.sha256;
  return map;
}

// The gate files of a pack at `version` by the manifest's own history: its
// base files, then each patch up to the one that reaches `version`. Empty when
// no step of the artifact reaches it.
ArtifactFileMap gate_files_at(const Artifact& artifact, std::string_view version) {
  ArtifactFileMap map = base_gate_files(artifact);
  if (artifact.version == version) return map;
  for (const DataPatch& patch : artifact.patches) {
    for (const PackFile& file : patch.changed) map[file.path] = file.sha256;
    for (const std::string& removed : patch.removed) map.erase(removed);
    if (patch.to == version) return map;
  }
  return {};
}

const Artifact* find_artifact(const ManifestV2& manifest, std::string_view name) {
  for (const Artifact& artifact : manifest.artifacts) {
    if (artifact.name == name) return &artifact;
  }
  return nullptr;
}

// The manifest copy of a state folder; none when missing or unreadable.
std::optional<ManifestV2> previous_manifest(const fs::path& state_dir) {
  auto bytes = read_manifest_copy(state_dir);
  if (!bytes) return std::nullopt;
  auto manifest = manifest_v2_from_bytes(*bytes);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

ArtifactFileMap previous_gate_files(const std::optional<ManifestV2>& previous, std::string_view name) {
  if (!previous) return {};
  const Artifact* artifact = find_artifact(*previous, name);
  return artifact ? gate_file_map(*artifact) : ArtifactFileMap{};
}

// Every entry of a translation archive must land in translation scope. A
// name the extractor would refuse is refused here too, with its text: the
// scope test reads names as written, so "data/../x" passes it, and refused
// midway the extraction would already have written the entries before it.
// A refused archive is deleted: it is not the release's data and must not
// stay in the gate.
Status check_archive_scope(const fs::path& archive, std::string_view extract_to) {
  auto names = list_zip_entries(archive);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    Status st;
    if (auto safe = safe_relative_path(name); !safe) {
      st = fail(safe.error());
    } else {
      st = check_translation_path("archive entry", pack_file_gate_path(extract_to, name));
    }
    if (!st) {
      remove_file_or_empty_folder_quietly(archive);
      return st;
    }
  }
  return {};
}

// Checks one archive; on a refusal every archive in `drop` (this one among
// them when it should go) is deleted and the refusal returned.
Status check_scope_or_drop(const fs::path& archive, std::string_view extract_to, const std::vector<fs::path>& drop) {
  Status st = check_archive_scope(archive, extract_to);
  if (!st) {
    for (const fs::path& other : drop) remove_file_or_empty_folder_quietly(other);
  }
  return st;
}


struct Judge {
  const ArtifactFileMap* expected = nullptr;   // what this artifact should hold now
  const ArtifactFileMap* previous = nullptr;   // what its last install left
  const ArtifactFileMap* other_era = nullptr;  // the other translation era's files (release_file_digests)
  const ReleaseFiles* base = nullptr;          // the files this release lays over, as signed (release_file_digests)
};

bool digest_known(const ArtifactFileMap* map, const std::string& key, const std::string& digest) {
  if (!map) return false;
  const auto it = map->find(key);
  return it != map->end() && it->second == digest;
}

// True when the file at `target` is customised: present, and its digest
// neither the new one nor one of a known earlier state of `key`.
Result<bool> is_customised(const fs::path& target, const std::string& key, const std::string& new_digest,
                           const Judge& judge) {
  if (!regular_file_at(target)) return false;
  auto digest = file_digest(target);
  if (!digest) return fail(digest.error());
  if (*digest == new_digest) return false;
  if (digest_known(judge.expected, key, *digest) || digest_known(judge.previous, key, *digest)) return false;
  if (judge.other_era && holds_digest(*judge.other_era, key, *digest)) return false;
  if (judge.base && any_holds_digest(*judge.base, key, *digest)) return false;
  return true;
}

struct Sets {
  std::set<std::string> keep;
  std::set<std::string> backup;
};

// An entry of an archive that the archive's own signed list (`checks`) does
// not name is unsigned: it may add a file, but never replace one the release
// names elsewhere (a loose file, another archive's file, an archive). Such an
// entry is left out, so the signed bytes stay; its gate path is added to
// `left_out` once.
void leave_out_unsigned(const std::vector<std::string>& names, const EntryChecks& checks, std::string_view extract_to,
                        const std::set<std::string>& signed_list, Sets& sets, std::vector<std::string>& left_out) {
  for (const std::string& name : names) {
    if (checks.contains(name) || sets.keep.contains(name)) continue;
    std::string key = pack_file_gate_path(extract_to, name);
    if (!signed_list.contains(key)) continue;
    sets.keep.insert(name);
    left_out.push_back(std::move(key));
  }
}

// Sorts one customised file into the keep or backup set and the outcome.
void hold_back(const std::string& entry, const std::string& reported, bool take_updates, Sets& sets,
               ApplyOutcome& outcome) {
  if (take_updates) {
    sets.backup.insert(entry);
    outcome.backed_up_paths.push_back(reported);
  } else {
    sets.keep.insert(entry);
    outcome.kept_paths.push_back(reported);
  }
}

// A removed file goes when it holds what the artifact is expected to hold;
// anything else is the player's and is moved aside (move_to_backup). A move
// that fails ends the patch with its error: the file would otherwise stay in
// a gate said to hold the release.
Status remove_patched_file(const fs::path& target, const std::string& key, const ArtifactFileMap& expected) {
  if (!regular_file_at(target)) {
    remove_file_or_empty_folder_quietly(target);
    return {};
  }
  auto digest = file_digest(target);
  if (digest && digest_known(&expected, key, *digest)) {
    remove_file_or_empty_folder_quietly(target);
    return {};
  }
  if (auto saved = move_to_backup(target); !saved) return fail(saved.error());
  return {};
}

bool has_own_channel(const ManifestV2& manifest) {
  return manifest.channel && !manifest.channel->empty() && *manifest.channel != "client";
}

// Records one artifact in the job's record and in the state folder's file.
// Only this artifact is written (merged under the gate's lock): the job's
// record was loaded when it started, and writing all of it would roll back
// what another job on the gate recorded since.
Status record_own(Installed& installed, const fs::path& state_dir, const std::string& name,
                  const std::string& version, bool applied) {
  set_artifact_state(installed, name, version, applied);
  return record_artifact_state(state_dir, name, version, applied);
}

Status fetch_archive_tasks(std::vector<FetchTask> tasks, unsigned workers, bool verify_whole, const fs::path& gate,
                           const ManifestV2& manifest, const MirrorSet& mirrors, const HttpClient& client,
                           const std::shared_ptr<JobProgress>& progress) {
  if (tasks.empty()) return {};
  SyncPlan plan;
  plan.bytes = plan_bytes(tasks);
  plan.tasks = std::move(tasks);
  return download_all(plan, gate, manifest.product, workers, verify_whole, client, mirrors, progress,
                      manifest.segment_size);
}

// What one apply_v2 call works from and builds up, shared by its steps.
struct ApplyRun {
  ApplyRun(const fs::path& gate_in, const ManifestV2& manifest_in, const ArtifactPlan& plan_in,
           Installed& installed_in, JobProgress& progress_in, bool take_updates_in, fs::path state_dir_in,
           fs::path copy_dir_in, const ReleaseFiles& base_in)
      : gate(gate_in), manifest(manifest_in), plan(plan_in), installed(installed_in), progress(progress_in),
        take_updates(take_updates_in), state_dir(std::move(state_dir_in)), copy_dir(std::move(copy_dir_in)),
        base(base_in),
        scoped(has_own_channel(manifest_in)), listed(listed_paths(manifest_in)),
        signed_list(signed_paths(manifest_in, base_in)),
        previous(previous_manifest(copy_dir)),
        overlaid(overlaid_for(gate_in, manifest_in)) {}

  const fs::path& gate;
  const ManifestV2& manifest;
  const ArtifactPlan& plan;
  Installed& installed;
  JobProgress& progress;
  const bool take_updates;
  const fs::path state_dir;
  const fs::path copy_dir;  // where the product keeps its manifest copy
  const ReleaseFiles& base;  // the files the release lays over, as their owner signed them
  const bool scoped;
  const std::set<std::string> listed;
  const std::set<std::string> signed_list;  // signed_paths, with the paths `base` lists
  const std::optional<ManifestV2> previous;
  // For the client's side: the paths a translation put in place, which this
  // run neither writes nor removes.
  const OverlaidPaths overlaid;
  ArtifactFileMap other_era;
  ApplyOutcome outcome;

  // What its last install left of an artifact, read at first use.
  const ArtifactFileMap& previous_for(const std::string& name) {
    auto it = previous_files_.find(name);
    if (it == previous_files_.end()) it = previous_files_.emplace(name, previous_gate_files(previous, name)).first;
    return it->second;
  }

  // What the gate should hold of an artifact before its next patch. Built at
  // first use: the base files when its pack is extracted in this run, else
  // what its last install left.
  ArtifactFileMap& expected_for(const std::string& name) {
    auto it = expected_.find(name);
    if (it != expected_.end()) return it->second;
    const bool extracted = std::any_of(plan.packs.begin(), plan.packs.end(),
                                       [&](const PackStep& step) { return step.artifact == name; });
    const Artifact* artifact = find_artifact(manifest, name);
    ArtifactFileMap map;
    if (extracted) {
      if (artifact) map = base_gate_files(*artifact);
    } else {
      map = previous_for(name);
      // The copy may not know the artifact: it was lost, or another product
      // that shares the state folder wrote the last one. The recorded
      // version then tells, by this manifest's history, what the gate holds.
      const auto recorded = installed.artifacts.find(name);
      if (map.empty() && artifact && recorded != installed.artifacts.end() && recorded->second.applied) {
        map = gate_files_at(*artifact, recorded->second.version);
      }
    }
    return expected_.emplace(name, std::move(map)).first->second;
  }

 private:
  std::map<std::string, ArtifactFileMap> expected_;
  std::map<std::string, ArtifactFileMap> previous_files_;
};

// True when the manifest copy records the pack at another base version:
// the pack is extracted again over the files its last install left.
bool moves_base(const ApplyRun& run, const PackStep& step) {
  if (!run.previous) return false;
  const Artifact* before = find_artifact(*run.previous, step.artifact);
  return before && before->role == ArtifactRole::Pack && before->version != step.version;
}

// Sorts the pack's customised files into the keep or backup set: for a
// manifest with a channel of its own always, for any other when the release
// moves the pack to a new base version over an install the manifest copy
// describes, so a player's edit outlives every re-extraction of a release.
// A first extraction of such a pack, or one at the version the copy records
// (a repair of damage, a resumed extraction), writes every file: nothing
// tells the player's bytes there from damage or another release's.
Status hold_back_pack_files(ApplyRun& run, const PackStep& step, const fs::path& destination, Sets& sets) {
  const bool judged = run.scoped || moves_base(run, step);
  if (!judged && run.overlaid.empty()) return {};
  std::optional<Judge> judge;
  if (judged) {
    judge = Judge{&run.expected_for(step.artifact), &run.previous_for(step.artifact), &run.other_era, &run.base};
  }
  const Artifact* artifact = find_artifact(run.manifest, step.artifact);
  if (!artifact) return {};
  for (const PackFile& file : artifact->files) {
    // Hashing a large pack's present files takes a while: a stop is heard
    // between files.
    if (run.progress.cancel.load()) return fail(EngineError::cancelled());
    auto rel = safe_relative_path(file.path);
    if (!rel) return fail(rel.error());
    const std::string key = pack_file_gate_path(step.extract_to, file.path);
    if (is_overlaid(run.overlaid, key)) {
      sets.keep.insert(file.path);  // the translation's, not the player's: not reported
      continue;
    }
    if (!judge) continue;
    auto customised = is_customised(destination / *rel, key, file.sha256, *judge);
    if (!customised) return fail(customised.error());
    if (*customised) hold_back(file.path, file.path, run.take_updates, sets, run.outcome);
  }
  return {};
}

// One pack: recorded as not applied, extracted (customised files held back),
// its archive deleted, recorded as applied.
Status apply_pack(ApplyRun& run, const PackStep& step) {
  if (auto st = record_own(run.installed, run.state_dir, step.artifact, step.version, false); !st) return st;
  auto archive_rel = safe_relative_path(step.artifact);
  if (!archive_rel) return fail(archive_rel.error());
  auto sub = extract_subdir(step.extract_to);
  if (!sub) return fail(sub.error());
  const fs::path archive = run.gate / *archive_rel;
  const fs::path destination = run.gate / *sub;
  {
    ExtractingFlag flag(run.progress);
    run.progress.set_current(fmt::format("extracting {}", step.artifact));
    const Artifact* artifact = find_artifact(run.manifest, step.artifact);
    const EntryChecks checks = artifact ? pack_checks(*artifact) : EntryChecks{};
    // An archive the plan did not hash is checked as it is extracted.
    std::optional<ExpectedEntry> whole;
    if (artifact && run.plan.check_on_extract.contains(step.artifact)) {
      whole = ExpectedEntry{artifact->sha256, step.artifact};
    }
    auto names = check_listed_entries(archive, checks);
    Status checked = names ? Status{} : fail(names.error());
    Sets sets;
    if (checked) checked = hold_back_pack_files(run, step, destination, sets);
    if (checked) {
      leave_out_unsigned(*names, checks, step.extract_to, run.signed_list, sets, run.outcome.left_out_paths);
      auto written = run_extract(archive, destination, sets.keep, sets.backup, run.progress, "extract task panicked",
                                 checks, true, whole ? &*whole : nullptr);
      if (!written) checked = fail(written.error());
    }
    if (!checked) {
      if (whole && !checked.error().is_cancelled()) stage_damaged_archive(run.gate, *artifact, run.manifest.segment_size);
      return checked;
    }
  }
  remove_file_or_empty_folder_quietly(archive);
  return record_own(run.installed, run.state_dir, step.artifact, step.version, true);
}

// One data patch: customised files held back, the archive extracted over the
// gate and deleted, removed files gone (or kept as ".bak"), the artifact's
// expected files moved on, recorded at the patch's version.
Status apply_patch(ApplyRun& run, const PatchStep& step) {
  ArtifactFileMap& running = run.expected_for(step.artifact);
  const Judge judge{&running, nullptr, &run.other_era, &run.base};
  Sets sets;
  for (const PackFile& file : step.changed) {
    auto rel = safe_relative_path(file.path);
    if (!rel) return fail(rel.error());
    if (is_overlaid(run.overlaid, file.path)) {
      sets.keep.insert(file.path);
      continue;
    }
    auto customised = is_customised(run.gate / *rel, file.path, file.sha256, judge);
    if (!customised) return fail(customised.error());
    if (*customised) hold_back(file.path, file.path, run.take_updates, sets, run.outcome);
  }
  auto archive_rel = safe_relative_path(step.file);
  if (!archive_rel) return fail(archive_rel.error());
  const fs::path archive = run.gate / *archive_rel;
  const EntryChecks checks = patch_checks(step.changed);
  auto names = check_listed_entries(archive, checks);
  if (!names) return fail(names.error());
  leave_out_unsigned(*names, checks, ".", run.signed_list, sets, run.outcome.left_out_paths);
  {
    ExtractingFlag flag(run.progress);
    run.progress.set_current(fmt::format("applying {}", step.file));
    auto written = run_extract(archive, run.gate, sets.keep, sets.backup, run.progress, "patch extract task panicked",
                               checks, true);
    if (!written) return fail(written.error());
  }
  remove_file_or_empty_folder_quietly(archive);
  for (const std::string& removed : step.removed) {
    auto rel = safe_relative_path(removed);
    if (!rel) return fail(rel.error());
    if (run.listed.contains(removed)) continue;
    if (is_overlaid(run.overlaid, removed)) {
      running.erase(removed);
      continue;
    }
    if (Status gone = remove_patched_file(run.gate / *rel, removed, running); !gone) return gone;
    running.erase(removed);
  }
  for (const PackFile& file : step.changed) {
    if (!sets.keep.contains(file.path)) running[file.path] = file.sha256;
  }
  return record_own(run.installed, run.state_dir, step.artifact, step.to, true);
}

// The GRF files of this run, in one save: those fetched whole, and those
// updated in place (already recorded in the gate's own state folder, which
// the manifest's may not be).
Status save_grf_records(ApplyRun& run) {
  Installed grf_files;
  for (const GrfFetch& fetched : run.plan.grf_fetches) {
    set_artifact_state(run.installed, fetched.artifact, fetched.to, true);
    set_artifact_state(grf_files, fetched.artifact, fetched.to, true);
  }
  for (const GrfStep& step : run.plan.grf_steps) {
    if (const auto it = run.installed.artifacts.find(step.artifact); it != run.installed.artifacts.end()) {
      grf_files.artifacts.insert(*it);
    }
  }
  return save_installed(grf_files, run.state_dir);
}

// One archive to take files from in take_kept_updates.
struct TakeStep {
  fs::path archive;
  fs::path destination;
  std::string extract_to;  // for the scope check
  Sets sets;
  std::set<std::string> paths;  // the manifest paths taken from it
  EntryChecks checks;           // the digests its entries must have
};

// Where each changed final file of an artifact comes from: the latest patch
// that changes it, else the base archive under its own entry name.
struct FileSources {
  std::map<std::string, std::set<std::string>> patches;  // patch file -> gate paths
  std::set<std::string> base;                            // archive entry names
  std::set<std::string> base_paths;                      // the same files' gate paths
};

// The patch (latest first) that changes gate path `key`, if any.
const DataPatch* latest_patch_of(const Artifact& artifact, const std::string& key) {
  for (auto it = artifact.patches.rbegin(); it != artifact.patches.rend(); ++it) {
    for (const PackFile& file : it->changed) {
      if (file.path == key) return &*it;
    }
  }
  return nullptr;
}

// The artifact's final files that are present in the gate with other bytes,
// sorted by their sources.
Result<FileSources> changed_file_sources(const fs::path& gate, const Artifact& artifact,
                                        const OverlaidPaths& overlaid) {
  const ArtifactFileMap final_files = gate_file_map(artifact);
  std::map<std::string, std::string> base_entry;  // gate path -> entry name
  for (const PackFile& file : artifact.files) base_entry[pack_file_gate_path(artifact.extract_to, file.path)] = file.path;
  std::vector<std::string> keys;
  keys.reserve(final_files.size());
  for (const auto& [key, digest] : final_files) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  FileSources sources;
  for (const std::string& key : keys) {
    auto rel = safe_relative_path(key);
    if (!rel) return fail(rel.error());
    if (is_overlaid(overlaid, key)) continue;
    const fs::path target = gate / *rel;
    if (!regular_file_at(target)) continue;
    auto digest = file_digest(target);
    if (!digest) return fail(digest.error());
    if (*digest == final_files.at(key)) continue;
    if (const DataPatch* patch = latest_patch_of(artifact, key)) {
      sources.patches[patch->file].insert(key);
    } else if (const auto entry = base_entry.find(key); entry != base_entry.end()) {
      sources.base.insert(entry->second);
      sources.base_paths.insert(key);
    }
  }
  return sources;
}

// What fetching one archive needs.
struct ArchiveFetch {
  unsigned workers;
  bool verify_whole;
  const fs::path& gate;
  const ManifestV2& manifest;
  const MirrorSet& mirrors;
  const HttpClient& client;
  const std::shared_ptr<JobProgress>& progress;
};

// Brings one archive into the gate: its present bytes checked against the
// record, the missing or wrong pieces fetched (all of it when `whole`).
// Returns its path in the gate.
Result<fs::path> fetch_checked_archive(const ArchiveFetch& fetch, const std::string& name, const std::string& sha256,
                                       const std::vector<std::string>& segments, std::uint64_t size, bool whole) {
  auto tasks = check_artifact(fetch.gate, name, sha256, segments, size, fetch.manifest.segment_size, whole);
  if (!tasks) return fail(tasks.error());
  if (auto st = fetch_archive_tasks(std::move(*tasks), fetch.workers, fetch.verify_whole, fetch.gate, fetch.manifest,
                                    fetch.mirrors, fetch.client, fetch.progress);
      !st) {
    return fail(st.error());
  }
  auto rel = safe_relative_path(name);
  if (!rel) return fail(rel.error());
  return fetch.gate / *rel;
}

// Fetches the archives the artifact's changed files come from and adds one
// step per archive: its chosen files backed up and replaced, every other
// entry kept as it is.
Status add_take_steps(const ArchiveFetch& fetch, const Artifact& artifact, const FileSources& sources,
                      std::vector<TakeStep>& steps) {
  for (const DataPatch& patch : artifact.patches) {
    const auto found = sources.patches.find(patch.file);
    if (found == sources.patches.end()) continue;
    const std::set<std::string>& paths = found->second;
    auto archive = fetch_checked_archive(fetch, patch.file, patch.sha256, patch.segments, patch.size, false);
    if (!archive) return fail(archive.error());
    TakeStep step{.archive = *archive,
                  .destination = fetch.gate,
                  .extract_to = ".",
                  .sets = {},
                  .paths = paths,
                  .checks = patch_checks(patch.changed)};
    for (const PackFile& file : patch.changed) {
      if (!paths.contains(file.path)) step.sets.keep.insert(file.path);
    }
    step.sets.backup = paths;
    steps.push_back(std::move(step));
  }
  if (sources.base.empty()) return {};
  auto archive = fetch_checked_archive(fetch, artifact.name, artifact.sha256, artifact.segments, artifact.size, true);
  if (!archive) return fail(archive.error());
  auto sub = extract_subdir(artifact.extract_to);
  if (!sub) return fail(sub.error());
  TakeStep step{.archive = *archive,
                .destination = fetch.gate / *sub,
                .extract_to = artifact.extract_to,
                .sets = {},
                .paths = sources.base_paths,
                .checks = pack_checks(artifact)};
  for (const PackFile& file : artifact.files) {
    if (!sources.base.contains(file.path)) step.sets.keep.insert(file.path);
  }
  step.sets.backup = sources.base;
  steps.push_back(std::move(step));
  return {};
}

// Extracts the steps in order, deleting each archive after it; returns the
// manifest paths taken.
Result<std::vector<std::string>> extract_take_steps(const std::vector<TakeStep>& steps, JobProgress& progress) {
  std::vector<std::string> taken;
  for (const TakeStep& step : steps) {
    {
      ExtractingFlag flag(progress);
      auto written = run_extract(step.archive, step.destination, step.sets.keep, step.sets.backup, progress,
                                 "extract task panicked", step.checks);
      if (!written) return fail(written.error());
    }
    remove_file_or_empty_folder_quietly(step.archive);
    taken.insert(taken.end(), step.paths.begin(), step.paths.end());
  }
  return taken;
}

}  // namespace

Status check_translation_archives(const fs::path& gate, const ArtifactPlan& plan) {
  std::vector<std::pair<std::string, std::string>> archives;
  for (const PackStep& step : plan.packs) archives.emplace_back(step.artifact, step.extract_to);
  for (const PatchStep& step : plan.patches) archives.emplace_back(step.file, ".");
  std::set<std::string> fetched;
  for (const FetchTask& task : plan.fetch.tasks) fetched.insert(task.path);
  std::vector<fs::path> drop;
  for (const auto& [name, unused] : archives) {
    if (!fetched.contains(name)) continue;
    if (auto rel = safe_relative_path(name)) drop.push_back(gate / *rel);
  }
  for (const auto& [archive, extract_to] : archives) {
    auto rel = safe_relative_path(archive);
    if (!rel) return fail(rel.error());
    if (Status st = check_scope_or_drop(gate / *rel, extract_to, drop); !st) return st;
  }
  return {};
}

Result<fs::path> extract_subdir(std::string_view extract_to) {
  if (extract_to.empty() || extract_to == ".") return fs::path{};
  return safe_relative_path(extract_to);
}

namespace {

// The closing check, before the run's last records: every file of the
// release stands as a regular file, as when nothing removed one while the run
// went on; one the run fetched or updated in place also at its signed size
// (the run checked its bytes). The others are judged as the plan judged them,
// by their presence: hashing the whole gate again would double the run's
// time. A path a translation put in place is the translation's, not this
// release's.
Status check_artifacts_in_place(const ApplyRun& run) {
  std::set<std::string_view> fetched;
  for (const FetchTask& task : run.plan.fetch.tasks) fetched.insert(task.path);
  for (const GrfStep& step : run.plan.grf_steps) fetched.insert(step.artifact);
  std::vector<std::string> out;
  auto judge = [&](const std::string& path, std::uint64_t size) {
    if (is_overlaid(run.overlaid, path)) return;
    if (!file_in_place(run.gate, path, fetched.contains(path) ? std::optional(size) : std::nullopt)) {
      out.push_back(path);
    }
  };
  for (const Artifact& artifact : run.manifest.artifacts) {
    if (artifact.role == ArtifactRole::Grf) {
      judge(artifact.name, artifact.size);
      continue;
    }
    std::set<std::string> files;  // in a stable order for the message
    for (const auto& [path, digest] : gate_file_map(artifact)) files.insert(path);
    for (const std::string& path : files) judge(path, 0);  // never fetched whole
  }
  for (const LooseEntry& entry : run.manifest.loose) judge(entry.path, entry.size);
  return release_incomplete(std::vector<std::string_view>(out.begin(), out.end()));
}

}  // namespace

std::set<std::string> listed_paths(const ManifestV2& manifest) {
  std::set<std::string> listed;
  for (const Artifact& artifact : manifest.artifacts) {
    listed.insert(artifact.name);
    if (artifact.role != ArtifactRole::Pack) continue;
    for (auto& [path, digest] : gate_file_map(artifact)) listed.insert(path);
  }
  for (const LooseEntry& entry : manifest.loose) listed.insert(entry.path);
  return listed;
}

Result<ApplyOutcome> apply_v2(const fs::path& gate, std::string_view manifest_bytes, const ManifestV2& manifest,
                              const ArtifactPlan& plan, Installed& installed,
                              const std::shared_ptr<JobProgress>& progress, bool take_updates,
                              const ReleaseFiles& base_files) {
  auto state_dir = state_dir_for(gate, manifest);
  if (!state_dir) return fail(state_dir.error());
  auto copy_dir = manifest_copy_dir(gate, manifest);
  if (!copy_dir) return fail(copy_dir.error());
  ApplyRun run(gate, manifest, plan, installed, *progress, take_updates, *state_dir, *copy_dir, base_files);

  // Translation archives are checked whole before anything is written, so a
  // refused release leaves the gate as it was.
  if (is_translation_scoped(manifest)) {
    if (auto st = check_translation_archives(gate, plan); !st) return fail(st.error());
  }
  // Every file of the other era's last install is that era's, not the
  // player's: its data archive, any other pack and its loose files.
  if (const auto era = other_era_channel(manifest.channel.value_or(""))) {
    if (auto other = previous_manifest(state_root(gate) / *era)) run.other_era = release_file_digests(*other);
  }
  // A first install of a channel of its own stores its file list before the
  // first file moves: a run ended part-way is then known file by file to the
  // next one, whichever release that installs. With an earlier copy the copy
  // keeps describing the last finished install until the end.
  if (run.scoped && !run.previous && (!plan.packs.empty() || !plan.patches.empty())) {
    if (auto st = save_manifest_copy(run.copy_dir, manifest_bytes); !st) return fail(st.error());
  }
  for (const PackStep& step : plan.packs) {
    if (auto st = apply_pack(run, step); !st) return fail(st.error());
  }
  for (const PatchStep& step : plan.patches) {
    if (auto st = apply_patch(run, step); !st) return fail(st.error());
  }
  if (auto st = check_artifacts_in_place(run); !st) return fail(st.error());
  if (auto st = save_grf_records(run); !st) return fail(st.error());
  if (auto st = save_manifest_copy(run.copy_dir, manifest_bytes); !st) return fail(st.error());
  remove_record_temporaries(run.state_dir);
  if (run.copy_dir != run.state_dir) remove_record_temporaries(run.copy_dir);
  return std::move(run.outcome);
}

Status refresh_manifest_copy(const fs::path& gate, const ManifestV2& manifest, std::string_view manifest_bytes) {
  auto state_dir = state_dir_for(gate, manifest);
  if (!state_dir) return fail(state_dir.error());
  auto copy_dir = manifest_copy_dir(gate, manifest);
  if (!copy_dir) return fail(copy_dir.error());
  const auto copy = read_manifest_copy(*copy_dir);
  if (!copy || *copy != manifest_bytes) {
    if (auto st = save_manifest_copy(*copy_dir, manifest_bytes); !st) return st;
  }
  remove_record_temporaries(*state_dir);
  if (*copy_dir != *state_dir) remove_record_temporaries(*copy_dir);
  return {};
}

Result<std::vector<std::string>> take_kept_updates(unsigned workers, bool verify_whole, const fs::path& gate,
                                                   const ManifestV2& manifest, const MirrorSet& mirrors,
                                                   const HttpClient& client,
                                                   const std::shared_ptr<JobProgress>& progress,
                                                   const ReleaseFiles& base_files) {
  const bool translation = is_translation_scoped(manifest);
  if (translation) {
    if (auto st = check_translation_manifest(AnyManifest{manifest}, *manifest.channel); !st) return fail(st.error());
  }
  // Every archive is fetched (and, for a translation, checked) before the
  // first is extracted, so a refused one leaves no file of the others written.
  const ArchiveFetch fetch{workers, verify_whole, gate, manifest, mirrors, client, progress};
  std::vector<TakeStep> steps;
  const OverlaidPaths overlaid = overlaid_for(gate, manifest);
  for (const Artifact& artifact : manifest.artifacts) {
    if (artifact.role != ArtifactRole::Pack) continue;
    auto sources = changed_file_sources(gate, artifact, overlaid);
    if (!sources) return fail(sources.error());
    if (auto st = add_take_steps(fetch, artifact, *sources, steps); !st) return fail(st.error());
  }
  if (translation) {
    std::vector<fs::path> drop;
    for (const TakeStep& step : steps) drop.push_back(step.archive);
    for (const TakeStep& step : steps) {
      if (auto st = check_scope_or_drop(step.archive, step.extract_to, drop); !st) return fail(st.error());
    }
  }
  const std::set<std::string> signed_list = signed_paths(manifest, base_files);
  std::vector<std::string> left_out;
  for (TakeStep& step : steps) {
    auto names = list_zip_entries(step.archive);
    if (!names) return fail(names.error());
    leave_out_unsigned(*names, step.checks, step.extract_to, signed_list, step.sets, left_out);
  }
  return extract_take_steps(steps, *progress);
}

}  // namespace qx
