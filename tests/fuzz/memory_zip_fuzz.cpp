// Feeds arbitrary bytes to the patcher's zip reader: libzip's directory
// reader and consistency check, the unpacked-size limits, every entry opened
// and streamed to its end. Nothing is written; the reader must refuse or
// read, never crash, leak or hand on more than an entry's declared size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zip/memory_zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small limits, so that a short input can reach them.
  auto archive = qx::MemoryZip::open(bytes, qx::UnpackLimits{1 << 20, 4 << 20});
  if (!archive) return 0;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto entry = archive->entry(i);
    if (!entry) return 0;
    std::uint64_t seen = 0;
    auto streamed = entry->stream(entry->name().value_or("?"), [&](std::string_view piece) -> qx::Status {
      seen += piece.size();
      if (seen > entry->size()) std::abort();
      return {};
    });
    if (!streamed) return 0;
    if (seen != entry->size()) std::abort();
  }
  return 0;
}
