#include "sync/download.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file_hash.hpp"
#include "net/ranged_fetch.hpp"
#include "base/sha256.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kIdleWait{100};
constexpr milliseconds kMissWait{1000};

// Outcome of one task: bytes or an error; `fatal` errors fail the run at once
// instead of being retried.
struct TaskOutcome {
  Result<std::uint64_t> result;
  bool fatal = false;
};

TaskOutcome failed_task(EngineError error, bool fatal = false) {
  return {fail(std::move(error)), fatal};
}

void sleep_for(std::stop_token stop, milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, duration, [] { return false; });
}

Status create_parent(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fail(io_error(target.parent_path(), ec));
  return {};
}

bool all_done(const Ledger& ledger) {
  return std::all_of(ledger.done.begin(), ledger.done.end(), [](bool d) { return d; });
}

std::string current_text(const TransferState& state, const FetchTask& task) {
  if (!task.is_segment()) return task.path;
  return fmt::format("{} \u00b7 segment {}/{}", task.path, task.index + 1,
                     segment_count(task.size, state.segment_size));
}

// The FileState of a segmented task's file, made on first touch under the
// `files` lock: folders, ledger (kept when it fits, else fresh), staging file
// opened without truncating and sized, ledger written.
Result<std::shared_ptr<FileState>> file_state_for(TransferState& state, const FetchTask& task) {
  std::lock_guard lock(state.files_mu);
  if (auto it = state.files.find(task.path); it != state.files.end()) return it->second;

  auto rel = safe_relative_path(task.path);
  if (!rel) return fail(rel.error());
  auto file = std::make_shared<FileState>();
  file->target = state.root / *rel;
  if (auto ok = create_parent(file->target); !ok) return fail(ok.error());
  auto staging = staging_path(state.root, task.path);
  if (!staging) return fail(staging.error());
  file->staging = std::move(*staging);

  std::optional<Ledger> ledger = read_ledger(file->staging);
  if (ledger && ledger_fits(*ledger, task.file_sha256, task.size, state.segment_size)) {
    file->ledger = std::move(*ledger);
  } else {
    file->ledger.file_sha256 = task.file_sha256;
    file->ledger.size = task.size;
    file->ledger.segment_size = state.segment_size;
    file->ledger.done.assign(segment_count(task.size, state.segment_size), false);
  }

  {
    auto fd = open_write(file->staging, OpenWrite::Create);
    if (!fd) return fail(fd.error());
    auto length = file_length(*fd, file->staging);
    if (!length) return fail(length.error());
    if (*length != task.size) {
      if (auto ok = set_file_length(*fd, task.size, file->staging); !ok) return fail(ok.error());
    }
  }
  if (auto ok = write_ledger(file->ledger, file->staging); !ok) return fail(ok.error());
  state.files.emplace(task.path, file);
  return file;
}

// Puts a complete staging file in place: optional whole-file check, old
// target removed, rename, ledger removed. Exactly one worker gets here per
// attempt (the one whose swap of `finishing` found it false).
TaskOutcome finish_file(TransferState& state, FileState& file, const FetchTask& task, std::uint64_t n) {
  if (state.verify_whole) {
    Result<FileDigest> digest = [&] {
      TransferGuard guard = register_transfer(state.progress, task.path, task.size);
      return hash_file_progress(file.staging, std::nullopt, guard.hashed());
    }();
    if (!digest) {
      file.finishing.store(false);  // a retry finishes the file again
      return failed_task(digest.error());
    }
    if (digest->size != task.size || digest->sha256 != task.file_sha256) {
      // The pieces all passed yet the whole does not: a retry in this run
      // cannot mend it, so the run fails now and the next one starts afresh.
      remove_file_quietly(ledger_path(file.staging));
      return failed_task(
          EngineError::integrity(fmt::format("{}: final whole-file check failed", task.path)), true);
    }
  }
  if (path_exists(file.target)) remove_file_quietly(file.target);
  if (auto ok = rename_path(file.staging, file.target); !ok) {
    file.finishing.store(false);
    return failed_task(ok.error());
  }
  remove_file_quietly(ledger_path(file.staging));
  return {n, false};
}

TaskOutcome run_segment_task(std::stop_token stop, TransferState& state, const Mirror& mirror,
                             const FetchTask& task) {
  if (state.segment_size == 0 || task.index >= segment_count(task.size, state.segment_size)) {
    return failed_task(EngineError::other(fmt::format("{}: invalid segment task", task.path)), true);
  }
  auto file = file_state_for(state, task);
  if (!file) return failed_task(file.error());
  FileState& fs = **file;

  std::uint64_t n = 0;
  bool complete = false;
  bool already = false;
  {
    std::lock_guard lock(fs.ledger_mu);
    if (fs.ledger.done[task.index]) {
      already = true;
      complete = all_done(fs.ledger);
    }
  }
  if (already && !complete) return {std::uint64_t{0}, false};

  if (!already) {
    auto fd = open_write(fs.staging, OpenWrite::Existing);
    if (!fd) return failed_task(fd.error());
    auto got = fetch_range(state.client, mirror, state.product, task.path, *task.segment_sha256,
                           task.offset, task.length, task.index, *fd, *state.progress, stop);
    if (!got) return failed_task(got.error());
    n = *got;
    std::lock_guard lock(fs.ledger_mu);
    fs.ledger.done[task.index] = true;
    if (auto ok = write_ledger(fs.ledger, fs.staging); !ok) return failed_task(ok.error());
    complete = all_done(fs.ledger);
  }
  if (!complete) return {n, false};
  if (fs.finishing.exchange(true)) return {n, false};
  return finish_file(state, fs, task, n);
}

// Closes a whole-file staging file, checking the result. A write error that shows only
// here (a full disk, a network file system) must fail the file rather than
// put a bad one in place.
Status close_checked(UniqueFd& file, const std::filesystem::path& path) {
  if (::close(file.release()) != 0) return fail(io_error(path, errno));
  return {};
}

TaskOutcome run_whole_file_task(std::stop_token stop, TransferState& state, const Mirror& mirror,
                                const FetchTask& task) {
  const std::string url = payload_url(mirror.base, state.product, task.path);
  auto rel = safe_relative_path(task.path);
  if (!rel) return failed_task(rel.error());
  const std::filesystem::path target = state.root / *rel;
  if (auto ok = create_parent(target); !ok) return failed_task(ok.error());
  auto staging = staging_path(state.root, task.path);
  if (!staging) return failed_task(staging.error());

  JobProgress& progress = *state.progress;
  RequestOptions options;
  options.cancelled = [&progress, stop] { return progress.cancel.load() || stop.stop_requested(); };
  auto stream = state.client.get(url, options);
  if (!stream) return failed_task(stream.error());
  if (auto ok = stream->error_for_status(); !ok) return failed_task(ok.error());

  Sha256 digest;
  auto fd = open_write(*staging, OpenWrite::CreateTruncate);
  if (!fd) return failed_task(fd.error());
  std::uint64_t got = 0;
  SpeedWindow window;
  window.restart(MonoClock::now());
  std::optional<EngineError> error;
  for (;;) {
    auto gate = pause_gate(progress, stop);
    if (!gate) {
      error = gate.error();
      break;
    }
    if (*gate) window.restart(MonoClock::now());
    auto chunk = stream->next_chunk();
    if (!chunk) {
      error = chunk.error();
      break;
    }
    if (chunk->empty()) break;
    // A body longer than the signed size is refused as it streams.
    if (got + chunk->size() > task.size) {
      error = EngineError::integrity(fmt::format("{}: hash/size mismatch", task.path));
      break;
    }
    digest.update(*chunk);
    if (auto ok = write_all_at(*fd, *chunk, got, *staging); !ok) {
      error = ok.error();
      break;
    }
    got += chunk->size();
    progress.done_bytes.fetch_add(chunk->size());
    if (auto ok = check_speed_floor(window, chunk->size(), MonoClock::now(), task.path,
                                    state.client.timings());
        !ok) {
      error = ok.error();
      break;
    }
  }
  if (error) {
    fd->reset();
  } else if (auto closed = state.close_staging ? state.close_staging(*fd, *staging) : close_checked(*fd, *staging);
             !closed) {
    error = closed.error();
  }
  if (error) {
    progress.done_bytes.fetch_sub(got);
    remove_file_quietly(*staging);
    return failed_task(std::move(*error));
  }
  if (got != task.size || digest.finish_hex() != task.file_sha256) {
    progress.done_bytes.fetch_sub(got);
    remove_file_quietly(*staging);
    return failed_task(EngineError::integrity(fmt::format("{}: hash/size mismatch", task.path)));
  }
  if (path_exists(target)) remove_file_quietly(target);
  if (auto ok = rename_path(*staging, target); !ok) {
    progress.done_bytes.fetch_sub(got);
    return failed_task(ok.error());
  }
  return {got, false};
}

TaskOutcome run_task(std::stop_token stop, TransferState& state, const Mirror& mirror,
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

std::optional<FetchTask> take_front(TransferState& state) {
  std::lock_guard lock(state.queue_mu);
  if (state.queue.empty()) return std::nullopt;
  FetchTask task = std::move(state.queue.front());
  state.queue.pop_front();
  return task;
}

void put_front(TransferState& state, FetchTask task) {
  std::lock_guard lock(state.queue_mu);
  state.queue.push_front(std::move(task));
}

void put_back(TransferState& state, FetchTask task) {
  std::lock_guard lock(state.queue_mu);
  state.queue.push_back(std::move(task));
}

void account_failure(TransferState& state, Mirror& mirror, FetchTask task, const EngineError& error,
                     bool fatal) {
  record_failure(mirror);
  JobProgress& progress = *state.progress;
  if (error.kind() == ErrorKind::Stalled) {
    const auto bench = state.client.timings().bench_duration;
    bench_mirror(mirror, bench);
    progress.stalls.fetch_add(1);
    progress.set_last_stall(fmt::format(
        "{} benched {}s: {}", mirror_host(mirror),
        std::chrono::duration_cast<std::chrono::seconds>(bench).count(), error.text()));
  }
  if (fatal) {
    fail_run(state, fmt::format("{}: {}", task.path, error.display()));
    return;
  }
  task.attempts += 1;
  if (task.attempts <= kMaxTaskRetries) {
    put_back(state, std::move(task));
  } else {
    fail_run(state, fmt::format("{}: {}", task.path, error.display()));
  }
}

void worker_loop(std::stop_token stop, TransferState& state) {
  JobProgress& progress = *state.progress;
  std::uint32_t misses = 0;
  for (;;) {
    if (state.failed.load() || state.remaining.load() == 0 || stop.stop_requested()) return;
    if (!pause_gate(progress, stop)) return;
    std::optional<FetchTask> task = take_front(state);
    if (!task) {
      sleep_for(stop, kIdleWait);
      continue;
    }
    MirrorPtr mirror = pick_mirror(state.mirrors);
    if (!mirror) {
      if (++misses > kMaxMirrorMisses) {
        fail_run(state, "no mirrors reachable");
        return;
      }
      for (const MirrorPtr& m : state.mirrors) reset_mirror(*m);
      put_front(state, std::move(*task));
      sleep_for(stop, kMissWait);
      continue;
    }
    misses = 0;
    progress.set_current(current_text(state, *task));
    mirror->inflight.fetch_add(1);
    const auto start = MonoClock::now();
    TaskOutcome outcome = run_task(stop, state, *mirror, *task);
    mirror->inflight.fetch_sub(1);
    if (progress.cancel.load()) return;
    if (outcome.result) {
      const std::chrono::duration<double> took = MonoClock::now() - start;
      record_sample(*mirror, *outcome.result, took.count());
      progress.done_units.fetch_add(1);
      state.remaining.fetch_sub(1);
    } else {
      account_failure(state, *mirror, std::move(*task), outcome.result.error(), outcome.fatal);
    }
  }
}

struct SegmentGroup {
  std::string file_sha256;
  std::uint64_t size = 0;
  std::set<std::uint32_t> indices;
};

// Turns every existing target that needs only some segments into its staging
// file with a ledger marking the other segments done. A staging file already
// beside an existing target is stale (the target was planned from its own
// bytes), so it goes first.
Status stage_existing_files(const SyncPlan& plan, const std::filesystem::path& gate,
                            std::uint64_t segment_size) {
  std::map<std::string, SegmentGroup> groups;
  for (const FetchTask& task : plan.tasks) {
    if (!task.is_segment()) continue;
    SegmentGroup& g = groups[task.path];
    g.file_sha256 = task.file_sha256;
    g.size = task.size;
    g.indices.insert(task.index);
  }
  for (const auto& [path, group] : groups) {
    auto rel = safe_relative_path(path);
    if (!rel) return fail(rel.error());
    const std::filesystem::path target = gate / *rel;
    auto staging = staging_path(gate, path);
    if (!staging) return fail(staging.error());
    // Only a regular file holds bytes worth keeping; a pipe or a device there
    // is replaced when the staging file is renamed into place.
    if (!regular_file_at(target)) continue;
    if (path_exists(*staging)) {
      remove_file_quietly(ledger_path(*staging));
      if (::unlink(staging->c_str()) != 0) return fail(io_error(*staging, errno));
    }
    if (auto ok = rename_path(target, *staging); !ok) return ok;
    Ledger ledger;
    ledger.file_sha256 = group.file_sha256;
    ledger.size = group.size;
    ledger.segment_size = segment_size;
    const std::uint64_t pieces = segment_count(group.size, segment_size);
    ledger.done.resize(pieces);
    for (std::uint64_t i = 0; i < pieces; ++i) {
      ledger.done[i] = group.indices.count(static_cast<std::uint32_t>(i)) == 0;
    }
    if (auto ok = write_ledger(ledger, *staging); !ok) return ok;
  }
  return {};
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

void fail_run(TransferState& state, std::string text) {
  state.progress->add_error(std::move(text));
  state.failed.store(true);
}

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
    if (plan.tasks.empty()) return {};

    auto state = std::make_shared<TransferState>(client);
    state->root = gate;
    state->product = std::string(product);
    state->mirrors = mirrors;
    state->progress = progress;
    state->segment_size = segment_size;
    state->verify_whole = verify_whole;
    state->queue.assign(plan.tasks.begin(), plan.tasks.end());
    state->remaining.store(plan.tasks.size());

    {
      std::vector<std::jthread> threads;
      const unsigned count = std::max(1u, workers);
      threads.reserve(count);
      for (unsigned i = 0; i < count; ++i) {
        threads.emplace_back([state](std::stop_token stop) { download_worker(stop, state); });
      }
      for (std::jthread& t : threads) t.join();
    }

    if (progress->cancel.load()) return fail(EngineError::cancelled());
    if (!state->failed.load()) {
      // Every file the plan touched must now stand under its own name; a
      // staging file still there means work was left undone.
      std::set<std::string> seen;
      for (const FetchTask& task : plan.tasks) {
        if (!seen.insert(task.path).second) continue;
        auto rel = safe_relative_path(task.path);
        auto staging = staging_path(gate, task.path);
        if (!rel || !staging || !regular_file_at(gate / *rel) || path_exists(*staging)) {
          fail_run(*state, fmt::format("{}: incomplete", task.path));
        }
      }
    }
    if (!state->failed.load()) return {};
    return fail(EngineError::other(fmt::format("sync aborted: {}", joined_errors(*progress))));
  } catch (const std::exception& e) {
    return fail(EngineError::other(fmt::format("internal error: {}", e.what())));
  }
}

}  // namespace qx
