#include "lattice/lattice.h"

#include "base/check.h"

namespace qn::lattice {

// Placeholder until the tokenize road lands.
Lattice Lattice::init(Allocator allocator, uint32_t char_count) {
  return Lattice{allocator, List<types::QnEdge>(allocator), char_count};
}

Result<void> Lattice::addEdge(types::QnEdge edge) {
  QN_CHECK(edge.start < edge.end && edge.end <= char_count);
  return edges.append(edge);
}

}  // namespace qn::lattice
