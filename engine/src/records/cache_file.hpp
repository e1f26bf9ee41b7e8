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

#include "records/cache_entries.hpp"

namespace qx {

// Hands the encoded form of `entries` to `sink` in pieces of about 64 KiB,
// the checksum last. Returns that checksum.
std::string encode_cache_entries(const CacheEntries& entries,
                                 const std::function<void(std::string_view)>& sink);

// The entries of an encoded file; none when the bytes are not a whole,
// undamaged file of this form.
std::optional<CacheEntries> decode_cache_entries(std::string_view bytes);

}  // namespace qx
