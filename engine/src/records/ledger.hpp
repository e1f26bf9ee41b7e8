// Staging files and resume ledgers. A download writes "<target>.qxpart" beside
// its target; a segmented one keeps "<target>.qxpart.ledger" beside that,
// marking the segments already in the staging file and verified, so a later
// run resumes where an interrupted one stopped.
//
// Pure file operations without shared state; any thread. Callers that share a
// ledger between workers guard it themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "records/strict_json.hpp"

namespace qx {

// The largest ledger read: a flag costs at most 6 bytes, so this holds
// millions of segments. A larger file reads as no ledger.
inline constexpr std::uint64_t kLedgerMaxBytes = 16ull << 20;

// The resume record of one segmented file.
struct Ledger {
  std::string file_sha256;    // the complete file's digest, as the manifest gives it
  std::uint64_t size = 0;     // the complete file's size
  std::uint64_t segment_size = 0;
  std::vector<bool> done;     // one flag per segment, true once written and verified

  bool operator==(const Ledger&) const = default;
  static constexpr auto json_fields() {
    return std::make_tuple(json::req("file_sha256", &Ledger::file_sha256), json::req("size", &Ledger::size),
                           json::req("segment_size", &Ledger::segment_size), json::req("done", &Ledger::done));
  }
};

// gate/<path> with ".qxpart" added to its file name; the error of
// safe_relative_path for an unsafe task path.
Result<std::filesystem::path> staging_path(const std::filesystem::path& gate, std::string_view path);

// Where a second copy of piece `index` of a download waits on disk while it
// races the first: the staging path followed by ".<index>.qxtmp", a working
// name no manifest path may take and one a later run clears away.
std::filesystem::path second_copy_path(const std::filesystem::path& staging, std::uint32_t index);

// The staging path's text followed by ".ledger".
std::filesystem::path ledger_path(const std::filesystem::path& staging);

// The ledger beside the staging file; none when it is missing, unreadable or
// malformed (nothing is reported).
std::optional<Ledger> read_ledger(const std::filesystem::path& staging);

// Replaces the ledger file with its compact form through the fresh
// temporary file "<ledger>.qxtmp" (replace_file, not flushed). Io on failure.
Status write_ledger(const Ledger& ledger, const std::filesystem::path& staging);

// Marks more segments done in the ledger this run already wrote with
// write_ledger: its text is rewritten in place, the old text's tail blanked,
// as flags only turn true and the text never grows. Falls back to
// write_ledger when the name holds no lone regular file of at least the new
// length (missing, a link, a file with other names). Io on failure.
Status update_ledger(const Ledger& ledger, const std::filesystem::path& staging);

// True when the ledger belongs to this file and run: same digest text, size
// and segment size, and one flag per segment (size / segment_size rounded up).
// A segment size of 0 never fits.
bool ledger_fits(const Ledger& ledger, std::string_view file_sha256, std::uint64_t size,
                 std::uint64_t segment_size);

}  // namespace qx
