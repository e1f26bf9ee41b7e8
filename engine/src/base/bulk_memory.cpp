/*
 * Backs the large blocks of BulkAllocator with private anonymous mappings, turning mmap's
 * MAP_FAILED into the null that the allocator tests for.
 */
#include "base/bulk_memory.hpp"

#include <sys/mman.h>

namespace qx {

void* map_bulk_block(std::size_t bytes) noexcept {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_bulk_block(void* block, std::size_t bytes) noexcept { ::munmap(block, bytes); }

}  // namespace qx
