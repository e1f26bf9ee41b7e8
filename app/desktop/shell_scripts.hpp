// The two scripts the shell injects into the top frame of the application
// origin before the page's own scripts run.
//
// The page world gets `window.__QX_SHELL__` (invoke, listen, currentWindow).
// It holds no native channel: calls and answers travel as DOM events of the
// top document to a relay in a script world of the shell's own, which alone
// can see the native message handler. A frame of any other origin shares
// neither the document nor the world, so it cannot reach the handler.
#pragma once

#include <string_view>

namespace qx::desktop {

// The shell's script world and the message handler registered in it.
inline constexpr const char* kShellWorld = "quillarc-shell";
inline constexpr const char* kShellHandler = "qxShell";

// Defines window.__QX_SHELL__ in the page's world.
std::string_view page_interface_script();
// The relay in kShellWorld: forwards calls to the native handler and hands
// answers and events (__qxShellEvent) back to the page world.
std::string_view shell_world_script();

}  // namespace qx::desktop
