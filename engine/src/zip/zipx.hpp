// The program's own zip extractor for pack artifacts and data patches.
//
// It reads only what those archives use: an end record in the last 22 bytes
// (no archive comment), a central directory of 32-bit records (no ZIP64), and
// entries stored (method 0) or compressed with Zstandard (method 93). The
// central directory's sizes and CRC-32 govern; local headers are used only to
// find the data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace qx {

struct JobProgress;

// What the release says one entry must hold: the SHA-256 of its bytes
// (hex), and the path that names it in a failure (its gate-relative path).
struct ExpectedEntry {
  std::string sha256;
  std::string path;
};
// Keyed by entry name, as the archive writes it.
using EntryChecks = std::unordered_map<std::string, ExpectedEntry>;

// What one extraction holds its archive to.
struct ExtractChecks {
  // The digests of the entries it names (see extract_zip).
  const EntryChecks* entries = nullptr;
  // When set, the SHA-256 (hex, either case) of the archive file itself and
  // the path a mismatch names. The digest is computed from the bytes the
  // extraction reads anyway (the gaps between entries, the directory and
  // kept entries read beside them), so the archive is read once. Implies
  // all_or_nothing.
  const ExpectedEntry* archive = nullptr;
  // Every entry waits in its checked temporary file until the whole run has
  // passed, and only then are they put in place (backups first), in
  // directory order: a failure anywhere puts nothing in place.
  bool all_or_nothing = false;
};

// Extracts every entry of `archive` into `destination`, in directory order.
//
// - An entry whose name is in `keep` is skipped unread (not even verified).
// - Every other entry is decoded into "<target>.qxtmp" beside its target,
//   checked against the directory's uncompressed size and CRC-32, and only
//   then renamed over the target. A damaged entry never replaces a file and
//   never leaves its ".qxtmp" behind.
// - When the name is in `backup` and the target exists, the target is first
//   renamed to "<target>.bak" (replacing an older one; where that name is
//   not a file, the first free "<target>.bak.N", move_to_backup).
// - Names are matched exactly as the archive writes them (decoded as UTF-8,
//   invalid sequences replaced by U+FFFD) and must pass safe_relative_path.
//
// - When `checks` names the entry, its SHA-256 is computed as it is written
//   and compared (hex, either case) before the rename: an entry whose bytes
//   differ never replaces a file and fails the run with Integrity
//   "{path}: sha256 mismatch" (the check's path).
//
// Returns the number of files written. The first failure ends the run;
// earlier entries stay written (no rollback), except with all_or_nothing
// (below), where a failed run leaves no file put in place or backed up. Failures: kind Other for a
// malformed archive ("{archive}: too small to be a zip", "... EOCD not at end
// of file", "... malformed central directory", "... truncated central name",
// "... zip64 not supported", "{entry}: bad local header", "{entry}: unsupported
// zip method {n}", "{entry}: zstd init: ...", "{entry}: zstd decode: ...",
// "unsafe path: {entry}"); kind Integrity for "{entry}: unpacked size mismatch"
// and "{entry}: crc32 mismatch"; kind Io for system errors.
//
// Memory use is fixed (the central directory plus about 12 MiB of buffers),
// whatever the entry sizes. `progress`, when given, must outlive the call: its
// extract_total is set to the entry count, extract_done reset to 0 and raised
// by 1 per entry (kept entries included) as the entry is taken up on disk, so
// after a failure it counts the entries up to the failed one. Once its cancel
// flag is set the run ends before the next entry with "cancelled" (a failure
// like any other: with all_or_nothing nothing is put in place). Blocking; one
// call per thread, any thread. Each call reads the archive and writes the
// files through two helper threads of its own, joined before it returns; all
// effects on disk still happen entry by entry, in directory order.
Result<std::uint64_t> extract_zip(const std::filesystem::path& archive,
                                  const std::filesystem::path& destination,
                                  const std::set<std::string>& keep,
                                  const std::set<std::string>& backup,
                                  JobProgress* progress, const EntryChecks* checks = nullptr);

// extract_zip held to `checks`. With all_or_nothing every temporary file of
// the run exists at once before the first rename (disk room for the whole
// archive's contents beside the files they replace). With `checks.archive`,
// an archive whose bytes differ fails with Integrity "{path}: sha256
// mismatch" (the check's path) once every entry has passed its own checks.
Result<std::uint64_t> extract_zip(const std::filesystem::path& archive,
                                  const std::filesystem::path& destination,
                                  const std::set<std::string>& keep,
                                  const std::set<std::string>& backup,
                                  JobProgress* progress, const ExtractChecks& checks);

// extract_zip with empty keep and backup sets: every file is overwritten.
Result<std::uint64_t> extract_zip_all(const std::filesystem::path& archive,
                                      const std::filesystem::path& destination,
                                      JobProgress* progress, const EntryChecks* checks = nullptr);

// The entry names of `archive`'s central directory, in directory order and
// decoded as extract_zip decodes them. Reads only the end record and the
// directory, with extract_zip's checks and failure texts for them ("{archive}:
// too small to be a zip", "... EOCD not at end of file", "... malformed central
// directory", "... truncated central name", "... zip64 not supported"; kind Io
// for system errors). Blocking; any thread.
Result<std::vector<std::string>> list_zip_entries(const std::filesystem::path& archive);

// The ZIP format's CRC-32 (reflected 0xEDB88320, initial and final complement).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
std::uint32_t crc32(std::string_view bytes);

}  // namespace qx
