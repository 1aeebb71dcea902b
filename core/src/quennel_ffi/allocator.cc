#include "quennel_ffi/allocator.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qn::ffi {
namespace {

// malloc's blocks are aligned for max_align_t; stricter alignments go through
// aligned_alloc, which has no realloc counterpart, so those blocks are moved
// by hand.
constexpr size_t malloc_align = alignof(std::max_align_t);

void* heapAllocate(void*, size_t size, size_t alignment) {
  if (size == 0) size = 1;
  if (alignment <= malloc_align) return std::malloc(size);
  size = (size + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, size);
}

void heapRelease(void*, void* ptr, size_t, size_t) {
  std::free(ptr);
}

void* heapResize(void* ctx, void* ptr, size_t old_size, size_t new_size, size_t alignment) {
  if (new_size == 0) new_size = 1;
  if (alignment <= malloc_align) return std::realloc(ptr, new_size);
  void* p = heapAllocate(ctx, new_size, alignment);
  if (p == nullptr) return nullptr;
  std::memcpy(p, ptr, old_size < new_size ? old_size : new_size);
  std::free(ptr);
  return p;
}

constexpr AllocatorOps heap_ops = {heapAllocate, heapResize, heapRelease};

}  // namespace

Allocator heapAllocator() {
  return Allocator{nullptr, &heap_ops};
}

constinit Allocator allocator = {nullptr, &heap_ops};

}  // namespace qn::ffi
