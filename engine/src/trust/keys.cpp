/*
 * Picks the verifying key by channel name and screens configured key text before use. The screen
 * hands back its verdict as text rather than an error type, so callers test for an empty string.
 */
#include "trust/keys.hpp"

#include <cstddef>

#include <sodium.h>

#include "build_config.hpp"

namespace qx {

bool is_translation_channel(std::string_view channel) {
  // The hyphen belongs to the prefix: "translation-de" matches, while "translations" does not and
  // gets the main key.
  return channel == "translation" || channel.starts_with("translation-");
}

KeyRing KeyRing::from_build_config() {
  return KeyRing{build_config::kMainKey, build_config::kTranslationKey};
}

const std::string& public_key_for_channel(const KeyRing& keys, std::string_view channel) {
  return is_translation_channel(channel) ? keys.translation_key : keys.main_key;
}

std::string screen_key(std::string_view hex_key) {
  if (hex_key.size() != 64) return "key must be 64 hexadecimal characters";
  unsigned char key[32];
  std::size_t len = 0;
  if (sodium_hex2bin(key, sizeof key, hex_key.data(), hex_key.size(), nullptr, &len, nullptr) != 0 ||
      len != sizeof key) {
    return "key is not hexadecimal";
  }
  if (sodium_init() < 0) return "libsodium failed to start";
  if (crypto_core_ed25519_is_valid_point(key) != 1) return "key is not a valid Ed25519 point";
  return {};
}

}  // namespace qx
