// The allocator handle.
//
// Every allocation of the library goes through an Allocator: a context pointer
// and a table of operations. The object created with a handle keeps it and
// uses it for everything it frees. In the library the handle is always the
// process-wide allocator over the C heap (quennel_ffi/allocator.h); tests pass
// a failing, counting allocator instead.
//
// Contract of the operations:
//   allocate(ctx, size, alignment) -> memory of at least size bytes, or NULL.
//   resize(ctx, ptr, old_size, new_size, alignment) -> the moved or grown
//     block holding the first min(old_size, new_size) bytes, or NULL, in which
//     case ptr is still valid and unchanged.
//   release(ctx, ptr, size, alignment): frees a block, with the size and
//     alignment it was allocated with.
// A size of 0 is allowed and yields a distinct block that must be released.
#ifndef QUENNEL_CORE_SRC_BASE_ALLOC_H_
#define QUENNEL_CORE_SRC_BASE_ALLOC_H_

#include <cstddef>
#include <limits>
#include <type_traits>

namespace qn {

struct AllocatorOps {
  void* (*allocate)(void* ctx, size_t size, size_t alignment);
  void* (*resize)(void* ctx, void* ptr, size_t old_size, size_t new_size, size_t alignment);
  void (*release)(void* ctx, void* ptr, size_t size, size_t alignment);
};

struct Allocator {
  void* ctx;
  const AllocatorOps* ops;

  void* allocate(size_t size, size_t alignment) const {
    return ops->allocate(ctx, size, alignment);
  }
  void* resize(void* ptr, size_t old_size, size_t new_size, size_t alignment) const {
    return ops->resize(ctx, ptr, old_size, new_size, alignment);
  }
  void release(void* ptr, size_t size, size_t alignment) const {
    ops->release(ctx, ptr, size, alignment);
  }

  // Storage for n objects of a trivial type; NULL when it cannot be had, also
  // when n * sizeof(T) does not fit in size_t.
  template <class T>
  T* allocateArray(size_t n) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) return nullptr;
    return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
  }
  template <class T>
  void releaseArray(T* p, size_t n) const {
    release(p, n * sizeof(T), alignof(T));
  }
};

}  // namespace qn

#endif  // QUENNEL_CORE_SRC_BASE_ALLOC_H_
