/*
 * Writes the cache table as a binary stream and reads it back from pieces of any length. The
 * stream is an 8-byte magic, a 64-bit count, the entries in key order, and a SHA-256 in hex over
 * everything before it. The decoder is fed pieces in order, keeps an incomplete entry buffered
 * until more arrives, and hands out the table only from finish(), once count and checksum agree.
 */
#include "records/cache_file.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/sha256.hpp"

namespace qx {
namespace {

constexpr std::string_view kMagic = "QXHCACH1";
constexpr std::size_t kChecksumChars = 64;
constexpr std::size_t kFlushBytes = 64 << 10;

template <class T>
void put(std::string& out, T value) {
  // Numbers go out in memory order, so the format is little-endian.
  static_assert(std::endian::native == std::endian::little);
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.append(raw, sizeof(T));
}

// Reads fixed-size numbers and byte runs from the front of a view.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  template <class T>
  bool get(T& value) {
    if (rest_.size() < sizeof(T)) return false;
    std::memcpy(&value, rest_.data(), sizeof(T));
    rest_.remove_prefix(sizeof(T));
    return true;
  }
  bool take(std::size_t n, std::string_view& out) {
    if (rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  // On a short body the length is already consumed, so the reader must be dropped, not retried.
  bool text(std::string_view& out) {
    std::uint32_t n = 0;
    return get(n) && take(n, out);
  }
  std::size_t remaining() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

}  // namespace

// Sorting makes equal tables give equal bytes, whatever order their keys were added in.
std::string encode_cache_entries(const CacheEntries& entries,
                                 const std::function<void(std::string_view)>& sink) {
  Sha256 sum;
  std::string buf;
  buf.reserve(kFlushBytes + 4096);
  // The sink must use or copy its view during the call, since the buffer is reused.
  const auto flush = [&] {
    sum.update(buf);
    sink(buf);
    buf.clear();
  };
  buf.append(kMagic);
  put<std::uint64_t>(buf, entries.size());
  const DigestColumn& digests = entries.digests();
  for (const std::uint32_t row : entries.sorted_rows()) {
    const std::string_view key = entries.key(row);
    put<std::uint32_t>(buf, static_cast<std::uint32_t>(key.size()));
    buf.append(key);
    put<std::uint64_t>(buf, entries.size_of(row));
    put<std::uint64_t>(buf, entries.mtime_of(row));
    put<std::uint32_t>(buf, static_cast<std::uint32_t>(digests.length(row)));
    digests.append_to(row, buf);
    if (buf.size() >= kFlushBytes) flush();
  }
  flush();
  std::string checksum = sum.finish_hex();
  sink(checksum);
  return checksum;
}

namespace {

// The shortest entry: an empty key and digest, its lengths and numbers.
constexpr std::uint64_t kShortestEntry = 4 + 8 + 8 + 4;
// What an entry with a digest in hex takes besides its key.
constexpr std::uint64_t kEntryWithoutKey = kShortestEntry + 64;
// An entry with a 5-byte key and a hex digest takes 24 + 5 + 64 = 93 bytes.
constexpr std::size_t kHeaderBytes = 8 + 8;

}  // namespace

bool CacheDecoder::feed(std::string_view piece) {
  if (failed_) return false;
  // Drops what was decoded and hashed last time, leaving only the unfinished tail.
  buffer_.erase(0, at_);
  at_ = 0;
  buffer_.append(piece);
  failed_ = !decode_buffered();
  return !failed_;
}

bool CacheDecoder::decode_header(std::string_view bytes) {
  if (!bytes.starts_with(kMagic)) return false;
  std::memcpy(&count_, bytes.data() + kMagic.size(), sizeof(count_));
  // Bounds the count before memory is reserved for it: a 1000-byte file can hold at most 1000 / 24
  // = 41 entries, so 42 is refused.
  if (count_ > file_size_ / kShortestEntry) return false;
  // Sized for keys of digests in hex, the form every writer uses.
  const std::uint64_t fixed = kHeaderBytes + kChecksumChars + count_ * kEntryWithoutKey;
  // Shorter digests can make the estimate exceed the file size; zero then avoids an unsigned wrap.
  entries_.reserve(count_, file_size_ > fixed ? file_size_ - fixed : 0);
  return true;
}

bool CacheDecoder::decode_buffered() {
  // Taken before the header is skipped, so the header is hashed too.
  const std::size_t first = at_;
  if (!header_done_) {
    if (buffer_.size() < kHeaderBytes) return true;
    if (!decode_header(buffer_)) return false;
    at_ = kHeaderBytes;
    header_done_ = true;
  }
  for (std::uint64_t row = entries_.size(); row < count_; ++row) {
    Reader in(std::string_view(buffer_).substr(at_));
    std::string_view key, digest;
    std::uint64_t size = 0, mtime = 0;
    // A length running past the data also lands here; if the bytes never come, finish() refuses
    // the short count.
    if (!in.text(key) || !in.get(size) || !in.get(mtime) || !in.text(digest)) break;  // not all there yet
    // Keys come ascending, each once.
    if (row > 0 && !(entries_.key(static_cast<std::uint32_t>(row - 1)) < key)) return false;
    if (!entries_.set(key, size, mtime, digest)) return false;
    // Moves only past a whole entry, so a partial one is reread from its start on the next feed.
    at_ = buffer_.size() - in.remaining();
  }
  sum_.update(std::string_view(buffer_).substr(first, at_ - first));
  // After the last entry only the checksum is left.
  return entries_.size() < count_ || buffer_.size() - at_ <= kChecksumChars;
}

std::optional<CacheEntries> CacheDecoder::finish() {
  if (failed_ || !header_done_ || entries_.size() != count_) return std::nullopt;
  // The tail must be exactly the checksum, so missing or extra bytes fail as well.
  if (std::string_view(buffer_).substr(at_) != sum_.finish_hex()) return std::nullopt;
  return std::move(entries_);
}

std::optional<CacheEntries> decode_cache_entries(std::string_view bytes) {
  CacheDecoder decoder(bytes.size());
  if (!decoder.feed(bytes)) return std::nullopt;
  return decoder.finish();
}

}  // namespace qx
