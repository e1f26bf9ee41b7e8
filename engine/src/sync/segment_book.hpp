// The segment bookkeeping of a download run: each segmented file's state and
// ledger, marking segments done, putting a finished file in place, turning
// existing targets into staging files before the run, and the final check
// that every file of the plan stands under its name. The worker queue that
// drives these is sync/download.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "sync/download.hpp"
#include "sync/plan.hpp"

namespace qx {

// Outcome of one task: bytes or an error; `fatal` errors fail the run at once
// instead of being retried.
struct TaskOutcome {
  Result<std::uint64_t> result;
  bool fatal = false;
};

inline TaskOutcome failed_task(EngineError error, bool fatal = false) {
  return {fail(std::move(error)), fatal};
}

// Makes the folders above `target`.
Status create_parent(const std::filesystem::path& target);

// The FileState of a segmented task's file, made on first touch under the
// `files` lock: folders, ledger (kept when it fits, else fresh), staging file
// opened without truncating and sized, ledger written.
Result<std::shared_ptr<FileState>> file_state_for(TransferState& state, const FetchTask& task);

// Whether segment `index` is marked done in the ledger, and whether every
// segment of the file is.
struct SegmentMark {
  bool done = false;
  bool file_complete = false;
};
SegmentMark segment_mark(FileState& file, std::uint32_t index);

// Marks segment `index` done and writes the ledger; returns whether every
// segment of the file is now done.
Result<bool> mark_segment_done(FileState& file, std::uint32_t index);

// Puts a complete staging file in place: optional whole-file check, old
// target removed, rename, ledger removed. Exactly one worker gets here per
// attempt (the one whose swap of `finishing` found it false). Returns `n`.
TaskOutcome finish_file(TransferState& state, FileState& file, const FetchTask& task, std::uint64_t n);

// Starts the write-back of a complete whole-file staging file and closes
// it, checking the close (or the state's close_staging seam).
Status close_whole_staging(TransferState& state, UniqueFd& file, const std::filesystem::path& staging);

// Puts a checked whole-file staging file in place (an old target removed);
// returns `n`, or the rename's error with the `n` bytes taken back.
TaskOutcome put_whole_file_in_place(TransferState& state, const std::filesystem::path& staging,
                                    const std::filesystem::path& target, std::uint64_t n);

// Turns every existing target that needs only some segments into its staging
// file with a ledger marking the other segments done. A staging file already
// beside an existing target is stale (the target was planned from its own
// bytes), so it goes first.
Status stage_existing_files(const SyncPlan& plan, const std::filesystem::path& gate,
                            std::uint64_t segment_size);

// The plan's files that do not stand under their own name in `gate` or still
// have a staging file beside them (work left undone), each path once.
std::vector<std::string> unfinished_files(const SyncPlan& plan, const std::filesystem::path& gate);

}  // namespace qx
