#include "base/sha256.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace qx {
namespace {

// Published test vectors (FIPS 180-2 examples), not our own output.
struct Vector {
  std::string message;
  std::string digest;
};
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

TEST(Sha256Test, MatchesPublishedVectorsWholeAndInPieces) {
  for (const auto& [message, digest] : vectors()) {
    SCOPED_TRACE(message.size());
    EXPECT_EQ(sha256_hex(message), digest);
    // Odd piece sizes cross the 64-byte block boundaries everywhere.
    Sha256 sha;
    for (std::size_t at = 0, piece = 1; at < message.size(); at += piece, piece = piece * 3 % 1009 + 1) {
      sha.update(std::string_view(message).substr(at, piece));
    }
    EXPECT_EQ(sha.finish_hex(), digest);
  }
}

// OpenSSL's one-shot digest: an implementation apart from ours to hold ours to.
std::string openssl_hex(std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest, &len, EVP_sha256(), nullptr), 1);
  return hex_lower(std::span<const std::uint8_t>(digest, len));
}

// Bytes that differ from block to block, so a block taken from the wrong
// place or a wrong chain changes the digest.
std::string patterned(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Both engines: the CPU's instructions (where this CPU has them) and OpenSSL.
const std::vector<Sha256::Engine>& engines() {
  static const std::vector<Sha256::Engine> all = {Sha256::Engine::kFastest, Sha256::Engine::kOpenSsl};
  return all;
}

std::string digest_on(Sha256::Engine engine, std::string_view message) {
  Sha256 sha(engine);
  sha.update(message);
  return sha.finish_hex();
}

TEST(Sha256Test, AgreesWithOpenSslAtEveryLengthAroundThePadding) {
  for (const Sha256::Engine engine : engines()) {
    SCOPED_TRACE(static_cast<int>(engine));
    // Every length up to three blocks crosses each padding case: the length
    // fitting in the last block, needing a block of its own, and full blocks.
    for (std::size_t size = 0; size <= 200; ++size) {
      const std::string message = patterned(size, 1);
      EXPECT_EQ(digest_on(engine, message), openssl_hex(message)) << size;
    }
    const std::string large = patterned((1 << 20) + 77, 2);
    EXPECT_EQ(digest_on(engine, large), openssl_hex(large));
    for (const auto& [message, digest] : vectors()) EXPECT_EQ(digest_on(engine, message), digest);
  }
}

TEST(Sha256Test, TwoDigestsSideBySideEachEqualTheirDigestAlone) {
  struct Case {
    std::size_t a_size, b_size;  // message sizes
    std::size_t a_piece, b_piece;  // update sizes
  };
  const std::vector<Case> cases = {
      {4096, 4096, 4096, 4096},    // whole blocks in step
      {4096, 4096, 1000, 1000},    // both carry a partial block between updates
      {5000, 300, 640, 64},        // one ends long before the other
      {0, 777, 1, 13},             // one empty
      {1 << 20, (1 << 20) + 5, 65536, 4099},  // unequal pieces, one with a partial block each time
      {200, 200, 7, 64},           // one side's partial block never empties when the other's does
  };
  // Two on the instructions side by side, and a pair that cannot run side by
  // side: one of them on OpenSSL.
  const std::vector<std::pair<Sha256::Engine, Sha256::Engine>> pairs = {
      {Sha256::Engine::kFastest, Sha256::Engine::kFastest}, {Sha256::Engine::kFastest, Sha256::Engine::kOpenSsl}};
  for (const auto& [engine_a, engine_b] : pairs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.a_size << "/" << c.b_size << " in " << c.a_piece << "/" << c.b_piece
                                        << ", engines " << static_cast<int>(engine_a) << "/"
                                        << static_cast<int>(engine_b));
      const std::string a = patterned(c.a_size, 3);
      const std::string b = patterned(c.b_size, 4);
      Sha256 sha_a(engine_a);
      Sha256 sha_b(engine_b);
      std::size_t at_a = 0, at_b = 0;
      while (at_a < a.size() || at_b < b.size()) {
        const std::string_view piece_a = std::string_view(a).substr(std::min(at_a, a.size()), c.a_piece);
        const std::string_view piece_b = std::string_view(b).substr(std::min(at_b, b.size()), c.b_piece);
        update_pair(sha_a, bytes_of(piece_a), sha_b, bytes_of(piece_b));
        at_a += c.a_piece;
        at_b += c.b_piece;
      }
      EXPECT_EQ(sha_a.finish_hex(), openssl_hex(a));
      EXPECT_EQ(sha_b.finish_hex(), openssl_hex(b));
    }
  }
}

TEST(Sha256Test, FinishStartsAFreshDigestAndMovesKeepTheOneInProgress) {
  Sha256 sha;
  sha.update(std::string_view("ab"));
  Sha256 moved(std::move(sha));
  moved.update(std::string_view("c"));
  EXPECT_EQ(moved.finish_hex(), vectors()[1].digest);
  EXPECT_EQ(moved.finish_hex(), vectors()[0].digest);
  Sha256 assigned;
  assigned = std::move(moved);
  assigned.update(std::string_view("abc"));
  EXPECT_EQ(assigned.finish_hex(), vectors()[1].digest);
}

TEST(HexTest, TwoLowerCaseDigitsPerByteInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {std::string("\x00", 1), "00"},
      {"\x0f\xf0\xab\xcd\xef\x10", "0ff0abcdef10"},
      {"\x7f\x80\xff", "7f80ff"},
  };
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(hex_lower(bytes), hex) << hex;
  const std::uint8_t raw[] = {0xde, 0xad, 0x01};
  EXPECT_EQ(hex_lower(raw), "dead01");
}

}  // namespace
}  // namespace qx
