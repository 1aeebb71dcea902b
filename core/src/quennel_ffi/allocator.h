// The one process-wide allocator over the C heap.
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_ALLOCATOR_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_ALLOCATOR_H_

#include "base/alloc.h"

namespace qn::ffi {

// The handle every engine and every tokenize call of the C interface uses.
// It is written only by tests, before they call into the library, to swap in
// a failing or counting allocator; the library itself never changes it.
extern Allocator allocator;

// The C heap allocator that `allocator` holds by default.
Allocator heapAllocator();

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_ALLOCATOR_H_
