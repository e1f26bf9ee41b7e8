#include "artifacts/v2_run.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <fmt/format.h>

#include "base/file_hash.hpp"
#include "base/sha256.hpp"
#include "sync/download.hpp"
#include "net/ranged_fetch.hpp"
#include "trust/signature.hpp"
#include "base/util.hpp"
#include "base/utf8.hpp"
#include "records/ledger.hpp"

namespace qx {

namespace {

namespace fs = std::filesystem;

// Fetches piece i from the first mirror that delivers it.
Status fetch_tail_piece(const GrfStep& step, std::uint32_t i, std::uint64_t start, std::uint64_t length,
                        const ManifestV2& manifest, const MirrorSet& mirrors, const HttpClient& client,
                        JobProgress& progress, const UniqueFd& file) {
  EngineError pending = EngineError::other("no mirror reachable");
  for (const MirrorPtr& mirror : ordered_mirrors(mirrors)) {
    const auto started = MonoClock::now();
    auto got = fetch_range(client, *mirror, manifest.product, step.artifact, step.segments[i], start, length, i,
                           file, progress);
    if (got) {
      const double seconds = std::chrono::duration<double>(MonoClock::now() - started).count();
      record_sample(*mirror, *got, seconds);
      return {};
    }
    // A cancel is the job's, not the mirror's: asking the others would only
    // repeat it.
    if (got.error().is_cancelled()) return fail(got.error());
    record_transfer_failure(*mirror, got.error(), client.timings().bench_duration, progress);
    pending = got.error();
  }
  return fail(pending);
}

// A tail piece that failed may have left some or all of its bytes in place;
// behind them the next run would start after the piece and fail the whole
// file's check. What the step wrote from the piece's start on is cut off:
// the file is truncated to the piece's start, or to its length before the
// step when that is larger (those bytes the next run fetches from the same
// piece's start anyway), and never grown. A failure to cut is left to that
// check.
void cut_back(const UniqueFd& file, std::uint64_t keep, const fs::path& target) {
  auto length = file_length(file, target);
  if (length && *length > keep) (void)set_file_length(file, keep, target);
}

// The GRF open for its update in place. Only a regular file with no other
// name is written in place: through a hard link the writes would reach the
// other name's file too, through a link wherever it points. Such a file is
// first replaced under the GRF's name by a copy of its first `length` bytes
// of its own (made at the artifact's staging name), and the other name keeps
// its file untouched.
Result<UniqueFd> open_grf_in_place(const fs::path& gate, const std::string& artifact, const fs::path& target,
                                   std::uint64_t length) {
  auto fd = open_write(target, OpenWrite::StagingExisting);
  if (fd && lone_regular_file(*fd)) return fd;
  auto source = open_read(target);
  if (!source) return fail(source.error());
  auto copy_name = staging_path(gate, artifact);
  if (!copy_name) return fail(copy_name.error());
  remove_file_quietly(ledger_path(*copy_name));
  auto fresh = create_fresh(*copy_name);
  if (!fresh) return fail(fresh.error());
  Status copied = copy_file_bytes(*source, *fresh, length, *copy_name);
  if (copied) copied = rename_path(*copy_name, target);
  if (!copied) {
    remove_file_quietly(*copy_name);
    return fail(copied.error());
  }
  return fresh;
}

// What the fetch stage of one run needs.
struct FetchRun {
  const fs::path& gate;
  const ManifestV2& manifest;
  unsigned workers;
  bool verify_whole;
  const MirrorSet& mirrors;
  const HttpClient& client;
  const std::shared_ptr<JobProgress>& progress;
};

// download_all for the part's tasks and deletions; not called when it has
// neither.
Status fetch_all(const FetchRun& run, const SyncPlan& part) {
  if (part.tasks.empty() && part.delete_paths.empty()) return {};
  return download_all(part, run.gate, run.manifest.product, run.workers, run.verify_whole, run.client, run.mirrors,
                      run.progress, run.manifest.segment_size);
}

// A translation is checked whole before the gate changes: its pack and patch
// archives are fetched first and every entry held to scope, and only then
// are removed paths deleted and loose files put in place. A refusal deletes
// the archives it fetched, so the gate is left as it was.
Status fetch_translation(const FetchRun& run, const ArtifactPlan& plan) {
  std::set<std::string> archives;
  for (const PackStep& step : plan.packs) archives.insert(step.artifact);
  for (const PatchStep& step : plan.patches) archives.insert(step.file);
  SyncPlan first;
  SyncPlan rest;
  rest.delete_paths = plan.fetch.delete_paths;
  for (const FetchTask& task : plan.fetch.tasks) (archives.contains(task.path) ? first : rest).tasks.push_back(task);
  first.bytes = plan_bytes(first.tasks);
  rest.bytes = plan_bytes(rest.tasks);
  if (auto st = fetch_all(run, first); !st) return st;
  if (auto st = check_translation_archives(run.gate, plan); !st) return st;
  return fetch_all(run, rest);
}

}  // namespace

Result<std::string> decode_header_hex(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  auto bytes = decode_hex(trimmed);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == HexFault::Kind::OddLength) {
    return fail(EngineError::other("bad header_hex: Odd number of digits"));
  }
  return fail(EngineError::other(fmt::format("bad header_hex: Invalid character '{}' at position {}",
                                             static_cast<char>(bytes.error().byte), bytes.error().position)));
}

Status update_grf(const GrfStep& step, const fs::path& gate, const ManifestV2& manifest, const MirrorSet& mirrors,
                  const HttpClient& client, const std::shared_ptr<JobProgress>& progress, Installed& installed) {
  const std::uint64_t segment_size = manifest.segment_size;
  if (segment_size == 0) {
    return fail(EngineError::other(fmt::format("manifest inconsistent: {}: segment size 0", step.artifact)));
  }
  auto rel = safe_relative_path(step.artifact);
  if (!rel) return fail(rel.error());
  const fs::path target = gate / *rel;
  const std::optional<PathInfo> info = path_info(target);
  if (!info) return fail(io_error(target, errno));
  if (!info->regular) return fail(EngineError::io(fmt::format("{}: not a regular file", target.string())));
  const std::uint64_t local_length = info->size;

  {
    auto file = open_grf_in_place(gate, step.artifact, target, local_length);
    if (!file) return fail(file.error());
    const std::size_t n = step.segments.size();
    const std::uint64_t first = std::max<std::uint64_t>(local_length / segment_size, n >= 2 ? 1 : 0);
    for (std::uint64_t i = first; i < n; ++i) {
      progress->set_current(fmt::format("{} · tail segment {}/{}", step.artifact, i + 1, n));
      const std::uint64_t start = i * segment_size;
      const std::uint64_t length = step.size > start ? std::min(segment_size, step.size - start) : 0;
      if (auto fetched = fetch_tail_piece(step, static_cast<std::uint32_t>(i), start, length, manifest, mirrors,
                                          client, *progress, *file);
          !fetched) {
        cut_back(*file, std::max(start, local_length), target);
        return fetched;
      }
    }

    progress->extracting.store(true);
    progress->extract_total.store(0);
    progress->set_current(fmt::format("merging {} · verifying", step.artifact));
    auto header = decode_header_hex(step.header_hex);
    if (!header) {
      progress->extracting.store(false);
      return fail(header.error());
    }
    Status written = write_all_at(*file, *header, 0, target);
    if (written) written = sync_file(*file, target);
    if (!written) {
      progress->extracting.store(false);
      return written;
    }
  }

  Result<FileDigest> digest = fail(EngineError::other("hash task panicked"));
  {
    TransferGuard guard = register_transfer(progress, step.artifact, step.size);
    try {
      digest = hash_file_progress(target, std::nullopt, guard.hashed());
    } catch (...) {
      digest = fail(EngineError::other("hash task panicked"));
    }
  }
  progress->extracting.store(false);
  if (!digest) return fail(digest.error());

  if (digest->size == step.size && digest->sha256 == step.sha256) {
    // Only this artifact is saved: the rest of the job's record may be older
    // than what another job on the gate has recorded since.
    set_artifact_state(installed, step.artifact, step.to, true);
    return record_artifact_state(state_root(gate), step.artifact, step.to, true);
  }
  std::error_code ec;
  fs::remove(target, ec);
  return fail(EngineError::integrity(fmt::format(
      "{}: grf update whole-file check failed (wrong base version?) - removed for a clean re-download",
      step.artifact)));
}

Result<ApplyOutcome> run_v2(ArtifactPlan plan, unsigned workers, bool verify_whole, const fs::path& gate,
                            const ManifestV2& manifest, std::string_view manifest_bytes, const MirrorSet& mirrors,
                            const HttpClient& client, const std::shared_ptr<JobProgress>& progress,
                            Installed& installed, bool take_updates, const ReleaseFiles& base_files) {
  const FetchRun fetch{gate, manifest, workers, verify_whole, mirrors, client, progress};
  if (is_translation_scoped(manifest)) {
    if (auto st = check_translation_manifest(AnyManifest{manifest}, *manifest.channel); !st) return fail(st.error());
    if (auto st = fetch_translation(fetch, plan); !st) return fail(st.error());
  } else if (auto st = fetch_all(fetch, plan.fetch); !st) {
    return fail(st.error());
  }
  for (const GrfStep& step : plan.grf_steps) {
    if (auto st = update_grf(step, gate, manifest, mirrors, client, progress, installed); !st) return fail(st.error());
  }
  return apply_v2(gate, manifest_bytes, manifest, plan, installed, progress, take_updates, base_files);
}

}  // namespace qx
