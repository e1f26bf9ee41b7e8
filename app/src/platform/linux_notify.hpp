// The Linux desktop facilities that go over the D-Bus session bus:
// notifications through org.freedesktop.Notifications and taskbar progress
// through the com.canonical.Unity.LauncherEntry signal. Both are silent when
// there is no session bus or nobody answers.
//
// Safe from any thread; each call blocks for at most a few seconds.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.hpp"

namespace qx {

// The desktop entry the launcher progress is addressed to.
inline constexpr std::string_view kDesktopEntryUri = "application://quillarc.desktop";

// Shows a notification with the application name "QUILLARC". Failures are
// ignored.
void dbus_notify(std::string_view title, std::string_view body);

// Emits the launcher entry's progress: hidden for TaskbarState::None, else
// visible at `percent` / 100. Failures are ignored.
void dbus_launcher_progress(TaskbarState state, std::uint64_t percent);

}  // namespace qx
