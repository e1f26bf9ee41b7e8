// Test keys with fixed seeds and detached signatures, for fixtures that need
// signed manifests and records. Never the product's keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trust/keys.hpp"

namespace qx::test {

struct TestKey {
  std::string public_hex;   // 64 lower-case hex characters
  std::string secret;       // libsodium's 64-byte secret key (raw bytes)
};

// The key pair derived from a 32-byte seed filled with `seed_byte`.
TestKey test_key(std::uint8_t seed_byte);

// The detached Ed25519 signature of `data` as 128 lower-case hex characters.
std::string sign_hex(const TestKey& key, std::string_view data);

// A key ring with test_key(1) as the main key and test_key(2) as the
// translation key.
KeyRing test_key_ring();

}  // namespace qx::test
