// A counting allocator over the C heap that can fail the k-th allocation.
//
// Every allocate and every resize counts as one allocation attempt. Tests use
// it to sweep "fail the k-th allocation" over an operation (k = 1, 2, ...
// until the operation succeeds) and to check that each failure path frees
// everything it allocated. Counters are atomic so that batch workers may
// share one instance.
#ifndef QUENNEL_TESTS_SUPPORT_FAILING_ALLOCATOR_H_
#define QUENNEL_TESTS_SUPPORT_FAILING_ALLOCATOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/alloc.h"

namespace qn::testing {

class FailingAllocator {
 public:
  FailingAllocator() = default;
  FailingAllocator(const FailingAllocator&) = delete;
  FailingAllocator& operator=(const FailingAllocator&) = delete;

  Allocator handle();

  // The k-th attempt from now fails (1-based); 0 disables failing. With
  // `sticky`, every attempt from the k-th on fails.
  void failAt(uint64_t k, bool sticky = false);
  void neverFail() { failAt(0); }

  uint64_t attempts() const { return attempts_.load(); }
  uint64_t failures() const { return failures_.load(); }
  int64_t liveBlocks() const { return live_blocks_.load(); }
  int64_t liveBytes() const { return live_bytes_.load(); }
  int64_t peakBytes() const { return peak_bytes_.load(); }
  void resetPeak() { peak_bytes_.store(live_bytes_.load()); }

 private:
  static void* allocateOp(void* ctx, size_t size, size_t alignment);
  static void* resizeOp(void* ctx, void* ptr, size_t old_size, size_t new_size, size_t alignment);
  static void releaseOp(void* ctx, void* ptr, size_t size, size_t alignment);
  bool shouldFail();
  void addBytes(int64_t delta);

  std::atomic<uint64_t> attempts_{0};
  std::atomic<uint64_t> fail_at_{0};  // absolute attempt number, 0 = never
  std::atomic<bool> sticky_{false};
  std::atomic<uint64_t> failures_{0};
  std::atomic<int64_t> live_blocks_{0};
  std::atomic<int64_t> live_bytes_{0};
  std::atomic<int64_t> peak_bytes_{0};
};

// Installs an allocator as the library's process-wide allocator
// (qn::ffi::allocator) for the lifetime of the scope, so that tests can drive
// the C interface through it. An engine made in the scope keeps the allocator
// for every call on it, also after the scope, so the allocator must outlive
// the engine.
class ScopedProcessAllocator {
 public:
  explicit ScopedProcessAllocator(FailingAllocator& a);
  ~ScopedProcessAllocator();
  ScopedProcessAllocator(const ScopedProcessAllocator&) = delete;
  ScopedProcessAllocator& operator=(const ScopedProcessAllocator&) = delete;

 private:
  Allocator saved_;
};

}  // namespace qn::testing

#endif  // QUENNEL_TESTS_SUPPORT_FAILING_ALLOCATOR_H_
