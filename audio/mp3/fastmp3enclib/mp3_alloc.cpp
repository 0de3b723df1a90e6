#include "mp3_alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vtl::mp3 {

namespace {
// Room for the alignment slack plus a full pointer ahead of the block: a 64-bit address does
// not fit the 4 bytes older builds of this allocator reserved.
constexpr std::size_t kSlack = 16 + sizeof(void*);
}  // namespace

void* Mp3AlignedAlloc(int size, const char*, int) {
  if (size < 0) return nullptr;
  void* raw = std::malloc(static_cast<std::size_t>(size) + kSlack);
  if (!raw) return nullptr;
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  start = (start + 15u) & ~static_cast<std::uintptr_t>(15u);
  void** slot = reinterpret_cast<void**>(start) - 1;
  std::memcpy(slot, &raw, sizeof raw);
  return reinterpret_cast<void*>(start);
}

void* Mp3AlignedCalloc(int count, int size, const char* label, int number) {
  if (count < 0 || size < 0) return nullptr;
  long long total = static_cast<long long>(count) * size;
  if (total > 0x7fffffffLL) return nullptr;
  void* p = Mp3AlignedAlloc(static_cast<int>(total), label, number);
  if (p) std::memset(p, 0, static_cast<std::size_t>(total));
  return p;
}

void Mp3AlignedFree(void* block, const char*, int) {
  if (!block) return;
  void* raw;
  std::memcpy(&raw, reinterpret_cast<void**>(block) - 1, sizeof raw);
  std::free(raw);
}

void Mp3EncAlignedRelease(void* block, const char* label, int number) {
  if (block) Mp3AlignedFree(block, label, number);
}

}  // namespace vtl::mp3
