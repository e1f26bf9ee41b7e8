#include "sync/segment_book.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/file_hash.hpp"
#include "base/util.hpp"
#include "base/write_back.hpp"
#include "records/ledger.hpp"
#include "sync/progress.hpp"

namespace qx {
namespace {

bool all_done(const Ledger& ledger) {
  return std::all_of(ledger.done.begin(), ledger.done.end(), [](bool d) { return d; });
}

struct SegmentGroup {
  std::string file_sha256;
  std::uint64_t size = 0;
  std::set<std::uint32_t> indices;
};

Ledger fresh_ledger(const FetchTask& task, std::uint64_t segment_size) {
  Ledger ledger;
  ledger.file_sha256 = task.file_sha256;
  ledger.size = task.size;
  ledger.segment_size = segment_size;
  ledger.done.assign(segment_count(task.size, segment_size), false);
  return ledger;
}

// The file's staging file, resumed in place only when it is a regular file
// with no other name. Anything else there (a link, a hard link to a file
// elsewhere, a pipe, a device) is never written through: the name is
// replaced by a fresh file, and no segment of it counts as done.
Result<UniqueFd> open_staging(FileState& file, const FetchTask& task, std::uint64_t segment_size) {
  // Without following links or blocking on a pipe; the check is made on
  // what was opened, so nothing swapped in after it is ever written.
  auto fd = open_write(file.staging, OpenWrite::StagingResume);
  if (fd && lone_regular_file(*fd)) return fd;
  file.ledger = fresh_ledger(task, segment_size);
  return create_fresh(file.staging);
}

}  // namespace

Status create_parent(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fail(io_error(target.parent_path(), ec));
  return {};
}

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
    file->ledger = fresh_ledger(task, state.segment_size);
  }

  auto fd = open_staging(*file, task, state.segment_size);
  if (!fd) return fail(fd.error());
  auto length = file_length(*fd, file->staging);
  if (!length) return fail(length.error());
  if (*length != task.size) {
    if (auto ok = set_file_length(*fd, task.size, file->staging); !ok) return fail(ok.error());
  }
  file->file = std::move(*fd);
  if (auto ok = write_ledger(file->ledger, file->staging); !ok) return fail(ok.error());
  state.files.emplace(task.path, file);
  return file;
}

namespace {

// When the staging name no longer holds the file this run wrote (something
// was put in its place), the name gets a fresh file with the run's bytes;
// whatever stood there is never written or moved into the gate.
Status reclaim_staging_name(FileState& file, std::uint64_t size) {
  if (names_open_file(file.staging, file.file)) return {};
  auto fresh = create_fresh(file.staging);
  if (!fresh) return fail(fresh.error());
  if (auto ok = copy_file_bytes(file.file, *fresh, size, file.staging); !ok) {
    remove_file_quietly(file.staging);
    return ok;
  }
  file.file = std::move(*fresh);
  return {};
}

// Starts writing the complete staging file to the device and closes it,
// checking the close. The run's one flush (download_all) waits for it before
// any record vouches for the file.
Status flush_staging(TransferState& state, FileState& file) {
  if (state.close_staging) return state.close_staging(file.file, file.staging);
  start_write_back(file.file);
  return close_checked(file.file, file.staging);
}

// A failure that a retry in this run cannot mend: the staging file's ledger
// goes, so the next run fetches the file afresh.
TaskOutcome give_up_file(FileState& file, EngineError error) {
  remove_file_quietly(ledger_path(file.staging));
  return failed_task(std::move(error), true);
}

}  // namespace

TaskOutcome finish_file(TransferState& state, FileState& file, const FetchTask& task, std::uint64_t n) {
  if (auto ok = reclaim_staging_name(file, task.size); !ok) return give_up_file(file, ok.error());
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
      return give_up_file(file,
                          EngineError::integrity(fmt::format("{}: final whole-file check failed", task.path)));
    }
  }
  // Checked again right before the rename: only the file this run wrote is
  // ever put under the target's name.
  if (auto ok = reclaim_staging_name(file, task.size); !ok) return give_up_file(file, ok.error());
  if (auto ok = flush_staging(state, file); !ok) return give_up_file(file, ok.error());
  if (path_exists(file.target)) remove_file_quietly(file.target);
  if (auto ok = rename_path(file.staging, file.target); !ok) return give_up_file(file, ok.error());
  remove_file_quietly(ledger_path(file.staging));
  return {n, false};
}

Status close_whole_staging(TransferState& state, UniqueFd& file, const std::filesystem::path& staging) {
  if (state.close_staging) return state.close_staging(file, staging);
  start_write_back(file);
  return close_checked(file, staging);
}

TaskOutcome put_whole_file_in_place(TransferState& state, const std::filesystem::path& staging,
                                    const std::filesystem::path& target, std::uint64_t n) {
  if (path_exists(target)) remove_file_quietly(target);
  if (auto ok = rename_path(staging, target); !ok) {
    state.progress->done_bytes.fetch_sub(n);
    return failed_task(ok.error());
  }
  return {n, false};
}

SegmentMark segment_mark(FileState& file, std::uint32_t index) {
  std::lock_guard lock(file.ledger_mu);
  if (!file.ledger.done[index]) return {};
  return {true, all_done(file.ledger)};
}

Result<bool> mark_segment_done(FileState& file, std::uint32_t index) {
  std::lock_guard lock(file.ledger_mu);
  file.ledger.done[index] = true;
  if (auto ok = update_ledger(file.ledger, file.staging); !ok) return fail(ok.error());
  return all_done(file.ledger);
}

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
    // Only a regular file of its own holds bytes worth keeping in place; a
    // link, a file with another name, a pipe or a device there is replaced
    // when a fresh staging file is renamed into place.
    if (!lone_regular_file_at(target)) continue;
    if (path_exists(*staging)) {
      remove_file_quietly(ledger_path(*staging));
      if (Status removed = remove_file(*staging); !removed) return removed;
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

std::vector<std::string> unfinished_files(const SyncPlan& plan, const std::filesystem::path& gate) {
  std::vector<std::string> unfinished;
  std::set<std::string> seen;
  for (const FetchTask& task : plan.tasks) {
    if (!seen.insert(task.path).second) continue;
    auto rel = safe_relative_path(task.path);
    auto staging = staging_path(gate, task.path);
    if (!rel || !staging || !regular_file_at(gate / *rel) || path_exists(*staging)) {
      unfinished.push_back(task.path);
    }
  }
  return unfinished;
}

}  // namespace qx
