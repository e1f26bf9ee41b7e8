// The one mapping from an exception caught at a top frame (a job, a command
// body, a gate deletion) to the error it reports, and the runner every such
// frame uses. Nothing here lets an exception through.
#pragma once

#include <exception>
#include <utility>

#include "base/error.hpp"

namespace qx {

// Kind Other with "internal error: {what}" for a std::exception, and
// "internal error: unknown exception" for anything else (a thrown int, a
// foreign type) or a null pointer.
EngineError internal_error(const std::exception_ptr& caught);

// Runs `body` (no arguments; gives a Status or a Result<T>) and gives its
// outcome; whatever it throws becomes a failure with internal_error's text.
template <class Body>
auto guarded_run(Body&& body) -> decltype(std::forward<Body>(body)()) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return fail(internal_error(std::current_exception()));
  }
}

}  // namespace qx
