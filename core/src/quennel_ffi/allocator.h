// The one process-wide allocator over the C heap.
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_ALLOCATOR_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_ALLOCATOR_H_

#include "base/alloc.h"

namespace qn::ffi {

// The handle qn_engine_new makes every engine with. Each engine keeps its
// copy (Tokenizer::allocator) and every call on it, tokenize, batch and loads
// alike, allocates and frees through that copy, so a later change of this
// handle reaches only engines made after it. It is written only by tests,
// before they make an engine, to swap in a failing or counting allocator; the
// library itself never changes it.
extern Allocator allocator;

// The C heap allocator that `allocator` holds by default.
Allocator heapAllocator();

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_ALLOCATOR_H_
