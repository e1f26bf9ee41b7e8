#include "scan.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "blocking_pool.hpp"
#include "util.hpp"

namespace qx {
namespace {

struct PendingHash {
  const std::string* key;  // manifest path
  std::filesystem::path full;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};

}  // namespace

Result<ScanResult> scan_files(const std::filesystem::path& gate, const Manifest& manifest,
                              Cache& cache) {
  // Every path is checked before anything is read, so an unsafe entry at the
  // end of a long list still leaves the cache untouched.
  for (const FileEntry& entry : manifest.files) {
    auto rel = safe_relative_path(entry.path);
    if (!rel) return fail(rel.error());
  }

  ScanResult result;
  result.reserve(manifest.files.size());
  std::vector<PendingHash> pending;
  // A safe manifest path is already a relative local path ('/'-separated),
  // so one reused buffer serves every metadata read.
  std::string full = gate.string();
  if (!full.empty() && full.back() != '/') full.push_back('/');
  const std::size_t base_length = full.size();
  for (const FileEntry& entry : manifest.files) {
    const std::string& key = entry.path;
    full.resize(base_length);
    full += key;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) {
      result[key] = std::nullopt;
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t mtime = mtime_ms(st);
    auto hit = cache.entries.find(key);
    if (hit != cache.entries.end() && hit->second.size == size && hit->second.mtime_ms == mtime) {
      result[key] = hit->second.sha256;
      continue;
    }
    result[key] = std::nullopt;
    pending.push_back({&key, std::filesystem::path(full), size, mtime});
  }

  bool panicked = false;
  run_bounded(
      pending.size(), kScanParallelHashes,
      [&](std::size_t i) -> std::optional<Result<FileDigest>> { return hash_file(pending[i].full); },
      [&](std::size_t i, std::optional<Result<FileDigest>> digest) {
        if (!digest) {
          panicked = true;
          return;
        }
        if (!*digest) return;  // unreadable: stays none, cache as it was
        const PendingHash& p = pending[i];
        cache.entries[*p.key] = CacheEntry{p.size, p.mtime, (*digest)->sha256};
        result[*p.key] = std::move((*digest)->sha256);
      },
      [] { return std::optional<Result<FileDigest>>{}; });
  if (panicked) return fail(EngineError::other("hash task panicked"));
  return result;
}

}  // namespace qx
