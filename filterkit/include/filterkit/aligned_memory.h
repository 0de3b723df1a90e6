// Heap blocks with a header word in front of the returned pointer, released through
// one routine. The header holds the address of the underlying heap block (pointer-sized).
#pragma once

#include <cstdint>

// Block of at least size bytes aligned to alignment (a power of two); null on failure
// or for a bad alignment or negative size. Not cleared.
void* aligned_malloc(int32_t alignment, int32_t size);
// Plain heap block with the header; null on failure.
void* malloc_with_header(int32_t size);
// count * size bytes, zero-filled; null on failure or when the product does not fit.
void* calloc_with_header(int32_t count, int32_t size);
// Releases a block of any of the three allocators; null is ignored.
void aligned_free(void* p);
