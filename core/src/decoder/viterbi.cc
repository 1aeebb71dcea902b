#include "decoder/viterbi.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/owned_array.h"

namespace qn::viterbi {
namespace {

// Lattices of up to this many positions keep their nodes on the stack.
constexpr size_t stack_positions = 64;

}  // namespace

Result<List<types::QnEdge>> decode(Allocator allocator, const lattice::Lattice& lattice) {
  const uint32_t n = lattice.char_count;
  const size_t positions = static_cast<size_t>(n) + 1;

  // best and back of every position: on the stack for the short lattices of
  // most sentences (1 KiB), else in one allocation, freed after the path.
  OwnedArray<Node, stack_positions> node_room(allocator, positions);
  if (!node_room.ok()) return fail(Error::OutOfMemory);
  Node* nodes = node_room.data();

  constexpr float unreached = -std::numeric_limits<float>::infinity();
  std::fill_n(nodes, positions, Node{nullptr, unreached});
  nodes[0].best = 0.0f;

  // The buckets are empty (no edge at all) or hold exactly n entries, and
  // every edge ends at most at n, so neither index below needs a check.
  if (!lattice.buckets.empty()) {
    const lattice::Bucket* buckets = lattice.buckets.data();
    for (uint32_t p = 0; p < n; ++p) {
      const float base_score = nodes[p].best;
      if (base_score == unreached) continue;
      const lattice::Bucket& bucket = buckets[p];
      const types::QnEdge* items = bucket.data();
      const uint32_t count = bucket.size();
      for (uint32_t i = 0; i < count; ++i) {
        const types::QnEdge& edge = items[i];
        relax(nodes[edge.end], &edge, base_score + edge.score);
      }
    }
  }

  // Count the edges first so that the path takes one allocation of its
  // exact size; the walk ends early only where NoPath follows below.
  size_t count = 0;
  for (uint32_t pos = n; pos > 0 && nodes[pos].back != nullptr; pos = nodes[pos].back->start)
    ++count;

  List<types::QnEdge> path(allocator);
  if (count > 0) {
    if (!path.reserve(count)) {
      path.release();
      return fail(Error::OutOfMemory);
    }
  }
  // The walk from the end meets the path's edges last first, so they are
  // written back to front into the reserved room, with no reversal after.
  types::QnEdge* out = path.extendWithinCapacity(count);
  uint32_t pos = n;
  for (size_t k = count; k > 0; --k) {
    const types::QnEdge* back = nodes[pos].back;
    out[k - 1] = *back;
    pos = back->start;
  }
  // The count walk stopped short of the start only at a position that no
  // edge reaches.
  if (pos > 0) {
    path.release();
    return fail(Error::NoPath);
  }
  return path;
}

}  // namespace qn::viterbi
