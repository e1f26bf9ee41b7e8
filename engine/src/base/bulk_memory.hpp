// Memory for the large tables of a gate's check: one row per file, a few
// hundred thousand rows, filled once and read many times.
//
// A block of 1 MiB or more is mapped with its pages made present in one call.
// Touched one page at a time, fresh memory costs a fault per 4 KiB page, which
// on a virtual machine costs more than filling the page; the tables of a warm
// check of 100,000 files take a few thousand such pages. Smaller blocks come
// from the usual heap.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace qx {

inline constexpr std::size_t kBulkBlockBytes = std::size_t{1} << 20;

// A mapping of `bytes` bytes, zero-filled and present; null when the system
// refuses it.
void* map_bulk_block(std::size_t bytes) noexcept;
void unmap_bulk_block(void* block, std::size_t bytes) noexcept;

template <class T>
class BulkAllocator {
 public:
  using value_type = T;

  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) noexcept {}  // NOLINT: allocators convert implicitly

  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kBulkBlockBytes) return std::allocator<T>{}.allocate(count);
    void* block = map_bulk_block(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kBulkBlockBytes) {
      std::allocator<T>{}.deallocate(block, count);
    } else {
      unmap_bulk_block(block, bytes);
    }
  }

  template <class U>
  bool operator==(const BulkAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using BulkVector = std::vector<T, BulkAllocator<T>>;
using BulkString = std::basic_string<char, std::char_traits<char>, BulkAllocator<char>>;

}  // namespace qx
