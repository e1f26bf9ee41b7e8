// The engine's ground floor: the one error type every engine operation
// reports, the mirror base list, and the choice of verifying key per channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <tl/expected.hpp>

namespace qx {

// Kinds in display order; callers branch on the kind, never on the text.
enum class ErrorKind : std::uint8_t { Http, Io, Json, Signature, Integrity, Stalled, Other };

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
  static EngineError cancelled() { return other("cancelled"); }

  ErrorKind kind() const { return kind_; }
  // The content without its prefix.
  const std::string& text() const { return text_; }
  // "http: ...", "io: ...", ..., or the bare text for Other.
  std::string display() const;

  bool is_cancelled() const { return kind_ == ErrorKind::Other && text_ == "cancelled"; }
  bool operator==(const EngineError&) const = default;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string text_;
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

// The mirror base addresses: QUILLARC_MIRRORS (comma-separated, trimmed, every
// trailing '/' removed, empty pieces dropped) or the five built-in bases.
// Computed afresh on every call.
std::vector<std::string> configured_mirrors();
// The same rule applied to a given value (nullptr = unset).
std::vector<std::string> mirrors_from_env_value(const char* value);
// The five built-in bases, mirror 1 first.
std::vector<std::string> builtin_mirrors();

// Removes Unicode white space (UTF-8) from both ends.
std::string_view trim_unicode_whitespace(std::string_view text);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// True for "translation" and every channel beginning with "translation-".
bool is_translation_channel(std::string_view channel);

// The two verifying keys (64 hex characters each). The product takes them from
// its build configuration; tests construct their own.
struct KeyRing {
  std::string main_key;
  std::string translation_key;

  static KeyRing from_build_config();
};

// The translation key for a translation channel, else the main key.
const std::string& public_key_for_channel(const KeyRing& keys, std::string_view channel);

// Screens a configured key once: 64 hex characters that decode to a valid
// Ed25519 point. Returns a text naming the fault, empty when the key is usable.
std::string screen_key(std::string_view hex_key);

}  // namespace qx

template <>
struct fmt::formatter<qx::EngineError> : fmt::formatter<std::string_view> {
  auto format(const qx::EngineError& error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
