/*
 * Derives repeatable Ed25519 key pairs from single-byte seeds and signs data with them, giving
 * public keys and signatures as hex.
 */
#include "support/signing.hpp"

#include <cstdlib>

#include <sodium.h>

#include "base/sha256.hpp"

namespace qx::test {

TestKey test_key(std::uint8_t seed_byte) {
  // A repeated call returns 1, so just a negative result means failure.
  if (sodium_init() < 0) std::abort();
  unsigned char seed[crypto_sign_SEEDBYTES];
  for (auto& b : seed) b = seed_byte;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  // The explicit length keeps zero bytes in the raw key from cutting it short.
  return TestKey{hex_lower(pk), std::string(reinterpret_cast<const char*>(sk), sizeof sk)};
}

std::string sign_hex(const TestKey& key, std::string_view data) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       reinterpret_cast<const unsigned char*>(key.secret.data()));
  return hex_lower(sig);
}

KeyRing test_key_ring() { return KeyRing{test_key(1).public_hex, test_key(2).public_hex}; }

}  // namespace qx::test
