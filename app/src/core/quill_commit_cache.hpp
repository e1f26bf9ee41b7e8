// The patcher tool's newest build as the program remembers it between
// checks: one commit of the tool's repository and the process-wide cache that
// keeps the newest one found.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace qx {

// A cached newest commit is reused this long unless a check is forced.
inline constexpr std::chrono::seconds kQuillCacheFresh{1800};

// One commit of the repository.
struct CommitInfo {
  std::string sha;       // as the code host gives it
  std::string short_id;  // the first 7 characters of sha (all when shorter)
  std::string date;      // committer date as given; empty when absent
  std::string message;   // first line of the message; empty when absent
  bool operator==(const CommitInfo&) const = default;
};

// The process-wide cache of the newest commit: empty at start, never
// emptied once filled. Safe from any thread; its lock is held only while the
// entry is read or replaced.
class QuillCommitCache {
 public:
  using Clock = std::chrono::steady_clock;
  // The entry when it was stored less than kQuillCacheFresh before `now`
  // (whole seconds elapsed at most 1,799).
  std::optional<CommitInfo> fresh(Clock::time_point now) const;
  // The entry at any age.
  std::optional<CommitInfo> any() const;
  void store(const CommitInfo& commit, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point stored;
    CommitInfo commit;
  };
  mutable std::mutex mu_;
  std::optional<Entry> entry_;
};

}  // namespace qx
