/*
 * Builds the text an engine error shows, and turns system failures into Io errors whose text
 * starts with the path.
 */
#include "base/error.hpp"

#include <cstring>

namespace qx {

std::string EngineError::display() const {
  switch (kind_) {
    case ErrorKind::Http: return "http: " + text_;
    case ErrorKind::Io: return "io: " + text_;
    case ErrorKind::Json: return "json: " + text_;
    case ErrorKind::Signature: return "signature: " + text_;
    case ErrorKind::Integrity: return "integrity: " + text_;
    case ErrorKind::Stalled: return "stalled: " + text_;
    case ErrorKind::Other: return text_;
    case ErrorKind::Cancelled: return text_;
  }
  // Reached only when kind_ holds no listed enumerator; without a default case, compilers can warn
  // about a kind left out above.
  return text_;
}

EngineError io_error(const std::filesystem::path& path, int error_number) {
  return EngineError::io(fmt::format("{}: {}", path.string(), std::strerror(error_number)));
}

EngineError io_error(const std::filesystem::path& path, const std::error_code& error) {
  return EngineError::io(fmt::format("{}: {}", path.string(), error.message()));
}

EngineError io_error(const std::filesystem::filesystem_error& error) {
  // Only the first path is named, so a failed rename reports its source, not its target.
  return io_error(error.path1(), error.code());
}

}  // namespace qx
