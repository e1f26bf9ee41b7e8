#include "core/task_runner.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace qx {

TaskRunner::~TaskRunner() {
  // Tasks may spawn more while we stop them, so drain until nothing is left.
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      if (entries_.empty()) return;
      all.swap(entries_);
    }
    for (auto& entry : all) entry.thread.request_stop();
    all.clear();  // joins
  }
}

void TaskRunner::reap_locked(std::list<Entry>& finished) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), entries_, it);
    it = next;
  }
}

Status TaskRunner::spawn(Task task) { return start(std::move(task), false); }

Status TaskRunner::spawn_background(Task task) { return start(std::move(task), true); }

Status TaskRunner::start(Task task, bool background) {
  std::list<Entry> finished;  // joined outside the lock, after it is released
  std::lock_guard lock(mu_);
  reap_locked(finished);
  entries_.emplace_back();
  auto entry = std::prev(entries_.end());
  entry->background = background;
  try {
    entry->thread = std::jthread([this, entry, task = std::move(task)](std::stop_token stop) {
      try {
        task(stop);
      } catch (...) {
        // The task's own top frame reports failures; nothing may escape a thread.
      }
      std::lock_guard done_lock(mu_);
      entry->done = true;
      if (!entry->background && --running_ == 0) idle_cv_.notify_all();
    });
  } catch (const std::system_error& error) {
    entries_.erase(entry);
    return fail(EngineError::other(fmt::format("cannot start a task: {}", error.what())));
  }
  if (!background) ++running_;
  return {};
}

void TaskRunner::wait_idle() {
  std::list<Entry> finished;
  {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [this] { return running_ == 0; });
    reap_locked(finished);
  }
}

std::size_t TaskRunner::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace qx
