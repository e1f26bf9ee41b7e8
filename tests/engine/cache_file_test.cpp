#include "records/cache_file.hpp"

#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/bulk_memory.hpp"
#include "base/sha256.hpp"

namespace qx {
namespace {

std::string encoded(const CacheEntries& entries) {
  std::string bytes;
  encode_cache_entries(entries, [&](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// A file of this form around `body_entries`, claiming `count` entries.
std::string file_of(std::uint64_t count, const std::string& body_entries) {
  const std::string body = "QXHCACH1" + u64(count) + body_entries;
  return body + sha256_hex(body);
}

std::string entry_bytes(const std::string& key, const std::string& digest) {
  return u32(static_cast<std::uint32_t>(key.size())) + key + u64(1) + u64(2) +
         u32(static_cast<std::uint32_t>(digest.size())) + digest;
}

// The file is read in pieces: wherever they split it, the same entries come
// out, and a piece split inside a key or digest loses nothing.
TEST(CacheFileTest, PiecesOfAnySizeDecodeToTheSameEntries) {
  CacheEntries entries;
  for (int i = 0; i < 300; ++i) {
    entries.set(fmt::format("data/d{:02}/file_{:04}.bin", i % 7, i), static_cast<std::uint64_t>(i), 1000u + i,
                i % 5 == 0 ? std::string("text ") + std::to_string(i) : sha256_hex(std::to_string(i)));
  }
  const std::string bytes = encoded(entries);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(piece);
    CacheDecoder decoder(bytes.size());
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      ASSERT_TRUE(decoder.feed(std::string_view(bytes).substr(at, piece)));
    }
    const std::optional<CacheEntries> decoded = decoder.finish();
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, entries);
  }
}

// Files whose checksum holds but whose content breaks the form are refused
// as a whole.
TEST(CacheFileTest, WellSummedFilesOfTheWrongShapeAreRefused) {
  const std::string digest = sha256_hex("x");
  const struct {
    const char* name;
    std::string bytes;
    bool reads;
  } cases[] = {
      {"two entries", file_of(2, entry_bytes("a", digest) + entry_bytes("b", "other")), true},
      {"keys descending", file_of(2, entry_bytes("b", digest) + entry_bytes("a", digest)), false},
      {"key twice", file_of(2, entry_bytes("a", digest) + entry_bytes("a", digest)), false},
      {"fewer entries than claimed", file_of(3, entry_bytes("a", digest) + entry_bytes("b", digest)), false},
      {"count past what the file holds", file_of(UINT64_MAX / 2, entry_bytes("a", digest)), false},
      {"bytes after the last entry", file_of(1, entry_bytes("a", digest) + "z"), false},
      {"key length past the end", file_of(1, u32(1u << 30) + "a"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_cache_entries(c.bytes).has_value(), c.reads);
  }
}

// A table grows through blocks on both sides of the mapped size and shrinks
// back: every block must go back the way it came (the sanitizer build catches
// a heap block unmapped or a mapped one freed) and the rows stay as written.
TEST(BulkMemoryTest, TablesGrowAndShrinkAcrossTheMappedSizeKeepingTheirRows) {
  constexpr std::size_t kRows = 3 * kBulkBlockBytes / sizeof(std::uint64_t);
  BulkVector<std::uint64_t> rows;
  for (std::uint64_t i = 0; i < kRows; ++i) rows.push_back(i * 7);
  BulkVector<std::uint64_t> copy = rows;
  ASSERT_EQ(copy.size(), kRows);
  for (std::uint64_t i = 0; i < kRows; ++i) ASSERT_EQ(copy[i], i * 7) << i;

  rows.resize(100);
  rows.shrink_to_fit();
  ASSERT_EQ(rows.size(), 100u);
  for (std::uint64_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], i * 7);

  // A fresh mapped block reads as zeros, as value-initialised rows must.
  BulkVector<std::uint32_t> zeros(kBulkBlockBytes, 0);
  EXPECT_EQ(std::accumulate(zeros.begin(), zeros.end(), std::uint64_t{0}), 0u);

  BulkString text;
  std::string expected;
  for (int i = 0; text.size() < 2 * kBulkBlockBytes; ++i) {
    const std::string piece = "data/d" + std::to_string(i) + "/file.dat";
    text.append(piece);
    expected.append(piece);
  }
  EXPECT_EQ(std::string_view(text), std::string_view(expected));
}

}  // namespace
}  // namespace qx
