// Carrying out an artifact plan in one gate: the downloads, the in-place GRF
// updates (tail pieces only, new header at the start, whole-file check), and
// the apply stage.
//
// run_v2 blocks the calling thread (the job's); download_all runs its own
// workers meanwhile. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "records/gate_state.hpp"
#include "net/http_client.hpp"
#include "base/error.hpp"
#include "records/manifest_records.hpp"
#include "net/mirrors.hpp"
#include "sync/progress.hpp"
#include "artifacts/v2_apply.hpp"
#include "artifacts/v2_plan.hpp"

namespace qx {

// The bytes of a GRF header text (white space at both ends ignored). Fails
// with Other "bad header_hex: Odd number of digits" or "bad header_hex:
// Invalid character '{c}' at position {i}" (the length is tested first).
Result<std::string> decode_header_hex(std::string_view text);

// Brings one GRF file up to date in place (a GRF with another name, or a
// link, is first replaced under its name by a copy of its own; the other
// file is never written): fetches the pieces from the first
// incomplete segment on (segment 0 never, when there are several), each from
// the ordered mirrors in turn, writes the header at offset 0, flushes, and
// checks the whole file. On success records {to, applied} in `installed` and,
// for this artifact only, in the gate's own state folder. A file that fails the check is
// deleted: Integrity "{name}: grf update whole-file check failed (wrong base
// version?) - removed for a clean re-download". A cancel stops at once with
// "cancelled". Other failures: "unsafe path: {}", Io, the last mirror's
// error, "no mirror reachable", the header text's error. A piece that no
// mirror delivers (a cancel included) is cut off before the step ends: what
// the step wrote from the piece's start on is truncated away (the file is
// never cut below its length before the step), so the next run fetches that
// piece again instead of starting after bytes that failed their check.
Status update_grf(const GrfStep& step, const std::filesystem::path& gate, const ManifestV2& manifest,
                  const MirrorSet& mirrors, const HttpClient& client, const std::shared_ptr<JobProgress>& progress,
                  Installed& installed);

// The whole run: download_all for the plan's tasks and deletions (not called
// when there are none), every GRF step in order, then apply_v2. The first
// error ends the run. A translation is checked whole before the gate
// changes: the manifest is held to translation scope, then its archives are
// fetched and every entry checked (check_translation_archives), and only
// then are removed paths deleted and loose files fetched; a refused release
// leaves the gate as it was (the archives it fetched deleted again).
// `base_files` as apply_v2's.
Result<ApplyOutcome> run_v2(ArtifactPlan plan, unsigned workers, bool verify_whole,
                            const std::filesystem::path& gate, const ManifestV2& manifest,
                            std::string_view manifest_bytes, const MirrorSet& mirrors, const HttpClient& client,
                            const std::shared_ptr<JobProgress>& progress, Installed& installed, bool take_updates,
                            const ReleaseFiles& base_files = {});

}  // namespace qx
