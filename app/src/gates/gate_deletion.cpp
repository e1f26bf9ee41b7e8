#include "gates/gate_deletion.hpp"

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "artifacts/v2_apply.hpp"
#include "base/folder_walk.hpp"
#include "base/util.hpp"
#include "records/gate_state.hpp"
#include "records/manifest_records.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

// A regular file, or a link to one (removed as a link).
bool removable_file(const HeldFolder& folder, const std::string& name) {
  const EntryKind kind = folder.kind_of(name);
  return kind == EntryKind::File || kind == EntryKind::FileLink;
}

// Handles the subfolders of the open folder `dir` (relative path `rel`) and
// tells whether the folder is now empty and emptied by this deletion.
bool prune(const HeldFolder& folder, const std::string& rel, const std::set<std::string>& emptied,
           std::uint64_t& removed) {
  bool empty = true;
  bool lost_entry = emptied.contains(rel);
  for (const auto& name : folder.names()) {
    const EntryKind kind = folder.kind_of(name);
    if (kind == EntryKind::Missing) continue;  // unreadable entries are skipped
    if (kind != EntryKind::Folder) {
      empty = false;
      continue;
    }
    std::optional<HeldFolder> sub = folder.enter(name);
    std::string sub_rel = rel.empty() ? name : rel + "/" + name;
    if (sub && prune(*sub, sub_rel, emptied, removed) && folder.remove_empty_folder(name)) {
      ++removed;
      lost_entry = true;
      continue;
    }
    empty = false;
  }
  return empty && lost_entry;
}

// The gate-relative paths a schema 2 to 4 manifest copy names, in deletion
// order: a pack's own files lie under its extract folder.
std::vector<std::string> manifest_copy_paths(const fs::path& copy) {
  std::vector<std::string> paths;
  auto bytes = read_record_file(copy, kManifestCopyMaxBytes);
  if (!bytes) return paths;
  auto manifest = manifest_v2_from_bytes(*bytes);
  if (!manifest) return paths;
  for (const auto& artifact : manifest->artifacts) {
    if (artifact.role == ArtifactRole::Grf) {
      paths.push_back(artifact.name);
      continue;
    }
    for (const auto& [path, digest] : gate_file_map(artifact)) paths.push_back(path);
  }
  for (const auto& loose : manifest->loose) paths.push_back(loose.path);
  return paths;
}

bool is_real_dir(const fs::path& path) { return entry_kind_at(path) == EntryKind::Folder; }

bool is_real_file(const fs::path& path) { return entry_kind_at(path) == EntryKind::File; }

// S/manifest.json, then each real subfolder's "manifest.json" in listing order.
std::vector<fs::path> manifest_copies(const fs::path& state) {
  std::vector<fs::path> copies{state / "manifest.json"};
  std::error_code error;
  for (fs::directory_iterator it(state, error), end; !error && it != end; it.increment(error)) {
    const fs::path& sub = it->path();
    if (is_real_dir(sub) && is_real_file(sub / "manifest.json")) copies.push_back(sub / "manifest.json");
  }
  return copies;
}

// The files and folders of the state folder, itself included; links count
// as files and are never entered.
DeleteCounts count_tree(const fs::path& root) {
  DeleteCounts counts{1, 0};
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) ++counts.cleared_dirs;
    else ++counts.deleted_files;
  }
  return counts;
}

}  // namespace

void remove_file_counted(const fs::path& folder, std::string_view relative, std::uint64_t& counter,
                         std::set<std::string>* emptied) {
  auto safe = safe_relative_path(relative);
  if (!safe) return;
  std::vector<std::string> parts;
  for (const auto& part : *safe) parts.push_back(part.string());
  if (parts.empty()) return;
  std::optional<HeldFolder> dir = HeldFolder::open(folder);
  std::string parent_rel;
  for (std::size_t i = 0; dir && i + 1 < parts.size(); ++i) {
    dir = dir->enter(parts[i]);
    parent_rel += (parent_rel.empty() ? "" : "/") + parts[i];
  }
  if (!dir) return;
  const std::string& name = parts.back();
  if (!removable_file(*dir, name) || !dir->remove_file(name)) return;
  ++counter;
  if (emptied != nullptr) emptied->insert(parent_rel);
}

std::uint64_t remove_empty_dirs(const fs::path& folder, const std::set<std::string>& emptied) {
  std::optional<HeldFolder> dir = HeldFolder::open(folder);
  if (!dir) return 0;
  std::uint64_t removed = 0;
  std::set<std::string> with_root = emptied;
  with_root.insert("");  // the gate itself goes whenever it ends up empty
  bool empty = prune(*dir, "", with_root, removed);
  dir.reset();
  if (empty && remove_empty_folder_at(folder)) ++removed;
  return removed;
}

DeleteCounts delete_gate(const fs::path& gate) {
  DeleteCounts counts;
  fs::path state = state_root(gate);
  if (!is_real_dir(state)) return counts;
  std::set<std::string> emptied;
  for (const auto& [path, entry] : load_cache(gate).entries) {
    remove_file_counted(gate, path, counts.deleted_files, &emptied);
  }
  for (const auto& copy : manifest_copies(state)) {
    for (const auto& path : manifest_copy_paths(copy)) remove_file_counted(gate, path, counts.deleted_files, &emptied);
  }
  // The state folder is the program's too: what it held counts once it is
  // gone, so the player reads how much the deletion really removed.
  const DeleteCounts held = count_tree(state);
  std::error_code ignored;
  fs::remove_all(state, ignored);  // removes links inside as links
  counts.cleared_dirs = remove_empty_dirs(gate, emptied);
  if (!fs::exists(fs::symlink_status(state, ignored))) {
    counts.deleted_files += held.deleted_files;
    counts.cleared_dirs += held.cleared_dirs;
  }
  return counts;
}

}  // namespace qx
