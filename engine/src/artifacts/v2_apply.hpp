// The last stage of the artifact pipeline: extracting packs, applying data
// patches, recording installed artifacts and storing the manifest copy, while
// protecting files the player has customised; and taking those kept updates
// later on the player's request.
//
// Both entry points block the calling thread (the job's) and run hashing and
// extraction on it; they keep no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/gate_state.hpp"
#include "net/http_client.hpp"
#include "base/error.hpp"
#include "records/manifest_records.hpp"
#include "net/mirrors.hpp"
#include "sync/progress.hpp"
#include "artifacts/overlay.hpp"
#include "artifacts/v2_plan.hpp"

namespace qx {

struct ApplyOutcome {
  // Manifest paths of customised files left as the player has them (without
  // take updates), in the order found.
  std::vector<std::string> kept_paths;
  // Manifest paths of customised files saved as "<file>.bak" and replaced
  // (with take updates), in the order found.
  std::vector<std::string> backed_up_paths;
  // Gate paths of archive entries left out, in the order found: entries
  // their archive's signed list does not name, at a path the release lists
  // elsewhere, whose signed file was kept.
  std::vector<std::string> left_out_paths;
};

// The folder an artifact's "extract_to" names, relative to the gate: empty for
// "" and "."; otherwise safe_relative_path's answer (its refusal returned).
Result<std::filesystem::path> extract_subdir(std::string_view extract_to);

// Every gate-relative path the release ends with: the final files of each
// pack (a patch's changed file outlives its own removal of the same path),
// the loose files and the artifact names. No removal may touch these.
std::set<std::string> listed_paths(const ManifestV2& manifest);

// Holds every entry of the plan's pack and patch archives (present in the
// gate) to translation scope, by its gate-relative path (kind word "archive
// entry"); a name safe_relative_path refuses is refused with its text. On a
// refusal the release is refused whole: the refused archive and every other
// archive the plan fetched are deleted; archives that were already there
// stay. Reads only the archives' directories.
Status check_translation_archives(const std::filesystem::path& gate, const ArtifactPlan& plan);

// Carries out the pack and patch steps of `plan` (their archives are already
// in the gate), records every artifact in `installed` and in the manifest's
// state folder as it goes, records the GRF files of the run, and finally
// stores `manifest_bytes` as the product's manifest copy (manifest_copy_dir);
// for a manifest of a channel of its own without a copy yet, the copy is
// stored before the first pack or patch too. Each save
// writes only the artifacts this call changes, merged into the file under
// the gate's lock, so another job's artifacts on the same gate stay.
//
// The temporaries of the state folder's records an earlier crash left
// ("installed.json.tmp", "manifest.json.tmp") are removed at the end.
//
// For a manifest that is not a translation's, a path a translation put in
// place (overlay.hpp) is neither written nor removed, and not reported.
//
// Customised files (a present file whose digest is neither the new one, nor
// the one the artifact's previous state expects, nor one of the other
// translation era's files, nor one `base_files` (release_file_digests of
// the releases this one lays over, e.g. the client's release the gate holds
// and the one the mirrors offer) gives for its path) are left and listed in
// kept_paths, or with `take_updates` saved as "<file>.bak" and replaced.
// Pack files are checked for a manifest of a channel of its own, and for any
// other when the release moves the pack to another base version than its
// manifest copy records (not at its first extraction, nor at a repair of the
// same version); patch files always. A file a patch removes is deleted
// when its digest is the expected one, else renamed to "<file>.bak"; a path
// the release lists (listed_paths) is never removed. Where "<file>.bak" is
// not a file (a folder, a pipe, a link), the backup takes the first free
// "<file>.bak.N" (move_to_backup); a backup that cannot be made fails the
// run with that error, the player's file left in place.
//
// For a translation manifest every archive entry must lie in translation scope
// (kind word "archive entry"); all archives are checked before anything is
// written, and a refusal deletes the refused archive and every archive the
// run fetched, so the gate is left as it was before the run.
//
// An archive entry its archive's signed list ("files" of a pack, "changed"
// of a patch) does not name never replaces a file the release names
// elsewhere (a loose file, a file of another archive or step, an artifact)
// or a file `base_files` lists: it is left out, the signed file stays, and
// its gate path is listed in left_out_paths. Other unnamed entries are
// extracted as before. Taking kept updates leaves such entries out the same
// way (its `base_files` as here).
//
// Every file a pack or patch puts in place is checked against the release's
// digest as it is written, before the artifact is recorded applied: an
// archive that lacks a listed file fails before anything of it is written
// (Integrity "{path}: missing from the archive"), an entry whose bytes differ
// fails without replacing its file (Integrity "{path}: sha256 mismatch");
// {path} is gate-relative. The pack then stays recorded as not applied.
//
// Before the run's GRF records and the manifest copy are written, the closing
// check: every file of the release (pack files, GRF artifacts, loose files;
// a path a translation put in place for a manifest that is not a
// translation's left out) must stand as a regular file, and one the plan
// fetched or updated in place at its signed size; else "sync aborted:
// {path}: incomplete" (release_incomplete), as when something removed a file
// while the run went on.
//
// Failures: "unsafe path: {}"; installed.json and manifest copy saves (Io);
// reading a present file (Io); the extractor's errors; "hash task panicked",
// "extract task panicked", "patch extract task panicked"; the scope error.
// Steps done before a failure stay done.
Result<ApplyOutcome> apply_v2(const std::filesystem::path& gate, std::string_view manifest_bytes,
                              const ManifestV2& manifest, const ArtifactPlan& plan, Installed& installed,
                              const std::shared_ptr<JobProgress>& progress, bool take_updates,
                              const ReleaseFiles& base_files = {});

// For a gate whose every artifact is already at the release: makes the
// product's manifest copy hold `manifest_bytes` (rewritten only when it
// differs or is missing, as after a crash between the last installed record
// and the copy) and removes the records' stale temporaries. Errors: unsafe
// channel, or the copy's write (Io); nothing else changes on disk.
Status refresh_manifest_copy(const std::filesystem::path& gate, const ManifestV2& manifest,
                             std::string_view manifest_bytes);

// For a gate that is otherwise current: every pack file (final digests of the
// manifest) present with other content is fetched again from the latest
// archive that carries it (the latest patch changing it, else the base
// archive) and written (checked against its digest as it is written), the
// player's version saved as "<file>.bak". Missing files, GRF artifacts and
// loose files are not looked at. Returns the taken gate-relative paths (a path
// a translation put in place is left to it, for a manifest that is not a
// translation's): per archive in byte order, patches before the base archive
// of the same artifact, artifacts in manifest order. Writes neither the
// installed record nor the manifest copy. Every archive is fetched before
// the first is extracted; for a translation every entry of every archive is
// held to translation scope first, and a refusal deletes those archives and
// writes no file. The first error ends the call (files taken from earlier
// archives stay taken).
Result<std::vector<std::string>> take_kept_updates(unsigned workers, bool verify_whole,
                                                   const std::filesystem::path& gate, const ManifestV2& manifest,
                                                   const MirrorSet& mirrors, const HttpClient& client,
                                                   const std::shared_ptr<JobProgress>& progress,
                                                   const ReleaseFiles& base_files = {});

}  // namespace qx
