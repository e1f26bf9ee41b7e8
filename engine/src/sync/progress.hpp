// The progress and control record of one running job, the pause gate every
// waiting point of a transfer passes, and the list of whole-file checks that
// run beside the downloads.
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
#include <string_view>
#include <vector>

#include "base/lib.hpp"

namespace qx {

class TransferGuard;

// One whole-file check in progress ("verifying").
struct ActiveTransfer {
  std::string name;
  std::shared_ptr<std::atomic<std::uint64_t>> hashed;  // bytes hashed so far
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
};

// What the progress event reports of the current check.
struct TransferReport {
  std::string name;
  std::uint64_t done = 0;  // the hashed counter at the time of the call
  std::uint64_t size = 0;
  bool operator==(const TransferReport&) const = default;
};

struct JobProgress {
  // Set once by the job before the record is shared; read-only afterwards.
  std::uint64_t total_bytes = 0;
  std::uint64_t total_units = 0;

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

  // The locked texts and lists: copies out, whole replacements in.
  std::string last_stall() const;
  void set_last_stall(std::string text);
  std::string current() const;
  void set_current(std::string text);
  std::vector<std::string> errors() const;
  void add_error(std::string text);
  std::vector<ActiveTransfer> active() const;

 private:
  friend class TransferGuard;
  friend std::optional<TransferReport> current_transfer(const JobProgress&);
  friend TransferGuard register_transfer(const std::shared_ptr<JobProgress>&, std::string_view,
                                         std::uint64_t);
  mutable std::mutex last_stall_mu_;
  std::string last_stall_;
  mutable std::mutex current_mu_;
  std::string current_;
  mutable std::mutex errors_mu_;
  std::vector<std::string> errors_;
  mutable std::mutex active_mu_;
  std::vector<ActiveTransfer> active_;
};

// Step of the pause gate's wait.
inline constexpr std::chrono::milliseconds kPauseStep{150};

// Waits while the job is paused, checking every 150 ms. Returns true when it
// waited at least once, false when it returned at once. Fails with
// "cancelled" (kind Other) when `cancel` is set (tested before `paused` on
// every pass) or when `stop` is requested. Never clears either flag. Blocks
// the calling thread.
Result<bool> pause_gate(const JobProgress& progress, std::stop_token stop = {});

// Keeps one ActiveTransfer entry listed; its destruction removes exactly that
// entry. Move-only.
class TransferGuard {
 public:
  TransferGuard(TransferGuard&& other) noexcept;
  TransferGuard& operator=(TransferGuard&& other) noexcept;
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard();

  // The counter to hand to the hasher (hash_file_progress).
  std::atomic<std::uint64_t>* hashed() const { return hashed_.get(); }
  std::uint64_t seq() const { return seq_; }

 private:
  friend TransferGuard register_transfer(const std::shared_ptr<JobProgress>&, std::string_view,
                                         std::uint64_t);
  TransferGuard(std::shared_ptr<JobProgress> progress, std::uint64_t seq,
                std::shared_ptr<std::atomic<std::uint64_t>> hashed);
  void release();

  std::shared_ptr<JobProgress> progress_;
  std::uint64_t seq_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> hashed_;
};

// Lists a whole-file check of `size` bytes named `name`; keep the guard for
// as long as the check runs.
TransferGuard register_transfer(const std::shared_ptr<JobProgress>& progress, std::string_view name,
                                std::uint64_t size);

// The check the progress event shows: the largest by size, the later
// registered one on equal sizes; none when no check runs.
std::optional<TransferReport> current_transfer(const JobProgress& progress);

}  // namespace qx
