// 16-byte aligned allocator used by every buffer of the MP3 encoder library.
#pragma once
#include <cstddef>

namespace vtl::mp3 {

// Returns a block that starts on a 16-byte boundary, or null. The system allocator's own
// address is kept in the pointer-sized word just before the block.
void* Mp3AlignedAlloc(int size, const char* label = "", int number = 0);
// Zeroed block of count x size bytes, or null (also when the product overflows).
void* Mp3AlignedCalloc(int count, int size, const char* label = "", int number = 0);
// Frees a block of the two calls above. Its callers hold a block; null is ignored all the same.
void Mp3AlignedFree(void* block, const char* label = "", int number = 0);
// As Mp3AlignedFree, for tear-down paths whose blocks may never have been allocated (null).
void Mp3EncAlignedRelease(void* block, const char* label = "", int number = 0);

template <typename T>
T* Mp3AllocArray(int count) {
  return static_cast<T*>(Mp3AlignedCalloc(count, static_cast<int>(sizeof(T))));
}

}  // namespace vtl::mp3
