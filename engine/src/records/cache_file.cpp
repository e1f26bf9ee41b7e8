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
  bool text(std::string_view& out) {
    std::uint32_t n = 0;
    return get(n) && take(n, out);
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::string encode_cache_entries(const CacheEntries& entries,
                                 const std::function<void(std::string_view)>& sink) {
  Sha256 sum;
  std::string buf;
  buf.reserve(kFlushBytes + 4096);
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

// Walks the entries of a checked body: calls `each` (key, size, mtime_ms,
// digest) per entry and returns false at the first fault, or when the keys do
// not ascend strictly or bytes are left over.
template <class Each>
bool walk_entries(std::string_view entries_part, std::uint64_t count, Each&& each) {
  Reader in(entries_part);
  std::string_view previous;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view key, digest;
    std::uint64_t size = 0, mtime = 0;
    if (!in.text(key) || !in.get(size) || !in.get(mtime) || !in.text(digest)) return false;
    if (i > 0 && !(previous < key)) return false;
    each(key, size, mtime, digest);
    previous = key;
  }
  return in.done();
}

}  // namespace

std::optional<CacheEntries> decode_cache_entries(std::string_view bytes) {
  if (bytes.size() < kMagic.size() + sizeof(std::uint64_t) + kChecksumChars) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - kChecksumChars);
  if (!body.starts_with(kMagic) || sha256_hex(body) != bytes.substr(body.size())) return std::nullopt;
  Reader head(body.substr(kMagic.size()));
  std::uint64_t count = 0;
  if (!head.get(count)) return std::nullopt;
  const std::string_view rest = body.substr(kMagic.size() + sizeof(count));
  // A first walk checks the form and measures the keys, so the table is
  // sized once and exactly.
  std::size_t key_bytes = 0;
  if (!walk_entries(rest, count, [&](std::string_view key, auto, auto, auto) { key_bytes += key.size(); })) {
    return std::nullopt;
  }
  CacheEntries entries;
  entries.reserve(count, key_bytes);
  walk_entries(rest, count, [&](std::string_view key, std::uint64_t size, std::uint64_t mtime, std::string_view digest) {
    entries.set(key, size, mtime, digest);
  });
  return entries;
}

}  // namespace qx
