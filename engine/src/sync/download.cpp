/*
 * Carries out a sync plan: removes the listed files, stages existing ones, then lets a set of
 * threads draw fetch tasks from one queue. Each worker pairs a task with a mirror, runs it as a
 * segment or a whole file, and then counts it as done, queues it again or fails the run. The
 * workers share one TransferState, whose queue is guarded by queue_mu and whose remaining and
 * failed values tell them when to leave. download_all joins them all before it judges the result
 * and flushes the file system.
 */
#include "sync/download.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "net/ranged_fetch.hpp"
#include "base/sha256.hpp"
#include "base/threads.hpp"
#include "base/util.hpp"
#include "base/write_back.hpp"
#include "sync/piece_race.hpp"
#include "sync/segment_book.hpp"

namespace qx {
namespace {

using std::chrono::milliseconds;

// The pause between two looks at an empty queue; kMissWait below is the longer one after no mirror
// could be picked.
constexpr milliseconds kIdleWait{100};
constexpr milliseconds kMissWait{1000};

// Task indexes start at 0 and the shown ones at 1, so index 0 of a three-segment file reads
// "segment 1/3".
std::string current_text(const TransferState& state, const FetchTask& task) {
  if (!task.is_segment()) return task.path;
  return fmt::format("{} \u00b7 segment {}/{}", task.path, task.index + 1,
                     segment_count(task.size, state.segment_size));
}

// Fetches one segment into the file's shared state, unless it is already marked done. The worker
// that finds the file complete may then also finish the file, so one segment's outcome can carry a
// failure of the whole file's last step.
TaskOutcome run_segment_task(std::stop_token stop, TransferState& state, const MirrorPtr& mirror,
                             const FetchTask& task) {
  // The zero test comes first, so segment_count is never called here with a size of 0. The failure
  // is fatal because the same task would fail the same way on each retry.
  if (state.segment_size == 0 || task.index >= segment_count(task.size, state.segment_size)) {
    return failed_task(EngineError::other(fmt::format("{}: invalid segment task", task.path)), true);
  }
  auto file = file_state_for(state, task);
  if (!file) return failed_task(file.error());
  FileState& fs = **file;

  std::uint64_t n = 0;
  const SegmentMark mark = segment_mark(fs, task.index);
  bool complete = mark.file_complete;
  // Already done with other segments still open: the task succeeds with 0 new bytes. When the file
  // is complete, the code goes on to the finishing step without a fetch.
  if (mark.done && !complete) return {std::uint64_t{0}, false};

  if (!mark.done) {
    // Through the file the run opened and checked, never reopened by name.
    FirstCopy race(state, task, mirror, stop);
    auto got = fetch_range(state.client, *mirror, state.product, task.path, *task.segment_sha256,
                           task.offset, task.length, task.index, fs.file, *state.progress, race.stop_token());
    // Asked before got's error is read: an outcome handed back by the race replaces this copy's
    // own result, and the segment is then not marked here.
    if (auto second = race.settle(got)) return std::move(*second);
    if (!got) return failed_task(got.error());
    n = *got;
    auto marked = mark_segment_done(fs, task.index);
    if (!marked) return failed_task(marked.error());
    complete = *marked;
  }
  if (!complete) return {n, false};
  // Several workers can see the file complete at once. The exchange lets the first through to
  // finish_file; the others get true and report just their own bytes.
  if (fs.finishing.exchange(true)) return {n, false};
  return finish_file(state, fs, task, n);
}


// The first copy of a whole file: into a fresh staging file, checked, closed
// with its write-back started. On failure the staging file is gone and the
// bytes counted are taken back.
Result<std::uint64_t> fetch_whole_file(std::stop_token stop, TransferState& state, Mirror& mirror,
                                       const FetchTask& task, const std::filesystem::path& staging) {
  JobProgress& progress = *state.progress;
  auto stream = open_whole(state.client, mirror, state.product, task.path, progress, stop);
  if (!stream) return fail(stream.error());
  // Created only once the mirror's stream is open, so a failed request leaves no staging file
  // behind.
  auto fd = create_fresh(staging);
  if (!fd) return fail(fd.error());
  auto got = stream_whole(*stream, state.client, mirror, task.path, task.size, task.file_sha256, *fd, staging,
                          progress, stop);
  // Only the file written here is ever put under the target's name: one put
  // in the staging name's place meanwhile is dropped, never moved in.
  if (got && !names_open_file(staging, *fd)) {
    // These bytes were already counted as done. Without the subtraction, a 1000-byte file fetched
    // again after this failure would count as 2000.
    progress.done_bytes.fetch_sub(*got);
    got = fail(EngineError::io(fmt::format("{}: replaced while it was written", staging.string())));
  }
  if (got) {
    if (auto closed = close_whole_staging(state, *fd, staging); !closed) {
      progress.done_bytes.fetch_sub(*got);
      got = fail(closed.error());
    }
  }
  if (!got) {
    // The descriptor is closed before the name is removed.
    fd->reset();
    remove_file_quietly(staging);
  }
  return got;
}

// Fetches a file in one stream and puts it in place. The path is checked before it is joined to
// the root, and the parent directory is made before any bytes are fetched.
TaskOutcome run_whole_file_task(std::stop_token stop, TransferState& state, const MirrorPtr& mirror,
                                const FetchTask& task) {
  auto rel = safe_relative_path(task.path);
  if (!rel) return failed_task(rel.error());
  const std::filesystem::path target = state.root / *rel;
  if (auto ok = create_parent(target); !ok) return failed_task(ok.error());
  auto staging = staging_path(state.root, task.path);
  if (!staging) return failed_task(staging.error());

  FirstCopy race(state, task, mirror, stop);
  auto got = fetch_whole_file(race.stop_token(), state, *mirror, task, *staging);
  // Once a second copy has won, the staging name is its to use: this copy
  // touches it no more.
  if (auto second = race.settle(got)) return std::move(*second);
  if (!got) return failed_task(got.error());
  return put_whole_file_in_place(state, *staging, target, *got);
}

// Turns an exception into a fatal outcome instead of letting it out, so worker_loop always gets to
// lower the mirror's inflight count again.
TaskOutcome run_task(std::stop_token stop, TransferState& state, const MirrorPtr& mirror,
                     const FetchTask& task) {
  try {
    if (state.before_task) state.before_task(task);
    return task.is_segment() ? run_segment_task(stop, state, mirror, task)
                             : run_whole_file_task(stop, state, mirror, task);
  } catch (const std::exception& e) {
    return failed_task(EngineError::other(fmt::format("internal error: {}", e.what())), true);
  } catch (...) {
    return failed_task(EngineError::other("internal error: unknown"), true);
  }
}

// The look and the removal happen under one lock, so two workers cannot take the same task.
std::optional<FetchTask> take_front(TransferState& state) {
  std::lock_guard lock(state.queue_mu);
  if (state.queue.empty()) return std::nullopt;
  FetchTask task = std::move(state.queue.front());
  state.queue.pop_front();
  return task;
}

// For a task that no mirror was found for: it keeps its turn, and its attempts are not raised.
void put_front(TransferState& state, FetchTask task) {
  std::lock_guard lock(state.queue_mu);
  state.queue.push_front(std::move(task));
}

// For a task to be retried: the tasks already waiting go first.
void put_back(TransferState& state, FetchTask task) {
  std::lock_guard lock(state.queue_mu);
  state.queue.push_back(std::move(task));
}

// Charges the failure to the mirror, then queues the task again or fails the run. Counting
// attempts from 0, a limit of 3 would allow four runs in all: the first and three retries. A fatal
// failure skips the retries. The remaining count is left alone, so the other workers stay for the
// retry.
void account_failure(TransferState& state, Mirror& mirror, FetchTask task, const EngineError& error,
                     bool fatal) {
  record_transfer_failure(mirror, error, state.client.timings().bench_duration, *state.progress);
  if (!fatal && ++task.attempts <= kMaxTaskRetries) {
    put_back(state, std::move(task));
    return;
  }
  state.progress->note_failed_file(task.path, error);
  fail_run(state, fmt::format("{}: {}", task.path, error.display()));
}

void worker_loop(std::stop_token stop, TransferState& state) {
  JobProgress& progress = *state.progress;
  std::uint32_t misses = 0;
  for (;;) {
    // The end is told by remaining, not by an empty queue, since a task still running elsewhere
    // can come back to the queue.
    if (state.failed.load() || state.remaining.load() == 0 || stop.stop_requested()) return;
    if (!pause_gate(progress, stop)) return;
    std::optional<FetchTask> task = take_front(state);
    if (!task) {
      // The queue is empty, not the run: a piece a slow mirror still holds
      // may be fetched sooner from an idle faster one.
      if (!refetch_slow_piece(stop, state)) sleep_unless_stopped(stop, kIdleWait);
      continue;
    }
    MirrorPtr mirror = pick_mirror(state.mirrors);
    if (!mirror) {
      // Misses are counted per worker and in a row: one picked mirror sets the count back to 0.
      // Until the limit is passed, every mirror is reset and the task waits its turn again.
      if (++misses > kMaxMirrorMisses) {
        fail_run(state, "no mirrors reachable");
        return;
      }
      for (const MirrorPtr& m : state.mirrors) reset_mirror(*m);
      put_front(state, std::move(*task));
      sleep_unless_stopped(stop, kMissWait);
      continue;
    }
    misses = 0;
    progress.set_current(current_text(state, *task));
    mirror->inflight.fetch_add(1);
    const auto start = MonoClock::now();
    TaskOutcome outcome = run_task(stop, state, mirror, *task);
    mirror->inflight.fetch_sub(1);
    // After a cancel the outcome is dropped, so a transfer cut short is neither counted nor
    // charged to the mirror.
    if (progress.cancel.load()) return;
    if (outcome.result) {
      const std::chrono::duration<double> took = MonoClock::now() - start;
      record_sample(*mirror, *outcome.result, took.count());
      progress.done_units.fetch_add(1);
      // Lowered on success only, once per task; the worker that brings it to 0 lets the others
      // leave.
      state.remaining.fetch_sub(1);
    } else {
      account_failure(state, *mirror, std::move(*task), outcome.result.error(), outcome.fatal);
    }
  }
}

std::string joined_errors(const JobProgress& progress) {
  std::string joined;
  for (const std::string& text : progress.errors()) {
    if (!joined.empty()) joined += "; ";
    joined += text;
  }
  return joined;
}

}  // namespace

// The text is added before the flag is set, so whoever sees failed finds the reason already
// stored. Several workers may each add one.
void fail_run(TransferState& state, std::string text) {
  state.progress->add_error(std::move(text));
  state.failed.store(true);
}

// The body of each thread. An exception leaving a thread function would end the process through
// std::terminate, so it becomes a failed run here.
void download_worker(std::stop_token stop, const std::shared_ptr<TransferState>& state) {
  try {
    worker_loop(stop, *state);
  } catch (const std::exception& e) {
    fail_run(*state, fmt::format("internal error: {}", e.what()));
  } catch (...) {
    fail_run(*state, "internal error: unknown");
  }
}

Status download_all(const SyncPlan& plan, const std::filesystem::path& gate, std::string_view product,
                    unsigned workers, bool verify_whole, const HttpClient& client,
                    const MirrorSet& mirrors, const std::shared_ptr<JobProgress>& progress,
                    std::uint64_t segment_size) {
  try {
    for (const std::string& path : plan.delete_paths) {
      auto rel = safe_relative_path(path);
      if (!rel) return fail(rel.error());
      remove_file_quietly(gate / *rel);
    }
    if (auto ok = stage_existing_files(plan, gate, segment_size); !ok) return ok;
    // With nothing to fetch, the run ends once the deletions and the staging are done, and no
    // thread is started.
    if (plan.tasks.empty()) return {};

    auto state = std::make_shared<TransferState>(client);
    state->root = gate;
    state->product = std::string(product);
    state->mirrors = mirrors;
    state->progress = progress;
    state->segment_size = segment_size;
    state->verify_whole = verify_whole;
    state->queue.assign(plan.tasks.begin(), plan.tasks.end());
    // Largest files first: the whole-file check of a large file (one worker
    // reading it all) then runs beside the small files' transfers instead of
    // holding the end of the run while the other workers wait.
    std::stable_sort(state->queue.begin(), state->queue.end(),
                     [](const FetchTask& a, const FetchTask& b) { return a.size > b.size; });
    // Must be set before the threads start, because a worker that reads 0 leaves at once.
    state->remaining.store(plan.tasks.size());
    state->races.second_copy_limit = std::max(1u, workers);

    {
      std::vector<std::jthread> threads;
      // A worker count of 0 still starts one thread.
      const unsigned count = std::max(1u, workers);
      threads.reserve(count);
      for (unsigned i = 0; i < count; ++i) {
        threads.emplace_back([state](std::stop_token stop) { download_worker(stop, state); });
      }
      // Joined by hand because the destructor of std::jthread requests a stop first, which would
      // make the workers leave with tasks still open.
      for (std::jthread& t : threads) t.join();
    }

    // Tested before failed, so a cancelled run is reported as cancelled even when errors were also
    // noted.
    if (progress->cancel.load()) return fail(EngineError::cancelled());
    // An emptied task count is not taken as proof: each file still found unfinished fails the run,
    // which then skips the flush and returns the joined errors.
    if (!state->failed.load()) {
      for (const std::string& path : unfinished_files(plan, gate)) fail_run(*state, fmt::format("{}: incomplete", path));
    }
    // One flush for every file of the run, before any record can say they
    // are in place.
    if (!state->failed.load()) return flush_file_system(gate);
    return fail(EngineError::other(fmt::format("sync aborted: {}", joined_errors(*progress))));
  } catch (const std::exception& e) {
    return fail(EngineError::other(fmt::format("internal error: {}", e.what())));
  }
}

}  // namespace qx
