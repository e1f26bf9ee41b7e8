/*
 * Gives each taskbar state the fixed name that recorded calls carry.
 */
#include "platform/platform.hpp"

namespace qx {

std::string_view taskbar_state_name(TaskbarState state) {
  switch (state) {
    case TaskbarState::None: return "none";
    case TaskbarState::Normal: return "normal";
    case TaskbarState::Paused: return "paused";
  }
  // Reached only by a value outside the enumerators.
  return "none";
}

}  // namespace qx
