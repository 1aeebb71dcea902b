// The candidate Lattice of one tokenize call.
// (Interface fixed here; the tokenize-road work fills in the rest.)
#ifndef QUENNEL_CORE_SRC_LATTICE_LATTICE_H_
#define QUENNEL_CORE_SRC_LATTICE_LATTICE_H_

#include <cstdint>
#include <span>

#include "base/alloc.h"
#include "base/error.h"
#include "base/list.h"
#include "lexicon/trie.h"
#include "types.h"

namespace qn::lattice {

inline constexpr float unknown_score = -10.0f;

class Lattice {
 public:
  static Lattice init(Allocator allocator, uint32_t char_count);

  // Precondition (checked; a violation aborts): start < end <= char_count.
  Result<void> addEdge(types::QnEdge edge);

  Allocator allocator;
  List<types::QnEdge> edges;
  uint32_t char_count;
};

}  // namespace qn::lattice

#endif  // QUENNEL_CORE_SRC_LATTICE_LATTICE_H_
