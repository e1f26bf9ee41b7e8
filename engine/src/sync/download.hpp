// The fetch part of a plan in one gate: removed files deleted, existing files
// that need only some segments turned into staging files, and a set of
// download workers over one shared queue of tasks, each picking a mirror by
// rate and load, fetching segments into staging files (resumable through
// their ledgers) or whole files, and putting finished files in place. The
// largest files go first; once the queue is empty, a piece a slow mirror
// still holds may be fetched again from a faster one (sync/piece_race.hpp).
//
// Threads: download_all starts max(1, workers) std::jthreads and joins them
// before it returns. The workers meet only at the queue lock, the `files`
// lock (held across the first touch of a file), each file's ledger lock, the
// race board's lock, each piece race's lock and the JobProgress text locks;
// no code holds two of them at once, and none is held across a network wait,
// a sleep or hashing (a piece race's waits release its lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "records/ledger.hpp"
#include "base/error.hpp"
#include "base/util.hpp"
#include "net/mirrors.hpp"
#include "sync/plan.hpp"
#include "sync/progress.hpp"

namespace qx {

struct PieceRace;

// Times a failed task goes back to the queue; its next failure fails the run.
inline constexpr std::uint32_t kMaxTaskRetries = 14;
// Consecutive passes without a usable mirror that a worker waits out.
inline constexpr std::uint32_t kMaxMirrorMisses = 30;

// One segmented target file of a run, made by the first worker that takes a
// piece of it and kept for the rest of the run.
struct FileState {
  std::filesystem::path staging;
  std::filesystem::path target;
  // The staging file, opened and checked once when the state is made: every
  // segment is written through it, never through the name, so nothing put
  // in the name's place later (a link to a file outside the gate) receives
  // a byte. Closed once the file is in place.
  UniqueFd file;
  std::mutex ledger_mu;  // guards `ledger` and the ledger file's writes
  Ledger ledger;
  // Set by the worker that finishes the file (hash, rename); cleared again
  // when finishing fails in a way a retry can mend.
  std::atomic<bool> finishing{false};
};

// The largest second copy of a piece held in memory; a larger one waits in
// a file beside its target. A worker runs one second copy at a time, so the
// memory second copies hold stays under this times the worker count.
inline constexpr std::uint64_t kSecondCopyMemoryLimit = 4ull << 20;

// The segment fetches under way, which an idle worker near the end of a run
// may fetch a second time from a faster mirror (sync/piece_race.hpp).
struct RaceBoard {
  std::mutex mu;  // guards `open` and the two counts below it
  std::vector<std::shared_ptr<PieceRace>> open;
  // Pieces fetched a second time so far, and how many may be.
  std::uint32_t second_copies = 0;
  std::uint32_t second_copy_limit = 0;

  // Set before the workers start.
  std::uint64_t copy_memory_limit = kSecondCopyMemoryLimit;
  // Bytes second copies hold in memory now, and the most they held at once.
  std::atomic<std::uint64_t> copy_memory_held{0};
  std::atomic<std::uint64_t> copy_memory_peak{0};
};

// The shared state of one download_all call.
struct TransferState {
  explicit TransferState(HttpClient transfer_client) : client(std::move(transfer_client)) {}

  std::filesystem::path root;
  std::string product;
  HttpClient client;
  MirrorSet mirrors;
  std::shared_ptr<JobProgress> progress;
  std::uint64_t segment_size = 0;
  bool verify_whole = true;

  std::mutex queue_mu;
  std::deque<FetchTask> queue;

  std::atomic<std::uint64_t> remaining{0};
  std::atomic<bool> failed{false};

  std::mutex files_mu;
  std::map<std::string, std::shared_ptr<FileState>> files;

  RaceBoard races;

  // Test seam: when set, called by the worker before each task it runs
  // (a throw there is handled like any task that throws).
  std::function<void(const FetchTask&)> before_task;
  // Test seam: when set, starts the write-back of a finished staging file and
  // closes it in place of the real calls; an error fails the task as theirs
  // would.
  std::function<Status(UniqueFd&, const std::filesystem::path&)> close_staging;
};

// Appends `text` to the job's errors, then marks the run failed. Any thread.
void fail_run(TransferState& state, std::string text);

// One worker's loop: takes tasks until the run is complete, failed or
// cancelled (or `stop` is requested). Returns nothing; its work is in the
// shared records and on disk. Never throws: a task that throws fails the run
// with "{path}: internal error: {what}".
void download_worker(std::stop_token stop, const std::shared_ptr<TransferState>& state);

// Carries out the plan's deletions and tasks in `gate`. Returns success when
// every task finished, every file of the plan stands in place under its
// name and the gate's file system has been flushed (each file's write-back
// starts as it is finished; the one flush at the end waits for them all, so
// a record written after success never vouches for bytes still in memory);
// "cancelled" when the job was cancelled (this wins over failures); a failed
// flush: kind Io naming the gate; otherwise "sync aborted: " with the recorded failures joined by "; ".
// Errors before any worker starts: "unsafe path: {}" for a deleted or
// segmented path, a failed rename or ledger write of the delta staging.
// A run that ends early leaves staging files and ledgers for the next run.
Status download_all(const SyncPlan& plan, const std::filesystem::path& gate, std::string_view product,
                    unsigned workers, bool verify_whole, const HttpClient& client,
                    const MirrorSet& mirrors, const std::shared_ptr<JobProgress>& progress,
                    std::uint64_t segment_size);

}  // namespace qx
