#include "sync/piece_race.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/file_meta.hpp"
#include "base/util.hpp"
#include "base/write_back.hpp"
#include "net/ranged_fetch.hpp"
#include "records/ledger.hpp"

namespace qx {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr double kNever = std::numeric_limits<double>::infinity();

// A piece younger than this is never judged late: its mirror's rate says
// little yet.
constexpr Seconds kYoungestJudged{0.5};

std::uint64_t piece_bytes(const FetchTask& task) { return task.is_segment() ? task.length : task.size; }

// What one more transfer from `mirror` should take for `bytes`, in seconds;
// none when nothing is known of the mirror's speed.
std::optional<double> fresh_fetch_seconds(const Mirror& mirror, std::uint64_t bytes) {
  double rate = mirror_rate(mirror);
  if (rate <= 0) rate = mirror_recent_rate(mirror) / (static_cast<double>(mirror.inflight.load()) + 1.0);
  if (rate <= 0) return std::nullopt;
  return static_cast<double>(bytes) / rate;
}

// When the piece should land, in seconds from now, from what its mirror
// delivers per transfer lately; kNever when nothing arrives from it.
double seconds_to_land(const PieceRace& race, MonoClock::time_point now) {
  const Mirror& mirror = *race.mirror;
  const double per_transfer =
      mirror_recent_rate(mirror, now) / std::max(1.0, static_cast<double>(mirror.inflight.load()));
  if (per_transfer <= 0) return kNever;
  const double running = Seconds(now - race.start).count();
  return std::max(0.0, static_cast<double>(piece_bytes(race.task)) / per_transfer - running);
}

// The piece most worth a second copy from `fast`, marked as taken on; none
// when none is or the limit is reached.
std::shared_ptr<PieceRace> take_slow_piece(TransferState& state, const MirrorPtr& fast) {
  const auto now = MonoClock::now();
  std::lock_guard lock(state.races.mu);
  RaceBoard& board = state.races;
  if (board.second_copies >= board.second_copy_limit) return nullptr;
  std::shared_ptr<PieceRace> best;
  double best_late = 0;
  for (const std::shared_ptr<PieceRace>& race : board.open) {
    if (race->doubled.load() || race->mirror == fast || now - race->start < kYoungestJudged) continue;
    const auto fresh = fresh_fetch_seconds(*fast, piece_bytes(race->task));
    if (!fresh) continue;
    const double lands = seconds_to_land(*race, now);
    if (lands < 2 * *fresh || lands < Seconds(kLeastWorthRefetching).count()) continue;
    if (!best || lands > best_late) {
      best = race;
      best_late = lands;
    }
  }
  if (!best) return nullptr;
  best->doubled.store(true);
  best->second_running.store(true);
  board.second_copies += 1;
  return best;
}

// Hands the piece's outcome to the first copy's task when the second copy
// won; in every case tells the first copy the second has ended.
class SecondCopyEnd {
 public:
  explicit SecondCopyEnd(PieceRace& race) : race_(race) {}
  SecondCopyEnd(const SecondCopyEnd&) = delete;
  SecondCopyEnd& operator=(const SecondCopyEnd&) = delete;
  ~SecondCopyEnd() {
    std::lock_guard lock(race_.mu);
    if (race_.winner == PieceRace::Winner::Second && !race_.handed) {
      race_.handed = failed_task(EngineError::other(fmt::format("{}: internal error: piece left unwritten",
                                                                race_.task.path)));
    }
    race_.second_running.store(false);
    race_.changed.notify_all();
  }
  void hand(TaskOutcome outcome) {
    std::lock_guard lock(race_.mu);
    race_.handed = std::move(outcome);
  }

 private:
  PieceRace& race_;
};

// Whether the second copy takes the win; when it does, the first copy is
// stopped and this waits until it no longer writes.
bool claim_win(PieceRace& race) {
  {
    std::lock_guard lock(race.mu);
    if (race.winner != PieceRace::Winner::None) return false;
    race.winner = PieceRace::Winner::Second;
  }
  race.first_stop.request_stop();
  std::unique_lock lock(race.mu);
  race.changed.wait(lock, [&race] { return !race.first_writing; });
  return true;
}

// Copies bytes [offset, offset + length) of the second copy (in memory or
// in its file) into `file` at the same offsets.
Status copy_piece(const UniqueFd& piece, const UniqueFd& file, const std::filesystem::path& path,
                  std::uint64_t offset, std::uint64_t length) {
  GatheredWrites writes(file, offset, length, path);
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, GatheredWrites::kGatherBytes)), '\0');
  for (std::uint64_t done = 0; done < length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    if (!read_exact_at(piece, std::as_writable_bytes(std::span(buffer.data(), want)), offset + done, path)) {
      return fail(EngineError::io(fmt::format("{}: second copy of the piece could not be read", path.string())));
    }
    if (auto ok = writes.add(std::string_view(buffer.data(), want)); !ok) return ok;
    done += want;
  }
  return writes.finish();
}

// Where a second copy's bytes wait until the race is settled: memory for a
// piece within the board's limit (reserved on the board while held), else a
// fresh file beside the target, removed with the store (a won whole file has
// been renamed away by then).
class CopyStore {
 public:
  static Result<std::unique_ptr<CopyStore>> open(TransferState& state, const FetchTask& task);
  CopyStore(const CopyStore&) = delete;
  CopyStore& operator=(const CopyStore&) = delete;
  ~CopyStore();

  const UniqueFd& file() const { return file_; }
  UniqueFd& file() { return file_; }
  bool on_disk() const { return !path_.empty(); }
  // The file's name, or "memory".
  std::filesystem::path name() const { return on_disk() ? path_ : std::filesystem::path("memory"); }

 private:
  CopyStore(RaceBoard& board, UniqueFd file, std::filesystem::path path, std::uint64_t reserved)
      : board_(board), file_(std::move(file)), path_(std::move(path)), reserved_(reserved) {}

  RaceBoard& board_;
  UniqueFd file_;
  std::filesystem::path path_;
  std::uint64_t reserved_;
};

void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

Result<std::unique_ptr<CopyStore>> CopyStore::open(TransferState& state, const FetchTask& task) {
  RaceBoard& board = state.races;
  const std::uint64_t bytes = piece_bytes(task);
  if (bytes <= board.copy_memory_limit) {
    Result<UniqueFd> fd = create_memory_file("a piece");
    if (!fd) return fail(fd.error());
    raise_peak(board.copy_memory_peak, board.copy_memory_held.fetch_add(bytes) + bytes);
    return std::unique_ptr<CopyStore>(new CopyStore(board, std::move(*fd), {}, bytes));
  }
  auto staging = staging_path(state.root, task.path);
  if (!staging) return fail(staging.error());
  std::filesystem::path path = second_copy_path(*staging, task.index);
  // Made afresh: a leftover or a link at the name is removed, never followed.
  auto fd = create_fresh(path);
  if (!fd) return fail(fd.error());
  return std::unique_ptr<CopyStore>(new CopyStore(board, std::move(*fd), std::move(path), 0));
}

CopyStore::~CopyStore() {
  file_.reset();
  if (on_disk()) remove_file_quietly(path_);
  board_.copy_memory_held.fetch_sub(reserved_);
}

// A won whole file held in memory: a fresh staging file with its bytes, then
// in place.
TaskOutcome land_whole_from_memory(TransferState& state, const FetchTask& task, const UniqueFd& piece,
                                   std::uint64_t got) {
  auto rel = safe_relative_path(task.path);
  auto staging = staging_path(state.root, task.path);
  if (!rel || !staging) return failed_task(EngineError::other(fmt::format("unsafe path: {}", task.path)));
  auto fd = create_fresh(*staging);
  Status written = fd ? copy_piece(piece, *fd, *staging, 0, task.size) : Status(fail(fd.error()));
  if (written) written = close_whole_staging(state, *fd, *staging);
  if (!written) {
    state.progress->done_bytes.fetch_sub(got);
    remove_file_quietly(*staging);
    return failed_task(written.error());
  }
  return put_whole_file_in_place(state, *staging, state.root / *rel, got);
}

// A won whole file in its own file, already checked and closed: under the
// staging name (whatever the first copy left there is replaced), then in
// place.
TaskOutcome land_whole_from_disk(TransferState& state, const FetchTask& task, const CopyStore& copy,
                                 std::uint64_t got) {
  auto rel = safe_relative_path(task.path);
  auto staging = staging_path(state.root, task.path);
  if (!rel || !staging) return failed_task(EngineError::other(fmt::format("unsafe path: {}", task.path)));
  if (auto ok = rename_path(copy.name(), *staging); !ok) {
    state.progress->done_bytes.fetch_sub(got);
    return failed_task(ok.error());
  }
  return put_whole_file_in_place(state, *staging, state.root / *rel, got);
}

// The won piece written, marked and, when it was the file's last, the file
// finished: what the first copy's task would have done.
TaskOutcome land_piece(TransferState& state, const FetchTask& task, const UniqueFd& piece, std::uint64_t got) {
  auto file = file_state_for(state, task);
  if (!file) return failed_task(file.error());
  FileState& fs = **file;
  if (auto ok = copy_piece(piece, fs.file, fs.staging, task.offset, task.length); !ok) {
    state.progress->done_bytes.fetch_sub(got);
    return failed_task(ok.error());
  }
  auto marked = mark_segment_done(fs, task.index);
  if (!marked) return failed_task(marked.error());
  if (!*marked || fs.finishing.exchange(true)) return {std::uint64_t{0}, false};
  return finish_file(state, fs, task, 0);
}

// The second copy's fetch into its store; its bytes are counted only once
// it wins. A whole file on disk is also checked to be the file written and
// closed, as a first copy's is, before it may win.
Result<std::uint64_t> fetch_copy(TransferState& state, Mirror& fast, const FetchTask& task, CopyStore& copy,
                                 std::stop_token stop) {
  JobProgress& progress = *state.progress;
  if (task.is_segment()) {
    return fetch_range(state.client, fast, state.product, task.path, *task.segment_sha256, task.offset,
                       task.length, task.index, copy.file(), progress, stop, Counting::Caller);
  }
  auto stream = open_whole(state.client, fast, state.product, task.path, progress, stop);
  if (!stream) return fail(stream.error());
  auto got = stream_whole(*stream, state.client, fast, task.path, task.size, task.file_sha256, copy.file(),
                          copy.name(), progress, stop, Counting::Caller);
  if (!got || !copy.on_disk()) return got;
  if (!names_open_file(copy.name(), copy.file())) {
    return fail(EngineError::io(fmt::format("{}: replaced while it was written", copy.name().string())));
  }
  if (auto closed = close_whole_staging(state, copy.file(), copy.name()); !closed) return fail(closed.error());
  return got;
}

TaskOutcome land_copy(TransferState& state, const FetchTask& task, const CopyStore& copy, std::uint64_t got) {
  if (task.is_segment()) return land_piece(state, task, copy.file(), got);
  return copy.on_disk() ? land_whole_from_disk(state, task, copy, got)
                        : land_whole_from_memory(state, task, copy.file(), got);
}

void run_second_copy(std::stop_token stop, TransferState& state, const MirrorPtr& fast,
                     const std::shared_ptr<PieceRace>& race) {
  SecondCopyEnd end(*race);
  const FetchTask& task = race->task;
  JobProgress& progress = *state.progress;
  auto copy = CopyStore::open(state, task);
  if (!copy) return;
  std::stop_callback link(stop, [&race] { race->second_stop.request_stop(); });
  fast->inflight.fetch_add(1);
  const auto start = MonoClock::now();
  auto got = fetch_copy(state, *fast, task, **copy, race->second_stop.get_token());
  fast->inflight.fetch_sub(1);
  if (!got) {
    if (!race->second_stop.stop_requested() && !progress.cancel.load()) {
      record_transfer_failure(*fast, got.error(), state.client.timings().bench_duration, progress);
    }
    return;
  }
  record_sample(*fast, *got, Seconds(MonoClock::now() - start).count());
  if (!claim_win(*race)) return;
  // The first copy has taken back what it counted: the piece counts once.
  progress.count_done(*got);
  end.hand(land_copy(state, task, **copy, *got));
}

}  // namespace

FirstCopy::FirstCopy(TransferState& state, const FetchTask& task, MirrorPtr mirror, std::stop_token worker_stop)
    : state_(state),
      race_(std::make_shared<PieceRace>(task, std::move(mirror))),
      link_(std::move(worker_stop), StopFirst{race_->first_stop}) {
  std::lock_guard lock(state_.races.mu);
  state_.races.open.push_back(race_);
}

FirstCopy::~FirstCopy() {
  if (settled_) return;
  leave_board();
  std::lock_guard lock(race_->mu);
  race_->first_writing = false;
  race_->changed.notify_all();
}

void FirstCopy::leave_board() {
  std::lock_guard lock(state_.races.mu);
  auto& open = state_.races.open;
  open.erase(std::remove(open.begin(), open.end(), race_), open.end());
}

std::optional<TaskOutcome> FirstCopy::settle(const Result<std::uint64_t>& fetched) {
  settled_ = true;
  leave_board();
  std::unique_lock lock(race_->mu);
  if (race_->winner == PieceRace::Winner::None && fetched) race_->winner = PieceRace::Winner::First;
  // Both copies passed and the second won: this copy's bytes are taken back
  // before the second copy may count its own.
  if (race_->winner == PieceRace::Winner::Second && fetched) state_.progress->done_bytes.fetch_sub(*fetched);
  race_->first_writing = false;
  race_->changed.notify_all();
  if (race_->winner == PieceRace::Winner::First) {
    lock.unlock();
    race_->second_stop.request_stop();
    return std::nullopt;
  }
  if (race_->winner == PieceRace::Winner::None) {
    race_->changed.wait(lock, [this] {
      return race_->winner != PieceRace::Winner::None || !race_->second_running.load();
    });
    if (race_->winner == PieceRace::Winner::None) return std::nullopt;
  }
  race_->changed.wait(lock, [this] { return race_->handed.has_value(); });
  return std::move(*race_->handed);
}

bool refetch_slow_piece(std::stop_token stop, TransferState& state) {
  MirrorPtr fast = pick_mirror(state.mirrors);
  if (!fast) return false;
  std::shared_ptr<PieceRace> race = take_slow_piece(state, fast);
  if (!race) return false;
  run_second_copy(std::move(stop), state, fast, race);
  return true;
}

}  // namespace qx
