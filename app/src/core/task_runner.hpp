// The runtime for asynchronous command bodies and jobs: every task runs on a
// thread of its own (std::jthread), so a task may block on files, the network
// or a dialog without holding up another. Safe from any thread, tasks
// included.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace qx {

class TaskRunner {
 public:
  using Task = std::function<void(std::stop_token)>;

  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Requests stop on every task still running and joins them all.
  ~TaskRunner();

  // Starts `task` on a new thread and returns at once. Fails (kind Other)
  // only when the system cannot create a thread; the task then never runs.
  // An exception that escapes the task ends that task only.
  Status spawn(Task task);
  // spawn for a task that runs for the life of the process (the heartbeat):
  // wait_idle does not wait for it; the destructor stops and joins it like
  // the others, so it must end soon after its stop token is set.
  Status spawn_background(Task task);

  // Waits until every task spawned so far, and every task those spawn, has
  // ended. Not to be called from a task.
  void wait_idle();

  std::size_t running() const;

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;
    bool background = false;
  };
  Status start(Task task, bool background);
  void reap_locked(std::list<Entry>& finished);

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  std::list<Entry> entries_;
  std::size_t running_ = 0;
};

}  // namespace qx
