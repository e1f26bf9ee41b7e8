// The pool for blocking work (hashing, extraction): a bounded set of
// std::jthreads of our own that run one function over a list of jobs, while
// the calling thread takes the results in the order the jobs finish.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace qx {

// Runs `work(i)` for i in [0, count) on at most `limit` threads at once
// (jobs start in index order) and calls `take(i, result)` on the calling
// thread for each job as it finishes (completion order, not index order), so
// `take` may touch the caller's state without a lock. `work` must be safe to
// run on several threads at once. A `work` that throws yields `on_throw()` as
// its result instead of escaping its thread. Returns when every job has been
// taken. Nothing is shared between calls.
template <class Work, class Take, class OnThrow>
void run_bounded(std::size_t count, std::size_t limit, Work&& work, Take&& take, OnThrow&& on_throw) {
  using R = decltype(work(std::size_t{0}));
  if (count == 0) return;
  std::mutex mu;
  std::condition_variable ready;
  std::size_t next = 0;
  std::deque<std::pair<std::size_t, std::optional<R>>> done;

  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(mu);
        if (next >= count) return;
        i = next++;
      }
      std::optional<R> result;
      try {
        result.emplace(work(i));
      } catch (...) {
        result.reset();
      }
      if (!result) {
        try {
          result.emplace(on_throw());
        } catch (...) {
          std::terminate();
        }
      }
      {
        std::lock_guard lock(mu);
        done.emplace_back(i, std::move(result));
      }
      ready.notify_one();
    }
  };

  std::vector<std::jthread> threads;
  const std::size_t n = std::max<std::size_t>(1, std::min(limit, count));
  threads.reserve(n);
  for (std::size_t t = 0; t < n; ++t) threads.emplace_back(worker);

  for (std::size_t taken = 0; taken < count; ++taken) {
    std::pair<std::size_t, std::optional<R>> item;
    {
      std::unique_lock lock(mu);
      ready.wait(lock, [&] { return !done.empty(); });
      item = std::move(done.front());
      done.pop_front();
    }
    take(item.first, std::move(*item.second));
  }
}

}  // namespace qx
