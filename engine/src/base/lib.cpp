/*
 * Turns failures into prefixed text, builds the mirror list, and picks and checks the verifying
 * key. The mirror list runs from the environment value through a UTF-8 check, a split at commas
 * and a trim, and falls back to the built-in list when nothing usable is left. The UTF-8 check and
 * the trim rest on one strict decoder that reports malformed input as length 0.
 */
#include "base/lib.hpp"

#include <cstdlib>
#include <cstring>

#include <sodium.h>

#include "build_config.hpp"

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
  }
  return text_;
}

EngineError io_error(const std::filesystem::path& path, int error_number) {
  return EngineError::io(fmt::format("{}: {}", path.string(), std::strerror(error_number)));
}

EngineError io_error(const std::filesystem::path& path, const std::error_code& error) {
  return EngineError::io(fmt::format("{}: {}", path.string(), error.message()));
}

EngineError io_error(const std::filesystem::filesystem_error& error) {
  return io_error(error.path1(), error.code());
}

namespace {

// Decodes one UTF-8 code point at `pos`; returns its length, 0 when malformed.
std::size_t utf8_decode(std::string_view text, std::size_t pos, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t len = 0;
  char32_t min = 0;
  if (lead < 0x80) { cp = lead; return 1; }
  if ((lead & 0xE0) == 0xC0) { len = 2; cp = lead & 0x1F; min = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { len = 3; cp = lead & 0x0F; min = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { len = 4; cp = lead & 0x07; min = 0x10000; }
  else return 0;
  // Checked before the loop so that a sequence cut off by the end of the text is not read past it.
  if (pos + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
  // below its minimum of 0x80, and fails; E2 82 AC gives 0x20AC, above 0x800, and passes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = utf8_decode(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: walk forward code point by code point.
  std::size_t begin = 0;
  char32_t cp = 0;
  while (begin < text.size()) {
    const std::size_t len = utf8_decode(text, begin, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  // Trailing: find the start of the last code point, then test it.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = utf8_decode(text, start, cp);
    // The decoded length must reach exactly to end. For a letter followed by a stray 80 byte,
    // start lands on the letter, the length is 1 but end - start is 2, and trimming stops.
    if (len != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> builtin_mirrors() {
  std::vector<std::string> bases;
  for (const char* host : build_config::kMirrorHosts) {
    bases.push_back(fmt::format("https://{}{}", host, build_config::kMirrorPath));
  }
  return bases;
}

std::vector<std::string> mirrors_from_env_value(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return builtin_mirrors();
  std::vector<std::string> bases;
  std::string_view rest(value);
  while (true) {
    const std::size_t comma = rest.find(',');
    // On the last piece comma is npos, and substr takes all that is left. The value "x// , ,y/"
    // yields x and y: the middle piece trims to nothing and is dropped.
    std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) bases.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (bases.empty()) return builtin_mirrors();
  return bases;
}

std::vector<std::string> configured_mirrors() {
  return mirrors_from_env_value(std::getenv("QUILLARC_MIRRORS"));
}

bool is_translation_channel(std::string_view channel) {
  // The hyphen matters: "translations" is not a match and so gets the main key.
  return channel == "translation" || channel.starts_with("translation-");
}

KeyRing KeyRing::from_build_config() {
  return KeyRing{build_config::kMainKey, build_config::kTranslationKey};
}

// Returns a reference into keys, so the ring must outlive its use.
const std::string& public_key_for_channel(const KeyRing& keys, std::string_view channel) {
  return is_translation_channel(channel) ? keys.translation_key : keys.main_key;
}

std::string screen_key(std::string_view hex_key) {
  if (hex_key.size() != 64) return "key must be 64 hexadecimal characters";
  unsigned char key[32];
  std::size_t len = 0;
  // With no ignore set and no end pointer, a non-hex character makes the call fail rather than
  // stop early.
  if (sodium_hex2bin(key, sizeof key, hex_key.data(), hex_key.size(), nullptr, &len, nullptr) != 0 ||
      len != sizeof key) {
    return "key is not hexadecimal";
  }
  if (sodium_init() < 0) return "libsodium failed to start";
  if (crypto_core_ed25519_is_valid_point(key) != 1) return "key is not a valid Ed25519 point";
  return {};
}

}  // namespace qx
