// The control record of one running job (counters, pause and cancel flags,
// its texts and the list of whole-file checks in progress) and the pause gate
// every waiting point of a transfer passes.
//
// A JobProgress is shared (std::shared_ptr) by the job, its workers, its
// ticker and the pause/cancel commands; every member may be touched from any
// thread. Counters and flags are atomics; each text or list has a lock of its
// own, held only to copy, replace, append or remove.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qx {

// One whole-file check in progress ("verifying"); listed and removed through
// sync/progress.hpp (register_transfer).
struct ActiveTransfer {
  std::string name;
  std::shared_ptr<std::atomic<std::uint64_t>> hashed;  // bytes hashed so far
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
};

struct JobProgress {
  // Set once by the job before the record is shared; read-only afterwards.
  std::uint64_t total_bytes = 0;
  std::uint64_t total_units = 0;

  // Bytes of the pieces in hand: a piece that fails or is dropped takes its
  // bytes back, so a resumed run's count stays exact. What the job reports is
  // reported_done_bytes(). Raised through count_done.
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::uint64_t> done_units{0};
  std::atomic<std::uint32_t> stalls{0};
  std::atomic<bool> extracting{false};
  std::atomic<std::uint64_t> extract_total{0};
  std::atomic<std::uint64_t> extract_done{0};
  std::atomic<bool> paused{false};
  std::atomic<bool> cancel{false};  // only ever set, never cleared
  std::atomic<std::uint64_t> next_transfer_seq{0};

  JobProgress() = default;
  JobProgress(std::uint64_t bytes, std::uint64_t units) : total_bytes(bytes), total_units(units) {}
  JobProgress(const JobProgress&) = delete;
  JobProgress& operator=(const JobProgress&) = delete;

  // Counts `n` bytes that arrived for a piece in hand.
  void count_done(std::uint64_t n);
  // The most done_bytes has been in this job: a retried piece's bytes count
  // once, and the figure never goes back.
  std::uint64_t reported_done_bytes() const;

  // The locked texts and lists: copies out, whole replacements in.
  std::string last_stall() const;
  void set_last_stall(std::string text);
  std::string current() const;
  void set_current(std::string text);
  std::vector<std::string> errors() const;
  void add_error(std::string text);
  // The first file the run gave up on and why, for the job's end to name:
  // the first noted is kept, later ones are dropped.
  struct FailedFile {
    std::string path;
    EngineError error;
  };
  std::optional<FailedFile> first_failed_file() const;
  void note_failed_file(std::string path, EngineError error);
  std::vector<ActiveTransfer> active() const;
  void add_active(ActiveTransfer entry);
  // Removes the entry with this sequence number, if listed.
  void remove_active(std::uint64_t seq);

 private:
  mutable std::atomic<std::uint64_t> done_high_{0};
  mutable std::mutex last_stall_mu_;
  std::string last_stall_;
  mutable std::mutex current_mu_;
  std::string current_;
  mutable std::mutex errors_mu_;
  std::vector<std::string> errors_;
  std::optional<FailedFile> first_failed_file_;
  mutable std::mutex active_mu_;
  std::vector<ActiveTransfer> active_;
};

// Step of the pause gate's wait.
inline constexpr std::chrono::milliseconds kPauseStep{150};

// Waits while the job is paused, checking every 150 ms. Returns true when it
// waited at least once, false when it returned at once. Fails with
// "cancelled" (kind Cancelled) when `cancel` is set (tested before `paused` on
// every pass) or when `stop` is requested. Never clears either flag. Blocks
// the calling thread.
Result<bool> pause_gate(const JobProgress& progress, std::stop_token stop = {});

}  // namespace qx
