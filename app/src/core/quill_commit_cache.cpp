/*
 * Holds one commit with its storing time under a mutex, and hands out copies so no caller keeps a
 * reference into the entry.
 */
#include "core/quill_commit_cache.hpp"

#include <utility>

namespace qx {

std::optional<CommitInfo> QuillCommitCache::fresh(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!entry_) return std::nullopt;
  // Rounds down: 1,799.9 seconds counts as 1,799, still fresh.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry_->stored);
  if (age >= kQuillCacheFresh) return std::nullopt;
  return entry_->commit;
}

std::optional<CommitInfo> QuillCommitCache::any() const {
  std::lock_guard lock(mu_);
  if (!entry_) return std::nullopt;
  return entry_->commit;
}

void QuillCommitCache::store(const CommitInfo& commit, Clock::time_point now) {
  Entry fresh{now, commit};
  std::lock_guard lock(mu_);
  entry_ = std::move(fresh);
}

}  // namespace qx
