#pragma once
// What one metadata read tells of a path, and the reads that name their
// promise: whether a link is followed, whether "absent" is certain. The
// callers above this layer never read metadata themselves.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/util.hpp"

namespace qx {

// One metadata read's answer. Times in nanoseconds since the epoch.
struct FileMeta {
  bool regular = false;  // a regular file
  bool folder = false;   // a folder
  bool link = false;     // a symbolic link (only from the reads that follow none)
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;  // how many names the file has
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  // The modification time in whole milliseconds; 0 before the epoch.
  std::uint64_t mtime_ms() const;
};

// Metadata of what `path` names, links followed; nullopt when it cannot be
// read for any reason.
std::optional<FileMeta> file_meta(const std::filesystem::path& path);
// Metadata of `path` itself: a link there is described, not followed.
std::optional<FileMeta> file_meta_nofollow(const std::filesystem::path& path);
// Metadata of the file open on `file`.
std::optional<FileMeta> file_meta(const UniqueFd& file);

// True only when the system says nothing stands at `path` (links followed):
// a read that fails for another reason (no permission, a broken mount) is
// no proof of absence.
bool surely_absent(const std::filesystem::path& path);
// The same for `path` itself, a link there counting as present.
bool surely_absent_nofollow(const std::filesystem::path& path);

// True when the folder `folder` is the root of a mounted file system: its
// parent lies on another device, or is the folder itself. False when either
// cannot be read.
bool is_mount_point(const std::filesystem::path& folder);

// Reads the metadata of many files of one tree, given by paths relative to
// it, holding one folder open at a time: a run of files in one folder costs
// one open and a relative read each, never a walk of the whole path. Links
// are followed, as an absolute read would. One per thread.
class TreeMetaReader {
 public:
  // `root_prefix`: the tree's folder with a trailing separator, or empty for
  // the working folder.
  explicit TreeMetaReader(std::string root_prefix);

  // Metadata of the file at `path` (a safe relative path); nullopt when it
  // cannot be read: missing, or a folder on the way is not one. A shortage of
  // descriptors never makes a file missing: the whole path is read instead.
  std::optional<FileMeta> read(const std::string& path);

 private:
  void enter(std::string_view parent);

  std::string path_;  // the root prefix, then a path under it
  std::size_t prefix_size_;
  std::string parent_;  // the folder entered last, relative to the root
  bool entered_ = false;
  UniqueFd folder_;  // open on parent_, if it could be opened
  bool short_of_descriptors_ = false;
};

// Holds an exclusive advisory lock (flock) on the file or folder open on
// `file`, waiting for it. The lock belongs to the open file description, so
// separate acquisitions exclude each other across threads as well as
// processes; closing the descriptor releases it. Io naming `path` on failure.
Status lock_exclusive(const UniqueFd& file, const std::filesystem::path& path);
// The same without waiting: false when another description holds it.
Result<bool> try_lock_exclusive(const UniqueFd& file, const std::filesystem::path& path);

// Opens a folder to hold it (a lock, a relative walk); links in `path` are
// followed. Io naming the path on failure.
Result<UniqueFd> open_folder(const std::filesystem::path& path);

// Opens only a regular file for reading: a link at `path` is not followed, a
// pipe is not waited on, and the descriptor is checked again, since the path
// may change in between. nullopt for anything else.
std::optional<UniqueFd> open_regular_read(const std::filesystem::path& path);

// Reads up to `out.size()` bytes at the file position (EINTR retried): the
// count read, 0 at the end. Io naming `path` on failure.
Result<std::size_t> read_some(const UniqueFd& file, std::span<char> out, const std::filesystem::path& path);
// Reads exactly `out.size()` bytes at `offset` with positional reads (the file
// position is not used). Io naming `path` on failure; a file that ends first
// fails with Io "{path}: unexpected end of file".
Status read_exact_at(const UniqueFd& file, std::span<std::byte> out, std::uint64_t offset,
                     const std::filesystem::path& path);

// The system's reason when no new file can be made in `folder`: a probe file
// named for this process is created there exclusively, no link followed, and
// removed at once. Nothing when one can.
std::optional<std::string> cannot_create_file_in(const std::filesystem::path& folder);

}  // namespace qx
