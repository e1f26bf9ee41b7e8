/*
 * Rethrows the held exception to learn its type, which std::exception_ptr does not expose. Null
 * must skip this, since rethrowing it is undefined.
 */
#include "core/internal_error.hpp"

#include <fmt/format.h>

namespace qx {

EngineError internal_error(const std::exception_ptr& caught) {
  if (caught) {
    try {
      std::rethrow_exception(caught);
    } catch (const std::exception& error) {
      return EngineError::other(fmt::format("internal error: {}", error.what()));
    } catch (...) {
    }
  }
  return EngineError::other("internal error: unknown exception");
}

}  // namespace qx
