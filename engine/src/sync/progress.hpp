// The progress reporting of a running job: the list of whole-file checks
// that run beside the downloads and the one the progress event shows. The
// control record itself (counters, pause, cancel) is base/job_control.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/job_control.hpp"

namespace qx {

// What the progress event reports of the current check.
struct TransferReport {
  std::string name;
  std::uint64_t done = 0;  // the hashed counter at the time of the call
  std::uint64_t size = 0;
  bool operator==(const TransferReport&) const = default;
};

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
