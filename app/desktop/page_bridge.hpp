// The page's side of the core: routes each call of window.__QX_SHELL__ to the
// command dispatcher or to a window operation, and delivers every event to
// the page's listeners.
//
// Calls are answered on the main thread. A call is refused unless the top
// document is on the application origin. Events may be emitted from any
// thread; while no application page is showing, and after detach(), they
// are dropped.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "wiring/dispatcher.hpp"
#include "core/events.hpp"
#include "desktop_shell.hpp"

namespace qx {
class App;
}

namespace qx::desktop {

class PageBridge final : public EventSink {
 public:
  // `shell` must outlive the bridge. Main thread.
  explicit PageBridge(DesktopShell& shell);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Starts routing calls to `app`, which must stay alive until detach().
  // Main thread.
  void attach(App& app);
  // Stops routing and delivering: later answers and events are dropped.
  // Main thread.
  void detach();

  void emit(std::string_view event, const nlohmann::json& payload) override;

 private:
  struct Shared {
    std::atomic<bool> live{true};
  };

  void handle(std::string text, std::string document_uri, std::function<void(std::string)> reply);

  DesktopShell& shell_;
  App* app_ = nullptr;  // main thread only
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// The answer text a call gets: {"id", "ok"} for a JSON value, {"id", "bytes"}
// (Base64) for raw bytes, {"id", "err"} for a refusal.
std::string answer_text(const nlohmann::json& id, const Answer& answer);

}  // namespace qx::desktop
