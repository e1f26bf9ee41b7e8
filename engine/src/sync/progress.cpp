/*
 * Lists each running check in the job under a fresh sequence number and ties its removal to the
 * life of a guard. Guard and list entry share one atomic counter, so current_transfer can report
 * bytes hashed while the check still runs.
 */
#include "sync/progress.hpp"

#include <vector>

namespace qx {

TransferGuard::TransferGuard(std::shared_ptr<JobProgress> progress, std::uint64_t seq,
                             std::shared_ptr<std::atomic<std::uint64_t>> hashed)
    : progress_(std::move(progress)), seq_(seq), hashed_(std::move(hashed)) {}

TransferGuard::TransferGuard(TransferGuard&& other) noexcept
    : progress_(std::move(other.progress_)), seq_(other.seq_), hashed_(std::move(other.hashed_)) {}

TransferGuard& TransferGuard::operator=(TransferGuard&& other) noexcept {
  if (this != &other) {
    // The entry held so far must go first: once seq_ is overwritten, nothing could remove it from
    // the list.
    release();
    progress_ = std::move(other.progress_);
    seq_ = other.seq_;
    hashed_ = std::move(other.hashed_);
  }
  return *this;
}

TransferGuard::~TransferGuard() { release(); }

void TransferGuard::release() {
  // Null after a move or an earlier release, so an entry is removed only once.
  if (!progress_) return;
  progress_->remove_active(seq_);
  progress_.reset();
}

TransferGuard register_transfer(const std::shared_ptr<JobProgress>& progress, std::string_view name,
                                std::uint64_t size) {
  const std::uint64_t seq = progress->next_transfer_seq.fetch_add(1);
  auto hashed = std::make_shared<std::atomic<std::uint64_t>>(0);
  progress->add_active(ActiveTransfer{std::string(name), hashed, seq, size});
  return TransferGuard(progress, seq, std::move(hashed));
}

std::optional<TransferReport> current_transfer(const JobProgress& progress) {
  const std::vector<ActiveTransfer> active = progress.active();
  const ActiveTransfer* best = nullptr;
  for (const ActiveTransfer& entry : active) {
    // With >= a later entry wins a tie: sizes 5, 9, 9 pick the third. This relies on the list
    // keeping registration order.
    if (best == nullptr || entry.size >= best->size) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return TransferReport{best->name, best->hashed->load(), best->size};
}

}  // namespace qx
