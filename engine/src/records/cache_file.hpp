// The hash cache's own file form, "cache.bin": compact, read straight into the
// cache's entries without a JSON reader in between.
//
//   "QXHCACH1"                       8 bytes, the form and its version
//   entry count                      u64
//   per entry, keys ascending by bytes, each once:
//     key length u32, key bytes, size u64, mtime_ms u64,
//     digest length u32, digest bytes
//   SHA-256 of everything above      64 lower-case hex digits
// Numbers are little-endian. A file that is torn, damaged or of another form
// fails to decode as a whole.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/sha256.hpp"
#include "records/cache_entries.hpp"

namespace qx {

// Hands the encoded form of `entries` to `sink` in pieces of about 64 KiB,
// the checksum last. Returns that checksum.
std::string encode_cache_entries(const CacheEntries& entries,
                                 const std::function<void(std::string_view)>& sink);

// Decodes the form from pieces of its bytes as they are read, so a large
// cache is never held twice (as bytes and as entries). Feed the bytes in
// order, then call finish() once. One per file; one thread at a time.
class CacheDecoder {
 public:
  // `file_size`: the length of the file about to be fed; it bounds the entry
  // count the header may claim and sizes the table.
  explicit CacheDecoder(std::uint64_t file_size) : file_size_(file_size) {}
  // False once the bytes fed cannot be a file of this form.
  bool feed(std::string_view piece);
  // The entries, when all that was fed is one whole, undamaged file.
  std::optional<CacheEntries> finish();

 private:
  bool decode_header(std::string_view bytes);
  bool decode_buffered();

  std::uint64_t file_size_;
  std::string buffer_;    // bytes fed and not yet decoded
  std::size_t at_ = 0;    // how much of `buffer_` is decoded
  Sha256 sum_;            // of every decoded byte
  bool header_done_ = false;
  bool failed_ = false;
  std::uint64_t count_ = 0;
  CacheEntries entries_;
};

// The entries of an encoded file; none when the bytes are not a whole,
// undamaged file of this form.
std::optional<CacheEntries> decode_cache_entries(std::string_view bytes);

}  // namespace qx
