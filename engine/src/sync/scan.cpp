#include "sync/scan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/file_hash.hpp"
#include "base/file_meta.hpp"
#include "base/job_control.hpp"
#include "base/test_points.hpp"
#include "base/util.hpp"

namespace qx {
namespace {

struct PendingHash {
  std::uint32_t file = 0;  // manifest index
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};

// Files per metadata job. A warm scan is mostly path lookups, which the
// kernel serves from its caches on every core at once.
constexpr std::size_t kStatBatch = 2048;
constexpr std::size_t kStatThreads = 8;

// Reads size and mtime of files [first, last) and looks them up in the cache:
// hits[i] becomes the cache row still valid for file i, and each other file
// that exists is added to `pending`, in manifest order. Reads the cache only,
// so batches may run side by side.
// The files settled without a hash (vouched for by the cache, or missing)
// are counted as done in `progress`, when given.
void observe_batch(const std::string& gate_prefix, const Manifest& manifest, const Cache& cache,
                   std::size_t first, std::size_t last, std::vector<std::uint32_t>& hits,
                   std::vector<PendingHash>& pending, JobProgress* progress) {
  TreeMetaReader folder(gate_prefix);
  const std::size_t pending_before = pending.size();
  std::uint64_t pending_bytes = 0;
  for (std::size_t i = first; i < last; ++i) {
    const std::string& key = manifest.files[i].path;
    // Only a regular file can be the manifest's file; a pipe or a device
    // there counts as missing and is never opened. A link to a file counts
    // as the file.
    const std::optional<FileMeta> meta = folder.read(key);
    if (!meta || !meta->regular) continue;
    const std::uint64_t size = meta->size;
    const std::uint64_t mtime = meta->mtime_ms();
    const std::uint32_t row = cache.entries.row_of(key);
    if (row != CacheEntries::kNone && cache.entries.vouches(row, size, mtime)) {
      hits[i] = row;
    } else {
      pending.push_back({static_cast<std::uint32_t>(i), size, mtime});
      pending_bytes += manifest.files[i].size;
    }
  }
  if (progress == nullptr) return;
  std::uint64_t batch_bytes = 0;
  for (std::size_t i = first; i < last; ++i) batch_bytes += manifest.files[i].size;
  progress->done_units.fetch_add((last - first) - (pending.size() - pending_before));
  progress->count_done(batch_bytes - pending_bytes);
}

// Enters the files of observed batches into the result in manifest order,
// each batch as soon as every batch before it was observed, so the result
// grows on the calling thread while later batches are still being read.
class ResultBuilder {
 public:
  ResultBuilder(const Manifest& manifest, const Cache& cache, const std::vector<std::uint32_t>& hits,
                std::size_t batches)
      : manifest_(manifest), cache_(cache), hits_(hits), observed_(batches, false) {}

  void observed(std::size_t batch) {
    if (!reserved_) reserve();
    observed_[batch] = true;
    for (; built_ < observed_.size() && observed_[built_]; ++built_) add(built_);
  }

  // The result, or the first refusal of the table.
  Result<ScanResult> take() && {
    if (!result_) return fail(result_.error());
    if (!kept_) return fail(kept_.error());
    return std::move(*result_);
  }

 private:
  // Every manifest path, mapped to none until its batch is entered.
  void reserve() {
    reserved_ = true;
    result_ = ScanResult::over(manifest_.files);
  }

  void add(std::size_t batch) {
    if (!result_ || !kept_) return;
    const std::size_t last = std::min(manifest_.files.size(), (batch + 1) * kStatBatch);
    for (std::size_t i = batch * kStatBatch; i < last; ++i) {
      if (hits_[i] == CacheEntries::kNone) continue;
      kept_ = result_->set_row(result_->file_row(i), cache_.entries.digests(), hits_[i]);
      if (!kept_) return;
    }
  }

  const Manifest& manifest_;
  const Cache& cache_;
  const std::vector<std::uint32_t>& hits_;
  std::vector<bool> observed_;  // per batch
  std::size_t built_ = 0;       // batches entered
  bool reserved_ = false;
  Result<ScanResult> result_;
  Status kept_;
};

// What the stat pass found: the result with the files the cache vouches
// for entered, and the files left to hash, in manifest order.
struct Observed {
  ScanResult result;
  std::vector<PendingHash> pending;
};

// Stats every file in batches on a few threads; a file whose size and time
// the cache vouches for keeps its cached digest, the others are listed.
Result<Observed> observe_files(const std::string& gate_prefix, const Manifest& manifest, Cache& cache,
                               JobProgress* progress) {
  const std::size_t count = manifest.files.size();
  // Per file only the cache row that vouches for it; the few files to hash
  // are listed apart, per batch.
  std::vector<std::uint32_t> hits(count, CacheEntries::kNone);
  const std::size_t batches = (count + kStatBatch - 1) / kStatBatch;
  std::vector<std::vector<PendingHash>> pending_of(batches);
  bool panicked = false;
  ResultBuilder builder(manifest, cache, hits, batches);
  run_bounded(
      batches, kStatThreads,
      [&](std::size_t b) {
        observe_batch(gate_prefix, manifest, cache, b * kStatBatch, std::min(count, (b + 1) * kStatBatch), hits,
                      pending_of[b], progress);
        return true;
      },
      [&](std::size_t b, bool ok) {
        panicked |= !ok;
        builder.observed(b);
      },
      [] { return false; });
  if (panicked) return fail(EngineError::other("hash task panicked"));

  auto built = batches > 0 ? std::move(builder).take() : ScanResult::over(manifest.files);
  if (!built) return fail(built.error());
  std::vector<PendingHash> pending;
  for (const auto& batch : pending_of) pending.insert(pending.end(), batch.begin(), batch.end());
  return Observed{std::move(*built), std::move(pending)};
}

// Hashes the listed files into the result and the cache. With files enough
// for every core to have two, files go to the workers two at a time, hashed
// side by side on one thread; otherwise one at a time, a file spreading over
// the cores left idle.
Status hash_pending(const std::string& gate_prefix, const Manifest& manifest, Cache& cache, Observed& observed,
                    const std::atomic<bool>* cancel, std::size_t workers, JobProgress* progress) {
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  const std::vector<PendingHash>& pending = observed.pending;
  ScanResult& result = observed.result;
  bool panicked = false;
  Status kept;  // the first refusal of the result or the cache
  const std::size_t group = pending.size() >= 2 * hashing_cores(workers) ? 2 : 1;
  using Digest = std::optional<Result<FileDigest>>;
  using TwoDigests = std::pair<Digest, Digest>;
  const auto path_of = [&](std::size_t i) {
    return std::filesystem::path(gate_prefix + manifest.files[pending[i].file].path);
  };
  const auto enter = [&](std::size_t i, Digest& digest) {
    if (!digest) {
      panicked = true;
      return;
    }
    if (progress != nullptr) {
      progress->done_units.fetch_add(1);
      progress->count_done(manifest.files[pending[i].file].size);
    }
    if (!*digest) return;  // unreadable: stays none, cache as it was
    const PendingHash& p = pending[i];
    const std::string& key = manifest.files[p.file].path;
    if (!kept) return;
    if (auto row = result.set(key, (*digest)->sha256); !row) {
      kept = fail(row.error());
      return;
    }
    kept = cache.entries.set(key, p.size, p.mtime, (*digest)->sha256);
  };
  hash_files_bounded(
      (pending.size() + group - 1) / group, std::min(workers, kScanParallelHashes), workers,
      [&](std::size_t job, std::size_t threads) -> std::optional<TwoDigests> {
        before_scan_hash(cancel);
        if (cancelled()) {
          return TwoDigests{Result<FileDigest>(fail(EngineError::cancelled())),
                            Result<FileDigest>(fail(EngineError::cancelled()))};
        }
        const std::size_t first = group * job;
        if (group == 2 && first + 1 < pending.size()) {
          auto [a, b] = hash_two_files(path_of(first), path_of(first + 1), cancel);
          return TwoDigests{std::move(a), std::move(b)};
        }
        HashOptions options;
        options.cancel = cancel;
        options.threads = threads;
        return TwoDigests{hash_file(path_of(first), options), std::nullopt};
      },
      [&](std::size_t job, std::optional<TwoDigests> digests) {
        if (!digests) {
          panicked = true;
          return;
        }
        enter(group * job, digests->first);
        if (group == 2 && group * job + 1 < pending.size()) enter(group * job + 1, digests->second);
      },
      [] { return std::optional<TwoDigests>{}; });
  if (panicked) return fail(EngineError::other("hash task panicked"));
  if (cancelled()) return fail(EngineError::cancelled());
  return kept;
}

}  // namespace

Result<ScanResult> scan_files(const std::filesystem::path& gate, const Manifest& manifest,
                              Cache& cache, const std::atomic<bool>* cancel, std::size_t workers,
                              JobProgress* progress) {
  // Every path is checked before anything is read, so an unsafe entry at the
  // end of a long list still leaves the cache untouched.
  for (const FileEntry& entry : manifest.files) {
    if (!is_safe_relative_path(entry.path)) return fail(unsafe_path_error(entry.path));
  }
  std::string gate_prefix = gate.string();
  if (!gate_prefix.empty() && gate_prefix.back() != '/') gate_prefix.push_back('/');
  auto observed = observe_files(gate_prefix, manifest, cache, progress);
  if (!observed) return fail(observed.error());
  if (Status hashed = hash_pending(gate_prefix, manifest, cache, *observed, cancel, workers, progress); !hashed) {
    return fail(hashed.error());
  }
  return std::move(observed->result);
}

Result<ScanResult> scan_with_cache(const std::filesystem::path& gate, const Manifest& manifest,
                                   const std::atomic<bool>* cancel, std::size_t workers) {
  Cache cache = load_cache(gate);
  auto scan = scan_files(gate, manifest, cache, cancel, workers);
  if (!scan) return scan;
  (void)save_cache(cache, gate);
  return scan;
}

}  // namespace qx
