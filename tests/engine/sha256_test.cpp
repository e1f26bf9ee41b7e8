#include "base/sha256.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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
