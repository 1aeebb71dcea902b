// ScratchArena: an allocator for the short-lived lists of one call.
//
// A tokenize call makes and frees the same few lists for every sentence
// segment (characters, buckets, edges, path), newest first. Through the heap
// that is four allocations and four releases per segment, each a fresh block
// the cache has not seen. The arena takes one block from its backing
// allocator on first use and hands out pieces of it from the front; a
// release of the newest piece gives its room back, and once every piece is
// released the block is reused from the start, so each segment of a call
// works in the same warm memory. A request that does not fit goes to the
// backing allocator, and so do its resize and release.
//
// Under AddressSanitizer the room outside the pieces is poisoned and every
// piece is followed by a poisoned gap, so that a list running past its end
// is caught as it would be between separate heap blocks.
//
// The arena is the Allocator handle's context: it must outlive every block
// handed out through handle(), and it belongs to one thread. Failures are
// those of the backing allocator: a piece is refused (NULL) only when the
// block itself cannot be had, or when a request that goes to the backing
// allocator is refused there.
#ifndef QUENNEL_CORE_SRC_BASE_SCRATCH_H_
#define QUENNEL_CORE_SRC_BASE_SCRATCH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/alloc.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QN_SCRATCH_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QN_SCRATCH_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QN_SCRATCH_POISON(p, n) ((void)(p), (void)(n))
#define QN_SCRATCH_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace qn {

class ScratchArena {
 public:
  // Pieces are aligned to at most this; stricter requests go to the backing
  // allocator.
  static constexpr size_t block_alignment = 16;
#if defined(__SANITIZE_ADDRESS__)
  static constexpr size_t gap = 16;
#else
  static constexpr size_t gap = 0;
#endif

  ScratchArena(Allocator backing, size_t capacity) : backing_(backing), capacity_(capacity) {}
  ScratchArena(const ScratchArena&) = delete;
  ScratchArena& operator=(const ScratchArena&) = delete;
  ~ScratchArena() {
    if (block_ == nullptr) return;
    QN_SCRATCH_UNPOISON(block_, capacity_);
    backing_.release(block_, capacity_, block_alignment);
  }

  Allocator handle() {
    return Allocator{this, &ops};
  }

 private:
  static const AllocatorOps ops;

  bool owns(const void* p) const {
    const auto* b = static_cast<const uint8_t*>(p);
    return block_ != nullptr && b >= block_ && b < block_ + capacity_;
  }

  void* allocate(size_t size, size_t alignment) {
    // A piece of size 0 still takes a byte, so that every piece is distinct.
    const size_t taken = (size == 0 ? 1 : size) + gap;
    if (alignment <= block_alignment && taken <= capacity_) {
      if (block_ == nullptr) {
        block_ = static_cast<uint8_t*>(backing_.allocate(capacity_, block_alignment));
        if (block_ == nullptr) return nullptr;
        QN_SCRATCH_POISON(block_, capacity_);
      }
      const size_t at = (used_ + alignment - 1) & ~(alignment - 1);
      if (at <= capacity_ && taken <= capacity_ - at) {
        used_ = at + taken;
        ++live_;
        QN_SCRATCH_UNPOISON(block_ + at, size);
        return block_ + at;
      }
    }
    return backing_.allocate(size, alignment);
  }

  void release(void* p, size_t size, size_t alignment) {
    if (!owns(p)) {
      backing_.release(p, size, alignment);
      return;
    }
    const size_t at = static_cast<size_t>(static_cast<uint8_t*>(p) - block_);
    QN_SCRATCH_POISON(p, size);
    --live_;
    if (live_ == 0) {
      used_ = 0;
    } else if (size != 0 && at + size + gap == used_) {
      used_ = at;
    }
  }

  void* resize(void* p, size_t old_size, size_t new_size, size_t alignment) {
    if (!owns(p)) return backing_.resize(p, old_size, new_size, alignment);
    const size_t at = static_cast<size_t>(static_cast<uint8_t*>(p) - block_);
    // The newest piece grows or shrinks where it is when the block has room.
    if (old_size != 0 && new_size != 0 && at + old_size + gap == used_ &&
        new_size + gap <= capacity_ - at) {
      used_ = at + new_size + gap;
      QN_SCRATCH_POISON(block_ + at, old_size + gap);
      QN_SCRATCH_UNPOISON(block_ + at, new_size);
      return p;
    }
    void* moved = allocate(new_size, alignment);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, old_size < new_size ? old_size : new_size);
    release(p, old_size, alignment);
    return moved;
  }

  static void* allocateIn(void* ctx, size_t size, size_t alignment) {
    return static_cast<ScratchArena*>(ctx)->allocate(size, alignment);
  }
  static void* resizeIn(void* ctx, void* p, size_t old_size, size_t new_size, size_t alignment) {
    return static_cast<ScratchArena*>(ctx)->resize(p, old_size, new_size, alignment);
  }
  static void releaseIn(void* ctx, void* p, size_t size, size_t alignment) {
    static_cast<ScratchArena*>(ctx)->release(p, size, alignment);
  }

  Allocator backing_;
  size_t capacity_;
  uint8_t* block_ = nullptr;
  size_t used_ = 0;  // bytes from the block's start up to the end of the newest piece
  size_t live_ = 0;  // pieces of the block not yet released
};

inline const AllocatorOps ScratchArena::ops = {&ScratchArena::allocateIn, &ScratchArena::resizeIn,
                                               &ScratchArena::releaseIn};

}  // namespace qn

#endif  // QUENNEL_CORE_SRC_BASE_SCRATCH_H_
