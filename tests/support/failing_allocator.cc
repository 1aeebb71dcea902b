/*
 * Forwards memory requests to the library's heap allocator and counts them in atomics on the way.
 * Allocating and resizing pass shouldFail first, so an injected failure never reaches the heap,
 * while a release is not an attempt. Live bytes change only through addBytes, which also raises
 * the peak.
 */
#include "support/failing_allocator.h"

#include "quennel_ffi/allocator.h"

namespace qn::testing {
namespace {

Allocator heap() {
  return ffi::heapAllocator();
}

}  // namespace

Allocator FailingAllocator::handle() {
  // The handle keeps pointers to this object and to ops, so ops is static and the object must
  // outlive whatever uses the handle.
  static constexpr AllocatorOps ops = {allocateOp, resizeOp, releaseOp};
  return Allocator{this, &ops};
}

void FailingAllocator::failAt(uint64_t k, bool sticky) {
  sticky_.store(sticky);
  // Stored as an absolute attempt number: after 5 attempts, failAt(2) stores 7.
  fail_at_.store(k == 0 ? 0 : attempts_.load() + k);
}

bool FailingAllocator::shouldFail() {
  const uint64_t n = attempts_.fetch_add(1) + 1;
  const uint64_t at = fail_at_.load();
  const bool f = at != 0 && (n == at || (sticky_.load() && n > at));
  if (f) failures_.fetch_add(1);
  return f;
}

void FailingAllocator::addBytes(int64_t delta) {
  const int64_t now = live_bytes_.fetch_add(delta) + delta;
  int64_t peak = peak_bytes_.load();
  // A failed exchange reloads peak, so the loop also ends once another thread has recorded a peak
  // at least as high.
  while (now > peak && !peak_bytes_.compare_exchange_weak(peak, now)) {
  }
}

void* FailingAllocator::allocateOp(void* ctx, size_t size, size_t alignment) {
  auto* self = static_cast<FailingAllocator*>(ctx);
  if (self->shouldFail()) return nullptr;
  void* p = heap().allocate(size, alignment);
  if (p != nullptr) {
    self->live_blocks_.fetch_add(1);
    self->addBytes(static_cast<int64_t>(size));
  }
  return p;
}

void* FailingAllocator::resizeOp(void* ctx, void* ptr, size_t old_size, size_t new_size,
                                 size_t alignment) {
  auto* self = static_cast<FailingAllocator*>(ctx);
  if (self->shouldFail()) return nullptr;
  void* p = heap().resize(ptr, old_size, new_size, alignment);
  // A failed resize leaves the old block counted at its old size.
  if (p != nullptr) self->addBytes(static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size));
  return p;
}

void FailingAllocator::releaseOp(void* ctx, void* ptr, size_t size, size_t alignment) {
  auto* self = static_cast<FailingAllocator*>(ctx);
  if (ptr == nullptr) return;
  heap().release(ptr, size, alignment);
  self->live_blocks_.fetch_sub(1);
  self->addBytes(-static_cast<int64_t>(size));
}

ScopedProcessAllocator::ScopedProcessAllocator(FailingAllocator& a) : saved_(ffi::allocator) {
  ffi::allocator = a.handle();
}

ScopedProcessAllocator::~ScopedProcessAllocator() {
  ffi::allocator = saved_;
}

}  // namespace qn::testing
