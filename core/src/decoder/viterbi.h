// The best-path decoder.
//
// bestPath() picks, among the edge sequences that run without gap or
// overlap from position 0 to n, the one with the highest total score, the
// plain f32 sum of its edges' scores.
//
// One forward pass relaxes the edges of each position in ascending order
// (best[p] is final when p's turn comes, since edges only lead forward),
// then one backward pass follows the back edges from n.
//
// Rules that fix the result exactly:
//  1. Totals are f32 sums, compared with a strict greater-than, so of equal
//     totals the first relaxation wins: the edge with the smaller start, and
//     for one start the one its source offers first.
//  2. A NaN candidate never compares greater, so it is never a back edge and
//     best never holds NaN.
//  3. A position still at negative infinity is unreached and not relaxed; a
//     candidate of negative infinity never wins; a stored positive infinity
//     is never replaced.
// With the fallback edge at every position the path of fallbacks alone is a
// finite lower bound, so NoPath arises only for lattices without that cover.
//
// Where a position's edges come from is the EdgeSource, a compile-time
// parameter (the lattice's buckets here; the matchers' lists or a walk of
// the trie on the road without a lattice, tokenizer/direct_path.cc):
//   using Back = ...;   what a node keeps of the edge into it: 8 bytes,
//                       trivially copyable, all zero bits for none
//   static constexpr size_t stack_positions;  positions kept on the stack
//   void relaxFrom(uint32_t p, float best, Relax& relax)
//       called for every p < n in ascending order with p's best total
//       (unreached when negative infinity); calls relax(end, candidate,
//       back) for each of p's edges in the source's order while p is
//       reached, and nothing when it is not.
//   uint32_t startOf(Back back, uint32_t end) const
//   void copyEdge(Back back, uint32_t end, types::QnEdge& out) const
//       the start of the back edge into position end, and the edge itself
//       (stored into the path's room rather than returned: an edge that
//       may be one of two values would be copied field by field).
#ifndef QUENNEL_CORE_SRC_DECODER_VITERBI_H_
#define QUENNEL_CORE_SRC_DECODER_VITERBI_H_

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/alloc.h"
#include "base/error.h"
#include "base/list.h"
#include "base/owned_array.h"
#include "lattice/lattice.h"
#include "types.h"

namespace qn::viterbi {

// The best total of a position no edge has reached yet.
inline constexpr float unreached = -std::numeric_limits<float>::infinity();

namespace detail {

// The state of one position: the edge into it on its best path (none while
// unreached) and that path's total.
template <class Back>
struct Node {
  Back back;
  float best;
};

template <class Back>
uint64_t bitsOf(Back back) {
  return std::bit_cast<uint64_t>(back);
}

// One relaxation: the candidate total replaces the target's best, with
// `back` as its back edge, when strictly greater (rules 1 to 3). Selected
// rather than branched on: whether an edge improves its end is as good as
// random, and a mispredicted branch per edge cost more than the two stores.
// The compiler turns a plain select of the back edge into a branch, so it
// is chosen with a mask.
template <class Back>
inline void relax(Node<Back>& target, Back back, float candidate) {
  const bool better = candidate > target.best;
  const uint64_t take = uint64_t{0} - static_cast<uint64_t>(better);
  target.best = better ? candidate : target.best;
  target.back = std::bit_cast<Back>((bitsOf(target.back) & ~take) | (bitsOf(back) & take));
}

}  // namespace detail

// The best path over n positions whose edges the source gives, in text
// order, as edges owned by the caller; empty for n = 0. Fails with
// OutOfMemory or, when n cannot be reached, NoPath; nothing stays allocated
// then.
template <class EdgeSource>
Result<List<types::QnEdge>> bestPath(Allocator allocator, uint32_t n, EdgeSource& source) {
  using Back = typename EdgeSource::Back;
  using Node = detail::Node<Back>;
  static_assert(sizeof(Back) == sizeof(uint64_t) && std::is_trivially_copyable_v<Back>);
  const size_t positions = static_cast<size_t>(n) + 1;

  // On the stack for the short texts of most sentences, else in one
  // allocation, freed after the path.
  OwnedArray<Node, EdgeSource::stack_positions> node_room(allocator, positions);
  if (!node_room.ok()) return fail(Error::OutOfMemory);
  Node* nodes = node_room.data();
  std::fill_n(nodes, positions, Node{Back{}, unreached});
  nodes[0].best = 0.0f;

  // Every edge ends at most at n (the sources make sure), so the index
  // needs no check.
  auto relaxTo = [nodes](uint32_t end, float candidate, Back back) {
    detail::relax(nodes[end], back, candidate);
  };
  for (uint32_t p = 0; p < n; ++p)
    source.relaxFrom(p, nodes[p].best, relaxTo);

  // Count the edges first so that the path takes one allocation of its
  // exact size; the walk ends early only where NoPath follows below.
  auto none = [](Back back) { return detail::bitsOf(back) == 0; };
  size_t count = 0;
  for (uint32_t pos = n; pos > 0 && !none(nodes[pos].back);
       pos = source.startOf(nodes[pos].back, pos))
    ++count;

  List<types::QnEdge> path(allocator);
  if (count > 0 && !path.reserve(count)) return fail(Error::OutOfMemory);
  // The walk from the end meets the path's edges last first, so they are
  // written back to front into the reserved room, with no reversal after.
  types::QnEdge* out = path.extendWithinCapacity(count);
  uint32_t pos = n;
  for (size_t k = count; k > 0; --k) {
    const Back back = nodes[pos].back;
    source.copyEdge(back, pos, out[k - 1]);
    pos = source.startOf(back, pos);
  }
  // The count walk stopped short of the start only at a position that no
  // edge reaches.
  if (pos > 0) {
    path.release();
    return fail(Error::NoPath);
  }
  return path;
}

// The best path over the lattice's edges, each position's in bucket order:
// copies of lattice edges, owned by the caller. The lattice is only read.
Result<List<types::QnEdge>> decode(Allocator allocator, const lattice::Lattice& lattice);

}  // namespace qn::viterbi

#endif  // QUENNEL_CORE_SRC_DECODER_VITERBI_H_
