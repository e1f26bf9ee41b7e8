// The end of a download run held by a slow mirror: once the queue is empty,
// an idle worker fetches a piece again from a faster mirror when the slow one
// would land it later than the fast one could fetch it afresh. The two copies
// race; the first that passes its segment check wins, and only the winner's
// bytes reach the staging file:
// - the first copy streams into the staging file as any piece (or whole
//   file) does; it is stopped once the second copy has won, and the second
//   copy writes only after the first has stopped writing (and, for a whole
//   file, dropped its staging file or left it complete and checked);
// - the second copy streams into memory of its own when the piece is within
//   the board's copy_memory_limit, else into a fresh file beside the target
//   (second_copy_path), and is dropped when the first copy wins. A whole file
//   on disk is checked and closed before it may win, and then renamed into
//   place as a first copy's staging file would be.
// Either way a segment is marked done once, by the winner, so a kill at any
// point leaves the ledger as true as a run without a race would; and the
// job's done_bytes holds the piece once: the first copy counts as it
// streams, the second only once it has won, after the first copy's bytes
// were taken back.
//
// Threads: any worker of the run; see download.hpp for the locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "net/mirrors.hpp"
#include "sync/download.hpp"
#include "sync/plan.hpp"
#include "sync/segment_book.hpp"

namespace qx {

// A piece is not worth fetching twice when the slow copy should land within
// this, whatever the fast mirror could do.
inline constexpr std::chrono::milliseconds kLeastWorthRefetching{1000};

// One segment fetch under way, on the race board while it runs.
struct PieceRace {
  PieceRace(FetchTask piece, MirrorPtr from) : task(std::move(piece)), mirror(std::move(from)) {}

  const FetchTask task;
  const MirrorPtr mirror;
  const MonoClock::time_point start = MonoClock::now();
  std::stop_source first_stop;
  std::stop_source second_stop;
  // Set on the board's lock when a second copy is taken on.
  std::atomic<bool> doubled{false};
  // Set on the board's lock when the second copy starts, cleared on `mu`.
  std::atomic<bool> second_running{false};

  enum class Winner : std::uint8_t { None, First, Second };
  std::mutex mu;  // guards the members below
  std::condition_variable changed;
  Winner winner = Winner::None;
  bool first_writing = true;
  // The piece's outcome as the second copy ended it, for the first copy's task.
  std::optional<TaskOutcome> handed;
};

// The first copy's side of a race, for the length of its fetch: on the board
// from construction until settle (or destruction).
class FirstCopy {
 public:
  FirstCopy(TransferState& state, const FetchTask& task, MirrorPtr mirror, std::stop_token worker_stop);
  FirstCopy(const FirstCopy&) = delete;
  FirstCopy& operator=(const FirstCopy&) = delete;
  ~FirstCopy();

  // The token the fetch runs under: the worker's, or the second copy winning.
  std::stop_token stop_token() const { return race_->first_stop.get_token(); }

  // Called once the fetch has returned and the staging file is closed, with
  // the fetch's result. None: this copy's result stands (the caller marks the
  // piece or accounts the failure as usual). Otherwise the second copy won,
  // and this is the outcome of the piece (the bytes this copy counted have
  // been taken back). A failed first copy waits for a second copy still
  // running, which may yet land the piece.
  std::optional<TaskOutcome> settle(const Result<std::uint64_t>& fetched);

 private:
  struct StopFirst {
    std::stop_source source;
    void operator()() const { source.request_stop(); }
  };
  void leave_board();

  TransferState& state_;
  std::shared_ptr<PieceRace> race_;
  std::stop_callback<StopFirst> link_;
  bool settled_ = false;
};

// Run by a worker that found the queue empty. When a piece under way on one
// mirror would land later than the best mirror for a new transfer could
// fetch it again (and at least kLeastWorthRefetching from now), and fewer
// than the board's limit of pieces have been fetched twice, fetches it again
// there and, when this copy wins, writes it, marks it and finishes its file.
// Returns whether it fetched (false: nothing worth it, the worker waits).
bool refetch_slow_piece(std::stop_token stop, TransferState& state);

}  // namespace qx
