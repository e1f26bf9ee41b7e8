// The one error type every engine operation reports: a kind plus its text,
// the Result/Status aliases that carry it, and the makers that translate a
// system error once, at the edge, naming the path it concerns.
//
// Plain values; any thread may create, copy or read them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <tl/expected.hpp>

namespace qx {

// Kinds in display order; callers branch on the kind, never on the text.
// Cancelled: the caller's cancel or stop ended the work; it displays as the
// bare text "cancelled".
enum class ErrorKind : std::uint8_t { Http, Io, Json, Signature, Integrity, Stalled, Other, Cancelled };

// An engine failure: a kind and its text. The display form (prefix + text) is
// the only form that leaves the engine.
class EngineError {
 public:
  EngineError() = default;
  EngineError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static EngineError http(std::string text) { return {ErrorKind::Http, std::move(text)}; }
  static EngineError io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
  static EngineError json(std::string text) { return {ErrorKind::Json, std::move(text)}; }
  static EngineError signature(std::string text) { return {ErrorKind::Signature, std::move(text)}; }
  static EngineError integrity(std::string text) { return {ErrorKind::Integrity, std::move(text)}; }
  static EngineError stalled(std::string text) { return {ErrorKind::Stalled, std::move(text)}; }
  static EngineError other(std::string text) { return {ErrorKind::Other, std::move(text)}; }
  static EngineError cancelled() { return {ErrorKind::Cancelled, "cancelled"}; }

  ErrorKind kind() const { return kind_; }
  // The content without its prefix.
  const std::string& text() const { return text_; }
  // "http: ...", "io: ...", ..., or the bare text for Other and Cancelled.
  std::string display() const;

  bool is_cancelled() const { return kind_ == ErrorKind::Cancelled; }

  // A short cause, set where the error is made by an edge that knows one
  // ("untrusted certificate", "not found"); empty otherwise. Not part of the
  // display, nor of equality.
  const std::string& reason() const { return reason_; }
  EngineError with_reason(std::string reason) && {
    reason_ = std::move(reason);
    return std::move(*this);
  }

  bool operator==(const EngineError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string text_;
  std::string reason_;
};

template <class T>
using Result = tl::expected<T, EngineError>;
using Status = tl::expected<void, EngineError>;

inline tl::unexpected<EngineError> fail(EngineError error) {
  return tl::unexpected<EngineError>(std::move(error));
}

// The system's error text for errno, naming the path it concerns.
EngineError io_error(const std::filesystem::path& path, int error_number);
// A std::filesystem error, translated once at the edge.
EngineError io_error(const std::filesystem::filesystem_error& error);
EngineError io_error(const std::filesystem::path& path, const std::error_code& error);

}  // namespace qx

template <>
struct fmt::formatter<qx::EngineError> : fmt::formatter<std::string_view> {
  auto format(const qx::EngineError& error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
