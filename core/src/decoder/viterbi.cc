#include "decoder/viterbi.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qn::viterbi {
namespace {

// Lattices of up to this many positions keep their nodes on the stack.
constexpr size_t stack_positions = 64;

}  // namespace

Result<List<types::QnEdge>> decode(Allocator allocator, const lattice::Lattice& lattice) {
  const uint32_t n = lattice.char_count;
  const size_t positions = static_cast<size_t>(n) + 1;

  // best and back of every position: on the stack for the short lattices of
  // most sentences (1 KiB), else in one allocation.
  Node stack_nodes[stack_positions];
  Node* nodes = stack_nodes;
  if (positions > stack_positions) {
    nodes = allocator.allocateArray<Node>(positions);
    if (nodes == nullptr) return fail(Error::OutOfMemory);
  }
  // Frees the nodes, if allocated: after the path on every way out.
  auto release_nodes = [&] {
    if (nodes != stack_nodes) allocator.releaseArray(nodes, positions);
  };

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
      release_nodes();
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
    release_nodes();
    return fail(Error::NoPath);
  }
  release_nodes();
  return path;
}

}  // namespace qn::viterbi
