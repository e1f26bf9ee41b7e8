/*
 * Lets threads watch and steer one running job. Each total that count_done reaches is also pushed
 * into done_high_, which only rises, so readers get a figure that holds when a piece gives bytes
 * back. Texts and lists are handed out as copies made under a lock, so no caller holds a reference
 * into the record. Waiting code calls pause_gate, which polls the flags between short sleeps.
 */
#include "base/job_control.hpp"

#include <algorithm>

#include "base/threads.hpp"

namespace qx {

namespace {

void raise_to(std::atomic<std::uint64_t>& high, std::uint64_t value) {
  std::uint64_t seen = high.load();
  // A failed exchange reloads seen, so the loop ends as soon as another thread has stored a value
  // at least as large.
  while (value > seen && !high.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

// fetch_add returns the old total, hence the + n: 100 plus 50 raises the mark to 150. If the piece
// gives its 50 back and is retried, the second 150 changes nothing.
void JobProgress::count_done(std::uint64_t n) { raise_to(done_high_, done_bytes.fetch_add(n) + n); }

std::uint64_t JobProgress::reported_done_bytes() const {
  // Also a value stored straight into done_bytes counts once it is seen.
  raise_to(done_high_, done_bytes.load());
  return done_high_.load();
}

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

std::optional<JobProgress::FailedFile> JobProgress::first_failed_file() const {
  std::lock_guard lock(errors_mu_);
  return first_failed_file_;
}

void JobProgress::note_failed_file(std::string path, EngineError error) {
  std::lock_guard lock(errors_mu_);
  if (!first_failed_file_) first_failed_file_ = FailedFile{std::move(path), std::move(error)};
}

std::vector<ActiveTransfer> JobProgress::active() const {
  std::lock_guard lock(active_mu_);
  return active_;
}

void JobProgress::add_active(ActiveTransfer entry) {
  std::lock_guard lock(active_mu_);
  active_.push_back(std::move(entry));
}

void JobProgress::remove_active(std::uint64_t seq) {
  std::lock_guard lock(active_mu_);
  std::erase_if(active_, [seq](const ActiveTransfer& entry) { return entry.seq == seq; });
}

Result<bool> pause_gate(const JobProgress& progress, std::stop_token stop) {
  bool waited = false;
  while (true) {
    // Tested ahead of paused, so a job cancelled while paused leaves instead of waiting on.
    if (progress.cancel.load() || stop.stop_requested()) return fail(EngineError::cancelled());
    if (!progress.paused.load()) return waited;
    waited = true;
    // A stop request ends the sleep early; the cancel flag is seen at the
    // next step, as the pause commands expect.
    sleep_unless_stopped(stop, kPauseStep);
  }
}

}  // namespace qx
