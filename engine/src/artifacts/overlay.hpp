// The files a translation puts over the client's. A path that an applied
// translation era put in place belongs to the translation: the client's sync,
// verify and status leave it alone (nothing is fetched, replaced, removed or
// counted as damage there) for as long as the manifest copy of some era in
// the gate ships it. Once no era ships it (an era switch dropped it, or the
// era's state folder is gone), the path is the client's again, and the
// client's next sync or verify puts the client's bytes back.
//
// Paths are compared in the form safe_relative_path gives them ('/'-joined);
// an unsafe path is never anybody's overlay.
//
// Reads the gate's state files (blocking); keeps no state; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/v2_plan.hpp"
#include "records/manifest_records.hpp"

namespace qx {

using OverlaidPaths = std::set<std::string>;

// The compared form of a gate-relative path; none when it is unsafe.
std::optional<std::string> overlay_key(std::string_view path);

// Every gate-relative path the translation eras' manifest copies in the gate
// ship: each pack's final files (under its extract folder), each GRF archive
// and each loose file; empty when no era is applied. Left out is a pack or
// loose path whose file holds the bytes the client's recorded release
// (recorded_client_files) lists there, when no era's copy gives it those
// bytes: that file is an older client's, not the translation's, and the
// client's sync updates it like any other. Hashes only such files.
OverlaidPaths translation_paths(const std::filesystem::path& gate);

// The client's files as the gate's own record of its last applied release
// lists them (the state folder's "manifest.json", schema 1 or 2 to 4, whose
// product is "client"), as release_file_digests gives them; none when
// there is no readable record of the client's.
std::optional<ArtifactFileMap> recorded_client_files(const std::filesystem::path& gate);

// translation_paths for a manifest of the client's side (a product that is
// not a translation); empty for a translation manifest, which judges its own
// files.
OverlaidPaths overlaid_for(const std::filesystem::path& gate, const ManifestV2& manifest);

bool is_overlaid(const OverlaidPaths& overlaid, std::string_view path);

// The digest each file of a release has once it is installed, keyed by
// overlay_key: a schema 1 release's listed files; a schema 2 to 4 release's
// pack files (gate_file_map) and loose files. Unsafe paths are left out.
ArtifactFileMap release_file_digests(const AnyManifest& manifest);

// Whether a gate-relative path is a file of the release (release_file_digests
// names it); the test holds its own copy of the list.
std::function<bool(std::string_view path)> names_release_file(const AnyManifest& manifest);

// True when `digests` (release_file_digests) holds `digest` for `path`.
bool holds_digest(const ArtifactFileMap& digests, std::string_view path, std::string_view digest);

// Several releases' files (release_file_digests each), e.g. the client's
// release a gate holds and the one the mirrors offer.
using ReleaseFiles = std::vector<ArtifactFileMap>;

// holds_digest for any of them.
bool any_holds_digest(const ReleaseFiles& releases, std::string_view path, std::string_view digest);
// True when any of them lists `path` (overlay_key form).
bool any_lists(const ReleaseFiles& releases, std::string_view path);

// The schema 1 manifest without the files and removed paths in `overlaid`
// (totals unchanged).
Manifest without_overlaid(const Manifest& manifest, const OverlaidPaths& overlaid);

// The schema 1 manifest a gate's own files follow: the offered one itself
// while nothing is overlaid, so a large client's file list is not copied;
// else without_overlaid's copy. `offered` must outlive it.
class OwnManifest {
 public:
  OwnManifest(const Manifest& offered, const OverlaidPaths& overlaid);
  const Manifest& get() const { return trimmed_ ? *trimmed_ : offered_; }

 private:
  const Manifest& offered_;
  std::optional<Manifest> trimmed_;
};

// Drops from an artifact plan the whole-file and segment tasks and the
// deletions of paths in `overlaid`, and the bytes of the dropped tasks.
void drop_overlaid(ArtifactPlan& plan, const OverlaidPaths& overlaid);

}  // namespace qx
