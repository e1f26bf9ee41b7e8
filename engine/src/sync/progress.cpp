#include "sync/progress.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace qx {

std::string JobProgress::last_stall() const {
  std::lock_guard lock(last_stall_mu_);
  return last_stall_;
}

void JobProgress::set_last_stall(std::string text) {
  std::lock_guard lock(last_stall_mu_);
  last_stall_ = std::move(text);
}

std::string JobProgress::current() const {
  std::lock_guard lock(current_mu_);
  return current_;
}

void JobProgress::set_current(std::string text) {
  std::lock_guard lock(current_mu_);
  current_ = std::move(text);
}

std::vector<std::string> JobProgress::errors() const {
  std::lock_guard lock(errors_mu_);
  return errors_;
}

void JobProgress::add_error(std::string text) {
  std::lock_guard lock(errors_mu_);
  errors_.push_back(std::move(text));
}

std::vector<ActiveTransfer> JobProgress::active() const {
  std::lock_guard lock(active_mu_);
  return active_;
}

Result<bool> pause_gate(const JobProgress& progress, std::stop_token stop) {
  bool waited = false;
  while (true) {
    if (progress.cancel.load() || stop.stop_requested()) return fail(EngineError::cancelled());
    if (!progress.paused.load()) return waited;
    waited = true;
    // A stop request ends the sleep early; the cancel flag is seen at the
    // next step, as the pause commands expect.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, kPauseStep, [] { return false; });
  }
}

TransferGuard::TransferGuard(std::shared_ptr<JobProgress> progress, std::uint64_t seq,
                             std::shared_ptr<std::atomic<std::uint64_t>> hashed)
    : progress_(std::move(progress)), seq_(seq), hashed_(std::move(hashed)) {}

TransferGuard::TransferGuard(TransferGuard&& other) noexcept
    : progress_(std::move(other.progress_)), seq_(other.seq_), hashed_(std::move(other.hashed_)) {}

TransferGuard& TransferGuard::operator=(TransferGuard&& other) noexcept {
  if (this != &other) {
    release();
    progress_ = std::move(other.progress_);
    seq_ = other.seq_;
    hashed_ = std::move(other.hashed_);
  }
  return *this;
}

TransferGuard::~TransferGuard() { release(); }

void TransferGuard::release() {
  if (!progress_) return;
  {
    std::lock_guard lock(progress_->active_mu_);
    std::erase_if(progress_->active_, [&](const ActiveTransfer& entry) { return entry.seq == seq_; });
  }
  progress_.reset();
}

TransferGuard register_transfer(const std::shared_ptr<JobProgress>& progress, std::string_view name,
                                std::uint64_t size) {
  const std::uint64_t seq = progress->next_transfer_seq.fetch_add(1);
  auto hashed = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    std::lock_guard lock(progress->active_mu_);
    progress->active_.push_back(ActiveTransfer{std::string(name), hashed, seq, size});
  }
  return TransferGuard(progress, seq, std::move(hashed));
}

std::optional<TransferReport> current_transfer(const JobProgress& progress) {
  std::lock_guard lock(progress.active_mu_);
  const ActiveTransfer* best = nullptr;
  for (const ActiveTransfer& entry : progress.active_) {
    if (best == nullptr || entry.size >= best->size) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return TransferReport{best->name, best->hashed->load(), best->size};
}

}  // namespace qx
