#pragma once
// A folder held open and walked by names relative to it, never following a
// link: a link planted on the way after the folder was opened leads nowhere.
// What removes a tree of files (a gate's deletion) stands on this.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/util.hpp"

namespace qx {

// What stands at a name inside a held folder, the name itself not followed.
enum class EntryKind {
  Missing,   // nothing, or it cannot be read
  File,      // a regular file
  FileLink,  // a link that leads to a regular file
  Folder,    // a real folder (never a link to one)
  Other,     // anything else: a link elsewhere, a pipe, a device
};

// One open folder. Move-only; one thread at a time.
class HeldFolder {
 public:
  // Opens `path` (links in the path itself followed, as a player's folder
  // may be reached through one); nullopt when it is no folder.
  static std::optional<HeldFolder> open(const std::filesystem::path& path);

  // The real folder `name` inside this one; nullopt for a link or anything else.
  std::optional<HeldFolder> enter(const std::string& name) const;
  EntryKind kind_of(const std::string& name) const;
  // The entry names, without "." and ".."; empty when it cannot be listed.
  std::vector<std::string> names() const;
  // Removes the file or link `name` (never what a link leads to); false when
  // it could not.
  bool remove_file(const std::string& name) const;
  // Removes the empty folder `name`; false when it could not (not empty).
  bool remove_empty_folder(const std::string& name) const;

 private:
  explicit HeldFolder(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// What stands at `path` itself (a link there is not followed).
EntryKind entry_kind_at(const std::filesystem::path& path);
// Removes the empty folder at `path`; false when it could not.
bool remove_empty_folder_at(const std::filesystem::path& path);

}  // namespace qx
