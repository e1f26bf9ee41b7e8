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

std::string encode_cache_entries(const std::map<std::string, CacheEntry>& entries,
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
  for (const auto& [key, entry] : entries) {
    put<std::uint32_t>(buf, static_cast<std::uint32_t>(key.size()));
    buf.append(key);
    put<std::uint64_t>(buf, entry.size);
    put<std::uint64_t>(buf, entry.mtime_ms);
    put<std::uint32_t>(buf, static_cast<std::uint32_t>(entry.sha256.size()));
    buf.append(entry.sha256);
    if (buf.size() >= kFlushBytes) flush();
  }
  flush();
  std::string checksum = sum.finish_hex();
  sink(checksum);
  return checksum;
}

std::string cache_entries_checksum(const std::map<std::string, CacheEntry>& entries) {
  return encode_cache_entries(entries, [](std::string_view) {});
}

std::optional<DecodedCache> decode_cache_entries(std::string_view bytes) {
  if (bytes.size() < kMagic.size() + sizeof(std::uint64_t) + kChecksumChars) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - kChecksumChars);
  DecodedCache out;
  out.checksum = std::string(bytes.substr(body.size()));
  if (!body.starts_with(kMagic) || sha256_hex(body) != out.checksum) return std::nullopt;
  Reader in(body.substr(kMagic.size()));
  std::uint64_t count = 0;
  if (!in.get(count)) return std::nullopt;
  const std::string* previous = nullptr;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view key, digest;
    CacheEntry entry;
    if (!in.text(key) || !in.get(entry.size) || !in.get(entry.mtime_ms) || !in.text(digest)) return std::nullopt;
    // Keys come ascending and each once, so every entry goes at the end.
    if (previous != nullptr && !(std::string_view(*previous) < key)) return std::nullopt;
    entry.sha256 = std::string(digest);
    auto it = out.entries.emplace_hint(out.entries.end(), std::string(key), std::move(entry));
    previous = &it->first;
  }
  if (!in.done()) return std::nullopt;
  return out;
}

}  // namespace qx
