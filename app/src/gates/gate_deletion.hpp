// Deleting what the program installed into a gate: the files its hash cache
// and its manifest copies name, its state folder, and the folders this
// leaves empty.
//
// Paths are resolved inside the gate folder one component at a time without
// following symbolic links: a link in the middle of a path ends that path, a
// link at its end is removed as a link (and only when it names a regular
// file), and no link is ever entered. Every file or folder error is ignored:
// what cannot be removed stays and is not counted.
//
// Blocking file work; any thread. Keeps no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace qx {

struct DeleteCounts {
  std::uint64_t cleared_dirs = 0;
  std::uint64_t deleted_files = 0;
  bool operator==(const DeleteCounts&) const = default;
};

// Removes `folder`/`relative` when the path is safe (safe_relative_path) and
// a regular file stands there, adding 1 to `counter` on success. Unsafe
// paths, missing files, folders and failures are skipped silently. When
// `emptied` is given, the '/'-joined parent folder of a removed file is added
// to it ("" for the folder itself).
void remove_file_counted(const std::filesystem::path& folder, std::string_view relative, std::uint64_t& counter,
                         std::set<std::string>* emptied = nullptr);

// Removes the folders under `folder` that are empty once their subfolders
// have been handled and that this deletion emptied: `emptied` names the
// folders ('/'-joined, relative) something was removed from; a folder whose
// removed subfolder was its last entry counts as emptied too. `folder` itself
// is removed whenever it ends up empty. Gives the number of folders removed.
std::uint64_t remove_empty_dirs(const std::filesystem::path& folder, const std::set<std::string>& emptied);

// The whole deletion of a gate: when its state folder ".quillarc" is a real
// folder, the files the hash cache lists, the files the manifest copies of
// schema 2 to 4 name (".quillarc/manifest.json", then each subfolder's: every
// product's and each translation era's; a pack's files taken under its
// extract folder, patch and loose paths as written, all relative to the gate), the
// state folder itself, then the emptied folders. The counts hold every file
// and folder removed, the state folder's own included once it is gone.
// Nothing at all when the state folder is missing or not a real folder.
DeleteCounts delete_gate(const std::filesystem::path& gate);

}  // namespace qx
