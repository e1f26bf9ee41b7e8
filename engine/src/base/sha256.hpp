// SHA-256 and the hex form every digest in this system is written in
// (lower-case) and its decoder. The one place that talks to OpenSSL's digest
// interface; where the CPU has SHA instructions the digests run on them
// directly, so that two can share a thread.
//
// Nothing here keeps shared state; any thread may call the free functions,
// and each Sha256 belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace qx {

// A streaming SHA-256. Move-only; a moved-from object may only be assigned
// to or destroyed.
//
// If OpenSSL fails (it can only run out of memory), the digest in progress
// is spoiled: finish_hex() then returns an empty string, which never equals a
// digest, so a check against it fails as a mismatch.
class Sha256 {
 public:
  // Where the digest runs: on the CPU's SHA instructions where it has them,
  // else OpenSSL; or OpenSSL whatever the CPU, to hold the two to each other.
  enum class Engine { kFastest, kOpenSsl };

  Sha256() : Sha256(Engine::kFastest) {}
  explicit Sha256(Engine engine);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Adds bytes to the digest in progress. The bytes are read in place.
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // The digest of everything added since construction or the previous
  // finish_hex(), as 64 lower-case hex digits (empty when spoiled, see
  // above); the object then starts a new digest.
  std::string finish_hex();

 private:
  friend void update_pair(Sha256& a, std::span<const std::uint8_t> a_bytes, Sha256& b,
                          std::span<const std::uint8_t> b_bytes);
  struct Context;
  std::unique_ptr<Context> context_;
};

// a.update(a_bytes) and b.update(b_bytes), the two digests run side by side
// on one thread where the CPU allows: about the time of one for the work of
// two. The two must be different objects.
void update_pair(Sha256& a, std::span<const std::uint8_t> a_bytes, Sha256& b, std::span<const std::uint8_t> b_bytes);

// Lower-case hex of a SHA-256 over `data`.
std::string sha256_hex(std::string_view data);

// Two lower-case hex digits per byte, in order (an encoding, not a digest).
std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Why hex text did not decode: an odd number of digits (tested first), or the
// first character that is not a hex digit (either case is a digit).
struct HexFault {
  enum class Kind { OddLength, BadDigit } kind = Kind::OddLength;
  std::size_t position = 0;  // BadDigit: index of the character
  unsigned char byte = 0;    // BadDigit: the character
};

// Hex text (digits of either case, nothing else) to its bytes.
tl::expected<std::string, HexFault> decode_hex(std::string_view text);

}  // namespace qx
