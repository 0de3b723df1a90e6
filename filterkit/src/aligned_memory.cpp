/*
 * Hands out blocks that keep the pointer from malloc in the bytes just below the caller's address,
 * so aligned_free can release what any of the allocators here returned.
 */
#include "filterkit/aligned_memory.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr uintptr_t kHeader = sizeof(void*);

// Uses memcpy because an alignment of 1 or 2 can leave this slot misaligned for a pointer.
void store_header(void* user, void* block) { std::memcpy(static_cast<char*>(user) - kHeader, &block, kHeader); }
}  // namespace

void* aligned_malloc(int32_t alignment, int32_t size) {
  if (alignment < 1 || (alignment & (alignment - 1)) != 0 || size < 0) return nullptr;
  size_t total = static_cast<size_t>(size) + static_cast<size_t>(alignment) + kHeader - 1;
  void* block = std::malloc(total);
  if (!block) return nullptr;
  uintptr_t a = static_cast<uintptr_t>(alignment);
  // The header is added before rounding up, so it fits below the result: block 0x1000, 8-byte
  // pointers and alignment 16 give 0x1017, masked to 0x1010.
  uintptr_t user = (reinterpret_cast<uintptr_t>(block) + kHeader + a - 1) & ~(a - 1);
  void* p = reinterpret_cast<void*>(user);
  store_header(p, block);
  return p;
}

void* malloc_with_header(int32_t size) {
  if (size < 0) return nullptr;
  void* block = std::malloc(static_cast<size_t>(size) + kHeader);
  if (!block) return nullptr;
  void* p = static_cast<char*>(block) + kHeader;
  store_header(p, block);
  return p;
}

void* calloc_with_header(int32_t count, int32_t size) {
  if (count < 0 || size < 0) return nullptr;
  int64_t n = static_cast<int64_t>(count) * size;
  if (n > INT32_MAX) return nullptr;
  void* p = malloc_with_header(static_cast<int32_t>(n));
  if (p) std::memset(p, 0, static_cast<size_t>(n));
  return p;
}

void aligned_free(void* p) {
  if (!p) return;
  void* block;
  std::memcpy(&block, static_cast<char*>(p) - kHeader, kHeader);
  std::free(block);
}
