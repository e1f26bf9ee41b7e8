/*
 * Decides which gate paths belong to a translation and filters the client's manifests and plans by
 * that answer. translation_paths gathers paths from the era copies under the state root, then
 * gives back those whose bytes on disk show an older client file. The resulting set feeds
 * is_overlaid, on which without_overlaid and drop_overlaid rest. Paths are compared through
 * overlay_key, so the sets and digest maps must be keyed in that form. State is read afresh at
 * each call, and an unreadable copy counts as absent.
 */
#include "artifacts/overlay.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>
#include <variant>

#include "artifacts/v2_apply.hpp"
#include "base/file_hash.hpp"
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
    // A GRF archive stays in the gate as one file under its own name, while a pack's archive is
    // deleted after extraction and its files are what remain.
    if (artifact.role == ArtifactRole::Grf) {
      add_key(into, artifact.name);
      continue;
    }
    for (const auto& [path, digest] : gate_file_map(artifact)) add_key(into, path);
  }
  for (const LooseEntry& loose : manifest.loose) add_key(into, loose.path);
}

const std::string& manifest_product_of(const AnyManifest& manifest) {
  if (const auto* v1 = std::get_if<Manifest>(&manifest)) return v1->product;
  return std::get<ManifestV2>(manifest).product;
}

// True when the file at `path` holds the bytes `client` lists there and no
// era gives it those bytes: an older client's file, not the translation's.
bool holds_older_client(const fs::path& gate, const std::string& path, const ArtifactFileMap& client,
                        const ReleaseFiles& eras) {
  // Say the client lists digest A and the eras give B. A file holding A is the client's; one
  // holding B, or an edited C, stays the translation's. If an era also lists A, the bytes cannot
  // tell the two apart and the path stays overlaid. The map lookups come first so that the file is
  // hashed only when its digest can decide; a failed hash leaves the path with the translation.
  const auto listed = client.find(path);
  if (listed == client.end() || any_holds_digest(eras, path, listed->second)) return false;
  const fs::path file = gate / fs::path(path);
  if (!regular_file_at(file)) return false;
  auto digest = hash_file(file);
  return digest && digest->sha256 == listed->second;
}

}  // namespace

std::optional<std::string> overlay_key(std::string_view path) {
  auto rel = safe_relative_path(path);
  // An empty result would name the gate folder itself, so it is refused like an unsafe path.
  if (!rel || rel->empty()) return std::nullopt;
  return rel->generic_string();
}

OverlaidPaths translation_paths(const fs::path& gate) {
  OverlaidPaths paths;
  ReleaseFiles eras;
  std::error_code error;
  // A missing state root sets `error` and the loop does not start, which gives an empty set. The
  // increment overwrites `error`, so a failed is_directory skips that one entry and does not end
  // the walk.
  for (fs::directory_iterator it(state_root(gate), error), end; !error && it != end; it.increment(error)) {
    const std::string channel = it->path().filename().string();
    if (!is_translation_channel(channel) || !it->is_directory(error)) continue;
    auto bytes = read_file(it->path() / "manifest.json");
    if (!bytes) continue;
    auto copy = manifest_v2_from_bytes(*bytes);
    if (!copy) continue;
    add_manifest_paths(paths, *copy);
    eras.push_back(release_file_digests(*copy));
  }
  // With no era in place the client's record is neither read nor parsed.
  if (paths.empty()) return paths;
  const auto client = recorded_client_files(gate);
  if (!client) return paths;
  std::erase_if(paths, [&](const std::string& path) { return holds_older_client(gate, path, *client, eras); });
  return paths;
}

std::optional<ArtifactFileMap> recorded_client_files(const fs::path& gate) {
  // The client's copy lies directly in the state root, whereas each era's lies in a channel folder
  // below it.
  auto bytes = read_manifest_copy(state_root(gate));
  if (!bytes) return std::nullopt;
  auto peek = schema_peek_from_bytes(*bytes);
  if (!peek) return std::nullopt;
  std::optional<AnyManifest> copy;
  // The schema number picks the parser, and the in_place_index picks the matching alternative of
  // AnyManifest: 0 for Manifest, 1 for ManifestV2.
  if (peek->schema == 1) {
    if (auto v1 = manifest_from_bytes(*bytes)) copy.emplace(std::in_place_index<0>, std::move(*v1));
  } else if (auto v2 = manifest_v2_from_bytes(*bytes)) {
    if (!is_translation_scoped(*v2)) copy.emplace(std::in_place_index<1>, std::move(*v2));
  }
  if (!copy || manifest_product_of(*copy) != "client") return std::nullopt;
  return release_file_digests(*copy);
}

OverlaidPaths overlaid_for(const fs::path& gate, const ManifestV2& manifest) {
  // Without this a translation would find its own files in the overlay and skip them when it
  // updates or checks itself.
  if (is_translation_scoped(manifest)) return {};
  return translation_paths(gate);
}

bool is_overlaid(const OverlaidPaths& overlaid, std::string_view path) {
  if (overlaid.empty()) return false;
  auto key = overlay_key(path);
  return key && overlaid.contains(*key);
}

ArtifactFileMap release_file_digests(const AnyManifest& manifest) {
  ArtifactFileMap digests;
  const auto add = [&](std::string_view path, std::string digest) {
    // Compared with hash_file's lower-case text.
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The last entry for a path wins. Loose files are added after packs, so a loose entry replaces
    // a pack's digest for the same path.
    if (auto key = overlay_key(path)) digests.insert_or_assign(std::move(*key), std::move(digest));
  };
  if (const auto* v1 = std::get_if<Manifest>(&manifest)) {
    for (const FileEntry& file : v1->files) add(file.path, file.sha256.str());
    return digests;
  }
  const auto& v2 = std::get<ManifestV2>(manifest);
  for (const Artifact& artifact : v2.artifacts) {
    // GRF archives get no digest here, although add_manifest_paths does list their paths.
    if (artifact.role != ArtifactRole::Pack) continue;
    for (const auto& [path, digest] : gate_file_map(artifact)) add(path, digest);
  }
  for (const LooseEntry& loose : v2.loose) add(loose.path, loose.sha256);
  return digests;
}

std::function<bool(std::string_view path)> names_release_file(const AnyManifest& manifest) {
  // The map is shared because std::function may be copied: each copy points to the same list,
  // which also outlives `manifest`.
  auto digests = std::make_shared<const ArtifactFileMap>(release_file_digests(manifest));
  return [digests](std::string_view path) {
    const auto key = overlay_key(path);
    return key && digests->contains(*key);
  };
}

// The comparison is exact, so `digest` must be lower-case hex as release_file_digests stores it.
bool holds_digest(const ArtifactFileMap& digests, std::string_view path, std::string_view digest) {
  if (digests.empty()) return false;
  const auto key = overlay_key(path);
  if (!key) return false;
  const auto it = digests.find(*key);
  return it != digests.end() && it->second == digest;
}

bool any_holds_digest(const ReleaseFiles& releases, std::string_view path, std::string_view digest) {
  return std::any_of(releases.begin(), releases.end(),
                     [&](const ArtifactFileMap& files) { return holds_digest(files, path, digest); });
}

bool any_lists(const ReleaseFiles& releases, std::string_view path) {
  const auto key = overlay_key(path);
  if (!key) return false;
  return std::any_of(releases.begin(), releases.end(),
                     [&](const ArtifactFileMap& files) { return files.contains(*key); });
}

Manifest without_overlaid(const Manifest& manifest, const OverlaidPaths& overlaid) {
  if (overlaid.empty()) return manifest;
  Manifest kept = manifest;
  std::erase_if(kept.files, [&](const FileEntry& file) { return is_overlaid(overlaid, file.path); });
  // The removed list is filtered too; otherwise a path the client has dropped but a translation
  // now ships would be deleted from under it.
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
    // Copied while the task is still whole, since erase_if may move later tasks over it.
    dropped.push_back(task);
    return true;
  });
  // The min keeps the total from going below zero: 500 bytes less 120 dropped leaves 380, while
  // 100 less 120 leaves 0. Pack and patch steps stay in the plan, as apply_v2 itself holds back
  // their overlaid entries.
  plan.fetch.bytes -= std::min(plan.fetch.bytes, plan_bytes(dropped));
  std::erase_if(plan.fetch.delete_paths, [&](const std::string& path) { return is_overlaid(overlaid, path); });
}

}  // namespace qx
