// The verifying keys the engine trusts and which one checks a channel's
// records: the main key for every channel but the translation channels, which
// have a key of their own.
//
// Plain values and pure functions; any thread may call. Nothing here checks a
// signature (see trust/signature.hpp).
#pragma once

#include <string>
#include <string_view>

namespace qx {

// True for "translation" and every channel beginning with "translation-"
// (case-sensitive; nothing is trimmed).
bool is_translation_channel(std::string_view channel);

// The two verifying keys (64 hex characters each). The product takes them from
// its build configuration; tests construct their own.
struct KeyRing {
  std::string main_key;
  std::string translation_key;

  static KeyRing from_build_config();
};

// The translation key for a translation channel, else the main key. A
// reference into `keys`, which must outlive it.
const std::string& public_key_for_channel(const KeyRing& keys, std::string_view channel);

// Screens a configured key once: 64 hex characters that decode to a valid
// Ed25519 point. Returns a text naming the fault ("key must be 64 hexadecimal
// characters", "key is not hexadecimal", "key is not a valid Ed25519 point",
// "libsodium failed to start"), empty when the key is usable.
std::string screen_key(std::string_view hex_key);

}  // namespace qx
