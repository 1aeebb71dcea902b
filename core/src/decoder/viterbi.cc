#include "decoder/viterbi.h"

namespace qn::viterbi {
namespace {

// The lattice's buckets as an edge source. A back edge is a pointer into
// the bucket storage: the lattice is only read during a decode, so the
// pointers stay valid, and the path copies the edges.
class LatticeSource {
 public:
  using Back = const types::QnEdge*;
  // Lattices of up to this many positions keep their nodes on the stack
  // (1 KiB).
  static constexpr size_t stack_positions = 64;

  // The buckets are empty (no edge at all) or hold exactly one per
  // position, and every edge ends at most at char_count (the lattice's
  // invariants), so no index needs a check.
  explicit LatticeSource(const lattice::Lattice& lattice)
      : buckets_(lattice.buckets().empty() ? nullptr : lattice.buckets().data()) {}

  template <class Relax>
  void relaxFrom(uint32_t p, float best, Relax& relax) const {
    if (buckets_ == nullptr || best == unreached) return;
    const lattice::Bucket& bucket = buckets_[p];
    const types::QnEdge* items = bucket.data();
    const uint32_t count = bucket.size();
    for (uint32_t i = 0; i < count; ++i) {
      const types::QnEdge& edge = items[i];
      relax(edge.end, best + edge.score, &edge);
    }
  }
  uint32_t startOf(Back back, uint32_t) const { return back->start; }
  void copyEdge(Back back, uint32_t, types::QnEdge& out) const { out = *back; }

 private:
  const lattice::Bucket* buckets_;
};

}  // namespace

Result<List<types::QnEdge>> decode(Allocator allocator, const lattice::Lattice& lattice) {
  LatticeSource source(lattice);
  return bestPath(allocator, lattice.charCount(), source);
}

}  // namespace qn::viterbi
