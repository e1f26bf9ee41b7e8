// quillarc: the desktop program. Builds the application core as start-up
// describes it, the generated context on its own thread, the window shell
// with the page, and runs the GTK loop until window "main" closes.
//
// Command line (command_line.hpp): --help, --version, the program's own
// ("postupdate --old <path>" after a self-update). Test builds also take:
//   --automation            let WebKitWebDriver drive window "main"
//   --main-key HEX, --translation-key HEX   verifying keys for test mirrors
// Anything else is refused with the usage and status 2.
// Environment: XDG_CONFIG_HOME (settings, registry and the web view's data
// under $XDG_CONFIG_HOME/Quillarc), QUILLARC_MIRRORS, QUILLARC_HEARTBEAT_SECS;
// test builds also QX_TEST_FOLDER_ANSWER (answers folder dialogs) and
// QX_REPORT_SHELL (prints on standard output "load-finished <realtime ns>"
// at each load of the page, "log <line>" for each line the shell logs, and
// "page-message shown" when the window shows its message instead of the page).
//
// One program per settings folder: a second start on the same folder brings
// the first window forward and ends with 0 (over the session bus); without a
// bus it is refused by the settings folder's lock and ends with 101.
//
// Exit status: 0 when the window is closed (and after --help, --version);
// 101 when start-up fails; 2 on a command line it does not take.
#include <gtk/gtk.h>

#include <ctime>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.hpp"
#include "command_line.hpp"
#include "core/app.hpp"
#include "wiring/startup.hpp"
#include "desktop_shell.hpp"
#include "embedded_assets.hpp"
#include "gtk_platform.hpp"
#include "page_bridge.hpp"
#include "platform/detached_process.hpp"
#include "single_instance.hpp"
#include "trust/keys.hpp"

namespace {

#ifdef QX_DESKTOP_TEST_HOOKS
constexpr bool kTestHooks = true;
#else
constexpr bool kTestHooks = false;
#endif

qx::KeyRing keys_of(const qx::desktop::CommandLine& line) {
  qx::KeyRing keys = qx::KeyRing::from_build_config();
  if (line.main_key) keys.main_key = *line.main_key;
  if (line.translation_key) keys.translation_key = *line.translation_key;
  return keys;
}

bool report_shell_for_tests() {
#ifdef QX_DESKTOP_TEST_HOOKS
  return std::getenv("QX_REPORT_SHELL") != nullptr;
#else
  return false;
#endif
}

void report_loads_for_tests(qx::desktop::DesktopShell& shell) {
  if (!report_shell_for_tests()) return;
  shell.set_load_finished_handler([] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::cout << "load-finished " << (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) << std::endl;
  });
}

// The shell's notes go to the program's log (and, in tests, to the output).
void log_shell_notes(qx::desktop::DesktopShell& shell, qx::App* app) {
  if (app == nullptr) {
    shell.set_log_handler(nullptr);
    return;
  }
  shell.set_log_handler([app, report = report_shell_for_tests()](std::string_view line) {
    app->log().append_line(line);
    if (report) std::cout << "log " << line << std::endl;
  });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qx;
  using namespace qx::desktop;
  CommandLine options = read_command_line(std::vector<std::string>(argv, argv + argc), kTestHooks);
  if (auto status = answer_without_window(options, kTestHooks)) return *status;

  GtkPlatform platform;
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "error while running quillarc: cannot open the display\n";
    return 101;
  }
  // A build started by a self-update tells the one it replaces that it runs,
  // once it has its display (builds from before the core's answer wait for
  // no more).
  announce_running(options.args);
  // A second start on the same settings folder hands over to the first.
  const bool replacing = options.args.size() >= 2 && options.args[1] == "postupdate";
  SingleInstance single(app_paths(platform.app_data_dir()).settings_dir, replacing);
  if (single.handed_over()) return 0;
  auto core = start_core(platform, options.args);
  if (!core) {
    std::cerr << core.error().display() << '\n';
    return 101;
  }
  auto context = generate_context_on_big_stack(embedded_assets());
  if (!context) {
    std::cerr << context.error().display() << '\n';
    return 101;
  }

  ShellOptions shell_options;
  shell_options.data_dir = core->paths.settings_dir / "webview";
  shell_options.cache_dir = core->paths.settings_dir / "webview" / "cache";
  shell_options.automation = options.automation;
  DesktopShell shell(*context, shell_options);
  report_loads_for_tests(shell);
  platform.attach_main_window(shell.window());
  single.present_on_activate(shell.window());
  PageBridge bridge(shell);
  {
    App app(core->state, platform, bridge, keys_of(options), core->paths);
    app.hold_settings_lock(std::move(core->lock));
    bridge.attach(app);
    log_shell_notes(shell, &app);
    setup_core(app);
    shell.load();
    shell.fit_main_window();
    confirm_core_started(platform, options.args);
    gtk_main();
    // The window is gone: nothing more reaches the page, and the App's
    // task runner tells every job to stop and waits for it.
    bridge.detach();
    log_shell_notes(shell, nullptr);
  }
  return 0;
}
