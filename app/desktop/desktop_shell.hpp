// The window shell: window "main" with its web view, the application origin
// served from the embedded assets, the injected script interface, and the
// refusals that keep the page to its own origin (navigation away, new
// windows, dropped files, developer tools in release builds).
//
// When the page's web process ends, the shell loads the page again (the page
// rebuilds its view from the core's answers); the third end within a minute
// shows a plain message in the window instead.
//
// Main thread only. The context must outlive the shell.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_context.hpp"
#include "window_fit.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qx::desktop {

struct ShellOptions {
  // The web view's persistent data (local storage) and its cache.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // Test builds only: allow WebKitWebDriver to drive the window.
  bool automation = false;
};

// What the shell hands to the page bridge: one message from the shell world
// (a JSON text), the top document's URI at the time, and the reply to give
// (exactly once; safe from any thread).
using ShellMessageHandler =
    std::function<void(std::string text, std::string document_uri, std::function<void(std::string)> reply)>;

class DesktopShell {
 public:
  DesktopShell(const AppContext& context, ShellOptions options);
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;
  ~DesktopShell();

  // Called for every message of the shell world. Set before load().
  void set_message_handler(ShellMessageHandler handler);
  // Called once the page has finished loading (also again after a reload).
  void set_load_finished_handler(std::function<void()> handler);
  // Called with one line for the program's log when the shell has something
  // to note (the page's web process ended). Main thread.
  void set_log_handler(std::function<void(std::string_view)> handler);

  // Shows window "main" and loads the page.
  void load();
  // Shrinks and centres window "main" when its monitor is too small.
  void fit_main_window();

  // Runs `script` in the shell world of the top frame, when it shows the
  // application page; dropped otherwise.
  void run_in_shell_world(const std::string& script);

  // Window operations the page may ask for.
  void minimize();
  void close();
  void start_dragging();

  GtkWidget* window() const;
  WebKitWebView* web_view() const;

  struct Impl;  // GTK and WebKit handles, kept out of this header

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::desktop
