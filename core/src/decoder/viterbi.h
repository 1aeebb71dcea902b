// The best-path decoder.
//
// decode() picks, among the edge sequences that run without gap or overlap
// from position 0 to char_count, the one with the highest total score, the
// plain f32 sum of its edges' scores.
//
// One forward pass relaxes the edges of each reached position in ascending
// order (best[p] is final when p's turn comes, since edges only lead
// forward), then one backward pass follows the back edges from char_count.
//
// Rules that fix the result exactly:
//  1. Totals are f32 sums, compared with a strict greater-than, so of equal
//     totals the first relaxation wins: the edge with the smaller start, and
//     for one start the one that entered the lattice first.
//  2. A NaN candidate never compares greater, so it is never a back edge and
//     best never holds NaN.
//  3. A position still at negative infinity is unreached and not relaxed; a
//     candidate of negative infinity never wins; a stored positive infinity
//     is never replaced.
// With the fallback edge at every position the path of fallbacks alone is a
// finite lower bound, so NoPath arises only for lattices without that cover.
#ifndef QUENNEL_CORE_SRC_DECODER_VITERBI_H_
#define QUENNEL_CORE_SRC_DECODER_VITERBI_H_

#include <cstdint>
#include <span>

#include "base/alloc.h"
#include "base/error.h"
#include "base/list.h"
#include "lattice/lattice.h"
#include "types.h"

namespace qn::viterbi {

// The state of one position: its best total (negative infinity while
// unreached) and the last edge of the best path to it, a pointer into the
// lattice's bucket storage (null while unreached). The lattice is only read
// during a decode, so the pointers stay valid; the path copies the edges.
struct Node {
  const types::QnEdge* back;
  float best;
};

// One relaxation: the candidate total replaces the target's best, with edge
// as its back edge, when strictly greater (rules 1 to 3). Selected rather
// than branched on: whether an edge improves its end is as good as random,
// and a mispredicted branch per edge cost more than the two stores. The
// compiler turns a plain select of the pointer back into a branch, so it is
// chosen with a mask.
inline void relax(Node& target, const types::QnEdge* edge, float candidate) {
  const bool better = candidate > target.best;
  const uintptr_t take = uintptr_t{0} - static_cast<uintptr_t>(better);
  target.best = better ? candidate : target.best;
  target.back =
      reinterpret_cast<const types::QnEdge*>((reinterpret_cast<uintptr_t>(target.back) & ~take) |
                                             (reinterpret_cast<uintptr_t>(edge) & take));
}

// The best path, in text order, as copies of lattice edges owned by the
// caller; empty for a lattice of no characters. Fails with OutOfMemory or,
// when char_count cannot be reached, NoPath; nothing stays allocated then.
// The lattice is only read.
Result<List<types::QnEdge>> decode(Allocator allocator, const lattice::Lattice& lattice);

}  // namespace qn::viterbi

#endif  // QUENNEL_CORE_SRC_DECODER_VITERBI_H_
