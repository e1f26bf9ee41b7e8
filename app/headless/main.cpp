// quillarc-headless: the real application core without a window, driven by
// JSON lines. A test and diagnostics tool; not part of the product.
//
// Start-up is the program's own (post-update cleanup, leftover "<exe>.old",
// settings, registry, client identity, registry seeding); the desktop is a
// recording platform. The environment is the product's: XDG_CONFIG_HOME (the
// settings folder is $XDG_CONFIG_HOME/Quillarc), QUILLARC_MIRRORS,
// QUILLARC_HEARTBEAT_SECS.
//
// Command line:
//   quillarc-headless [--main-key HEX] [--translation-key HEX]
//                     [--code-api-base URL] [--code-web-base URL] [--ca-file PEM]
//                     [program args...]
// The first two flags set the verifying keys (default: the build's keys); the
// next two the code host's REST and web bases (default: the build's), and
// --ca-file the one CA trusted for the code host (default: the system's
// store); every other argument is passed on as the program's own command
// line, so "postupdate --old <path>" works as it does for the program.
//
// Input (stdin), one call per line:
//   {"id": N, "cmd": "<name>", "args": {...}}
// "args" may be left out (no arguments); "id" is echoed back as given.
//
// Output (stdout), one JSON object per line, written whole and flushed:
//   {"id": N, "ok": <answer>}          the command's JSON answer
//   {"id": N, "ok": {"bytes": <length>, "sha256": "<hex>"}}   a raw-bytes answer
//   {"id": N, "err": "<text>"}         a refusal, an invalid argument, or
//                                      "command <name> not found"
//   {"id": null, "err": "bad request: ..."}   a line that is not a call; a
//                                      line the strict reader refuses (nested
//                                      past its limit, a repeated key, not
//                                      JSON) names the reader's text
//   {"event": "<name>", "payload": <payload>}  every event, as emitted
//   {"platform": "<what>", ...}        every desktop call: "notification"
//       (title, body), "taskbar" (state: none|normal|paused, percent),
//       "open_folder" (path), "open_url" (url), "folder_dialog" (title,
//       answer: path or null); "spawn_detached" (program, args) and
//       "exit" (status) are printed first and then done for real: the
//       program is started, and the driver ends at once with that status
// Synchronous commands answer before the next line is read; asynchronous
// ones answer when they finish, so answers may come out of order.
//
// Meta commands (answered like commands):
//   __wait  {"event": "<name>", "match": {<key>: <value>, ...}, "timeout_ms": N}
//           answers {"event": ..., "payload": ...}: the first event emitted
//           after this line was read whose payload holds every key of
//           "match" with an equal value; or {"err": "timeout"} (default
//           timeout 10000 ms). The reader goes on meanwhile.
//   __pick  {"path": "<folder>"} or {"path": null}: queues the answer of the
//           next folder dialog (null = cancelled; an empty queue cancels).
//   __focus {"focused": true|false}: focus of the window "main" (not focused
//           until told).
//
// At the end of input the driver waits for every running task and job, then
// exits 0. Exit status 101 when start-up fails, 2 on a bad flag.
#include <iostream>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "driver.hpp"
#include "platform/detached_process.hpp"
#include "platform/recording_platform.hpp"
#include "wiring/startup.hpp"
#include "trust/keys.hpp"

int main(int argc, char** argv) {
  using namespace qx;
  KeyRing keys = KeyRing::from_build_config();
  CodeHost code_host = CodeHost::from_build_config();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (i > 0 && (arg == "--code-api-base" || arg == "--code-web-base" || arg == "--ca-file")) {
      if (i + 1 >= argc) {
        std::cerr << "quillarc-headless: " << arg << " needs a value\n";
        return 2;
      }
      std::string value = argv[++i];
      if (arg == "--code-api-base") code_host.api_base = std::move(value);
      if (arg == "--code-web-base") code_host.web_base = std::move(value);
      if (arg == "--ca-file") code_host.ca_file = std::move(value);
      continue;
    }
    if (i > 0 && (arg == "--main-key" || arg == "--translation-key")) {
      if (i + 1 >= argc) {
        std::cerr << "quillarc-headless: " << arg << " needs a value\n";
        return 2;
      }
      (arg == "--main-key" ? keys.main_key : keys.translation_key) = argv[++i];
      continue;
    }
    args.push_back(std::move(arg));
  }

  // A build started by a self-update tells the one it replaces that it runs
  // (builds from before the core's answer wait for no more).
  announce_running(args);
  RecordingPlatform platform;
  auto core = start_core(platform, args);
  if (!core) {
    std::cerr << core.error().display() << '\n';
    return 101;
  }

  headless::Output out(std::cout);
  headless::RecordingEvents events(out);
  platform.set_observer([&out](const nlohmann::json& call) { out.json_line(call); });
  App app(core->state, platform, events, std::move(keys), core->paths, std::move(code_host));
  app.hold_settings_lock(std::move(core->lock));
  setup_core(app);
  confirm_core_started(platform, args);
  headless::run_loop(std::cin, app, out, events, platform);
  return 0;
}
