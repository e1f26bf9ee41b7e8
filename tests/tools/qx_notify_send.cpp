// qx-notify-send: sends one desktop notification, or one launcher progress
// update, through the program's Linux platform layer.
//
// Usage: qx-notify-send notify TITLE BODY
//        qx-notify-send progress none|normal|paused PERCENT
// Exits 0 whether or not anybody received it (the platform is silent
// without a bus).
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/linux_platform.hpp"

int main(int argc, char** argv) {
  qx::LinuxPlatform platform;
  if (argc == 4 && std::strcmp(argv[1], "notify") == 0) {
    platform.notify(argv[2], argv[3]);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "progress") == 0) {
    std::string state = argv[2];
    auto kind = state == "normal" ? qx::TaskbarState::Normal
                : state == "paused" ? qx::TaskbarState::Paused
                                    : qx::TaskbarState::None;
    platform.set_taskbar_progress(kind, std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  std::cerr << "usage: qx-notify-send notify TITLE BODY | progress none|normal|paused PERCENT\n";
  return 2;
}
