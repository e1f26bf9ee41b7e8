// Hands work to the GTK main thread, the only thread that may touch the
// window and the web view.
#pragma once

#include <functional>
#include <future>
#include <memory>

#include <glib.h>

namespace qx::desktop {

// Queues `work` for the GTK main loop, never running it before returning,
// even on the main thread. Safe from any thread.
inline void post_to_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `work` on the GTK main loop's thread: at once when called there,
// else soon from the loop. Safe from any thread. Work queued after the loop
// has ended never runs. (g_main_context_invoke is not used: from a worker it
// may run the work on the worker when the loop happens to be idle.)
inline void run_on_main(std::function<void()> work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    try {
      work();
    } catch (...) {
      // Nothing may unwind into the GTK loop.
    }
    return;
  }
  post_to_main(std::move(work));
}

// Runs `work` on the main thread and waits for its result. Never call it
// from the main thread itself.
template <class T>
T run_on_main_and_wait(std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto result = promise->get_future();
  run_on_main([promise, work = std::move(work)] { promise->set_value(work()); });
  return result.get();
}

}  // namespace qx::desktop
