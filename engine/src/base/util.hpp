// Small file utilities every unit that touches a gate leans on: checking
// paths that came from outside, an owned file descriptor with positional
// writes, and replace-by-rename writes.
//
// Everything here is synchronous and keeps no shared state; any thread may
// call it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qx {

// The names of this program's own working files inside a gate. Nothing that
// comes from outside may take one of them (safe_relative_path).
inline constexpr std::string_view kStateFolderName = ".quillarc";  // the gate's state folder
inline constexpr std::string_view kStagingSuffix = ".qxpart";      // a download's staging file
inline constexpr std::string_view kLedgerSuffix = ".ledger";       // added to a staging file's name
inline constexpr std::string_view kExtractTempSuffix = ".qxtmp";   // an archive entry being written

// Turns a '/'-separated path from a manifest, patch or archive into a relative
// local path. Refuses (kind Other, "unsafe path: <path>") an empty path, a
// leading '/', any '\' or ':', any control character (bytes 0x00-0x1F and
// 0x7F: the system would cut the path at a NUL), any empty, "." or ".."
// component, and a path that collides with the program's working files: a
// first component ".quillarc" (where the durable writes put their ".tmp"
// files too) or a last component ending in ".qxpart", ".qxpart.ledger" or
// ".qxtmp" (ASCII letter case ignored for these names, as a case-folding file
// system would). Nothing is changed. Never touches the disk.
//
// The refusal shows the path unchanged, except that control characters are
// escaped C-style (\0, \t, \n, \r, else \xHH) so the text stays printable.
//
// Every caller passes a path from outside; the program's own paths are
// joined directly and never pass here, so these rules serve all callers.
Result<std::filesystem::path> safe_relative_path(std::string_view path);
// The same rules without building the path, for a caller that checks many.
bool is_safe_relative_path(std::string_view path);
// The refusal above, for callers that refuse a path on rules of their own.
EngineError unsafe_path_error(std::string_view path);

// An owned file descriptor, closed on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release();
  // Closes the held descriptor (errors of close are ignored) and holds `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a file for reading. Io error naming the path on failure.
Result<UniqueFd> open_read(const std::filesystem::path& path);

enum class OpenWrite : std::uint8_t {
  Existing,        // the file must exist; contents kept
  Create,          // created when missing; contents kept (staging files)
  CreateTruncate,  // created when missing; emptied
  // A staging file resumed in place: created when missing, contents kept; a
  // link there fails (ELOOP) rather than being written through.
  StagingResume,
  // A staging file being written: it must exist; a link there fails (ELOOP).
  StagingExisting,
};
// Opens a file for reading and positional writing (mode 0644 when created).
Result<UniqueFd> open_write(const std::filesystem::path& path, OpenWrite mode);

// Sets a file's length (grows with zeros or cuts). `path` names the error.
Status set_file_length(const UniqueFd& file, std::uint64_t length, const std::filesystem::path& path);
// The file's current length.
Result<std::uint64_t> file_length(const UniqueFd& file, const std::filesystem::path& path);

// Writes all of `data` at `offset` with positional writes (the file position
// is not used). A write error, or a write that reports zero bytes, fails with
// kind Io; `path` only names the error (empty: the system text alone).
Status write_all_at(const UniqueFd& file, std::span<const std::byte> data, std::uint64_t offset,
                    const std::filesystem::path& path = {});
Status write_all_at(const UniqueFd& file, std::string_view data, std::uint64_t offset,
                    const std::filesystem::path& path = {});

// Writes all of `data` at the file position, as a stream. Io naming `path`
// on failure (a write that takes nothing counts as a full device).
Status write_all(const UniqueFd& file, std::span<const std::byte> data, const std::filesystem::path& path);

// Flushes a file's data to the storage device.
Status sync_file(const UniqueFd& file, const std::filesystem::path& path);
// Flushes a folder's entries (after a rename or create in it).
Status sync_folder(const std::filesystem::path& folder);

// Metadata reads follow links, as the rest of the gate code does. A read that
// fails for any reason (missing, no permission, a file where a folder is
// expected) means "absent", never an error.
//
// True when anything stands at `path`.
bool path_exists(const std::filesystem::path& path);
// True when a regular file stands at `path`.
bool regular_file_at(const std::filesystem::path& path);
// What stands at `path`, from one metadata read: use it when the answer must
// come from the same read as the existence check.
struct PathInfo {
  bool regular = false;    // a regular file (not a folder or device)
  std::uint64_t size = 0;  // length in bytes
};
// nullopt when absent.
std::optional<PathInfo> path_info(const std::filesystem::path& path);

// Removals whose failure nobody acts on (the path may already be gone). They
// differ on folders:
// Removes a file or a link (unlink(2)); a folder stays.
void remove_file_quietly(const std::filesystem::path& path);
// Removes a file, a link or an empty folder; a folder with content stays.
void remove_file_or_empty_folder_quietly(const std::filesystem::path& path);

// rename(2): an existing file at `to` is replaced. Failure: kind Io,
// "rename {from} to {to}: {system text}"; nothing is moved.
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// The same for a finished temporary put in place over `target`: a failure
// names the target alone, "{target}: {system text}", the name the player
// knows the file by.
Status rename_onto(const std::filesystem::path& temp, const std::filesystem::path& target);

// Saves the player's version of the file at `target` before the release's
// replaces it: renames it to "<target>.bak" when nothing stands there or an
// older backup does (a regular file, replaced). When that name holds
// anything else (a folder, a pipe, a link), the first of "<target>.bak.1" to
// "<target>.bak.99" at which nothing stands is taken instead, so whatever is
// there is neither replaced nor written through. Returns the name used.
// Failures, with `target` left where it was: Io "{target}.bak: no free
// backup name" when none is free, and rename_path's error.
Result<std::filesystem::path> move_to_backup(const std::filesystem::path& target);

// How a replacing write reaches the storage device.
enum class Flush : std::uint8_t {
  None,     // left to the system: after a crash the old file or the new one, or an empty one
  Durable,  // the file flushed before the rename and the folder after it
};

// Replaces `path` in one step through the temporary file `temp`, made fresh
// as create_fresh makes it (a leftover or a link there is removed, never
// followed; the new file is created exclusively), written, closed with its
// result checked and renamed over `path`. A link standing at `path` is
// replaced by the rename, never written through. Readers see the old file or
// the new one, never a torn one. On failure the temporary file is removed
// and the error returned (kind Io); the old file is untouched unless the
// rename succeeded.
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view data,
                    Flush flush);

// replace_file through "<path>.tmp", flushed (Flush::Durable): for the
// records that say what is installed and the settings.
Status atomic_write(const std::filesystem::path& path, std::string_view data);

// replace_file through "<path>.tmp", not flushed: for files whose loss
// costs only work, never data.
Status write_file(const std::filesystem::path& path, std::string_view data);

// Reads a whole file. Io error naming the path on failure.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads one of the program's own records (settings, gate list, a gate's
// state files, ledgers, caches) as a planted file cannot make it hang, flood
// or lend it another file's bytes: opened without blocking (a pipe there
// does not wait for a writer) and without following a link at its name, read
// only when it is a regular file, and only up to `max_bytes`. Anything else
// fails with kind Io naming the path: "{path}: not a regular file" or
// "{path}: larger than {max_bytes} bytes".
Result<std::string> read_record_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Before a record file is replaced: when something stands at `path` (a link
// counts, whatever it points to) that read_record_file under `max_bytes`
// cannot read, or whose text `readable` refuses, renames it to "<path>.bad"
// (replacing an older one), so the player's old bytes are kept aside rather
// than overwritten. A failed rename fails with kind Io; a missing or readable
// file is left alone.
Status set_aside_unreadable(const std::filesystem::path& path, std::uint64_t max_bytes,
                            const std::function<bool(std::string_view)>& readable);

// A file that lives in memory only (it reaches no disk and goes with its last
// descriptor), read and written like any other. Io on failure.
Result<UniqueFd> create_memory_file(const char* name);

// Creates a staging file afresh: whatever stands at `path` (a leftover of an
// earlier run, or a link planted there) is removed, never followed, and the
// new file is created exclusively (O_EXCL | O_NOFOLLOW, mode 0644), open for
// reading and writing. A folder at `path` is not removed: Io error.
Result<UniqueFd> create_fresh(const std::filesystem::path& path);
// The same for a file written many times over, most often where nothing
// stands yet: the creation is tried first, and only when something stands
// there is it removed (never followed), or, when a folder above is missing,
// the folders made, before one more try. Open for writing only.
Result<UniqueFd> create_fresh_making_folders(const std::filesystem::path& path);

// A file that may be written in place: a regular file with no other name
// (a hard link would carry the writes to a file outside the gate). The file
// open on `file`, or what stands at `path` itself (a link there is not
// followed and does not count).
bool lone_regular_file(const UniqueFd& file);
bool lone_regular_file_at(const std::filesystem::path& path);
// True when `path` (not followed) still names the lone regular file open on
// `file`: nothing has been put in its place since it was opened.
bool names_open_file(const std::filesystem::path& path, const UniqueFd& file);

// Copies the first `length` bytes of `from` into `to` at the same offsets.
// Io naming `path` on failure, also when `from` is shorter.
Status copy_file_bytes(const UniqueFd& from, const UniqueFd& to, std::uint64_t length,
                       const std::filesystem::path& path);

// Gives the file at `existing` (a link there is not followed) the second
// name `name` (link(2)). Io "link {existing} to {name}: {reason}".
Status link_path(const std::filesystem::path& existing, const std::filesystem::path& name);

// Removes the file or link at `path` (unlink(2); a link itself, never its
// target). Nothing there is no error; anything else that stops it (a folder
// there) fails with kind Io naming the path.
Status remove_file(const std::filesystem::path& path);

// Copies the bytes of `from` into a fresh file `to` (made as create_fresh
// makes it) with permission bits `mode`, flushed to the device before the
// call returns. On failure `to` is removed and the error returned (kind Io).
Status copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);

// Sets the permission bits of the regular file at `path` and flushes its
// bytes and mode to the device. A link at `path` is refused, never followed,
// and a pipe is not waited on: Io "{path}: not a regular file" for anything
// but a regular file.
Status set_mode_flushed(const std::filesystem::path& path, unsigned mode);

// Closes a file, checking the result: a write error that shows only at close
// (a full disk, a network file system) fails with kind Io naming the path.
Status close_checked(UniqueFd& file, const std::filesystem::path& path);

}  // namespace qx
