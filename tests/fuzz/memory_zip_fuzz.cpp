// Feeds arbitrary bytes to the patcher's in-memory zip reader: libzip's
// directory reader and consistency check, every entry opened and read whole.
// Nothing is written; the reader must refuse or read, never crash or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zip/memory_zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto archive = qx::MemoryZip::open(bytes);
  if (!archive) return 0;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    auto entry = archive->entry(i);
    if (!entry) return 0;
    auto read = entry->read(entry->name().value_or("?"));
    if (!read) return 0;
  }
  return 0;
}
