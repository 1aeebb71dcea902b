// The candidate Lattice of one tokenize call.
//
// Every candidate token of the text is a QnEdge over a half-open range of
// character positions. The Lattice stores each edge twice, by value: in the
// flat list `edges`, which the search output walks in insertion order, and in
// the bucket of its start position, which the decoder reads through
// edgesFrom(). Neither reader searches or gathers.
//
// Invariants:
//  1. Every edge has start < end <= char_count, and its byte span is that of
//     its characters (the edge builders establish it; addEdge checks the
//     first part and aborts on a violation).
//  2. Edges arrive in a fixed order: base-lexicon matches, user-lexicon
//     matches, term runs, provider candidates, fallback edges. `edges` and
//     every bucket keep that order, and it decides the decoder's ties and the
//     order of equal keys in the search output.
//  3. `buckets` is empty until the first edge arrives, then has exactly
//     char_count entries. A Lattice that receives no edge never allocates.
//  4. An edge is never changed or removed.
//
// addEdge is not atomic: when the bucket append fails the edge stays in
// `edges` only, and invariant 2 no longer holds between the two views. Every
// caller treats a failed addEdge as the failure of the whole call, so such a
// Lattice is only ever destroyed, never read.
//
// A Lattice belongs to one call on one thread.
#ifndef QUENNEL_CORE_SRC_LATTICE_LATTICE_H_
#define QUENNEL_CORE_SRC_LATTICE_LATTICE_H_

#include <cstdint>
#include <span>

#include "base/alloc.h"
#include "base/check.h"
#include "base/error.h"
#include "base/list.h"
#include "lexicon/trie.h"
#include "types.h"

namespace qn::lattice {

inline constexpr float unknown_score = -10.0f;

// The edges of one start position. A few edges live inline, so that the
// typical bucket (some lexicon words and the fallback edge) needs no
// allocation of its own; beyond that the edges move to the heap.
class Bucket {
 public:
  static constexpr uint32_t inline_capacity = 4;

  uint32_t size() const { return size_; }
  const types::QnEdge* data() const { return heap_ != nullptr ? heap_ : inline_; }
  std::span<const types::QnEdge> span() const { return {data(), size_}; }

  // Fails only when the bucket must grow and cannot; it is then unchanged.
  // The edge is taken by value and never handed to code out of line, so
  // that the compiler keeps it in registers and stores it straight into
  // the bucket: an edge built field by field on the stack and then copied
  // in wide loads stalls on store forwarding at every edge.
  Result<void> append(Allocator allocator, types::QnEdge edge) {
    if (size_ == capacity_) QN_TRY(grow(allocator));
    (heap_ != nullptr ? heap_ : inline_)[size_++] = edge;
    return {};
  }
  // Frees the heap storage, if any, without resetting the bucket: only for
  // a bucket array about to be freed.
  void releaseStorage(Allocator allocator) {
    if (heap_ != nullptr) allocator.releaseArray(heap_, capacity_);
  }

 private:
  // Doubles the room; unchanged on failure.
  Result<void> grow(Allocator allocator);

  types::QnEdge* heap_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = inline_capacity;
  types::QnEdge inline_[inline_capacity];
};

class Lattice {
 public:
  // Allocates nothing.
  static Lattice init(Allocator allocator, uint32_t char_count);

  Lattice(Lattice&& o) noexcept;
  Lattice& operator=(Lattice&&) = delete;
  Lattice(const Lattice&) = delete;
  Lattice& operator=(const Lattice&) = delete;
  ~Lattice() { deinit(); }

  // Appends the edge to `edges`, then to the bucket of its start; see the
  // note on atomicity above. Precondition (checked; a violation aborts):
  // start < end <= char_count.
  Result<void> addEdge(types::QnEdge edge) {
    QN_CHECK(edge.start < edge.end && edge.end <= char_count_);
    // The common case inline: buckets made and room in the flat list.
    if (buckets_.empty() || edges_.size() == edges_.capacity()) QN_TRY(makeRoom());
    *edges_.extendWithinCapacity(1) = edge;
    return buckets_.data()[edge.start].append(allocator_, edge);
  }

  // Creates the char_count empty buckets in one allocation when there are
  // none yet. A failure leaves no bucket, so the next addEdge retries.
  Result<void> ensureBuckets();

  // Calls visitor.emit(QnEdge) with a copy of each edge starting at position,
  // first inserted first. Nothing for a position without a bucket (every
  // position before the first edge, and every position >= char_count). The
  // visitor must not add edges meanwhile.
  template <class EdgeVisitor>
  void edgesFrom(uint32_t position, EdgeVisitor& visitor) const {
    if (position >= buckets_.size()) return;
    const Bucket& bucket = buckets_[position];
    const uint32_t count = bucket.size();
    const types::QnEdge* items = bucket.data();
    for (uint32_t i = 0; i < count; ++i)
      visitor.emit(items[i]);
  }

  // Frees `edges`, then each bucket in position order, then the bucket
  // array. Valid in every state, and again after itself.
  void deinit();

  uint32_t charCount() const { return char_count_; }
  // Every edge, in insertion order.
  std::span<const types::QnEdge> edges() const { return edges_.span(); }
  // No bucket before the first edge, then one per position.
  std::span<const Bucket> buckets() const { return buckets_; }

 private:
  friend Result<void> addUnknownFallback(Lattice& lattice, std::span<const types::QnChar> chars);

  Lattice(Allocator a, uint32_t n);
  // The buckets, and room for one more edge in `edges`.
  Result<void> makeRoom();

  Allocator allocator_;
  List<types::QnEdge> edges_;
  std::span<Bucket> buckets_;
  uint32_t char_count_;
};

// A new Lattice over chars holding the base-lexicon matches, then the
// user-lexicon matches, then the term runs. On failure (OutOfMemory) the
// Lattice is freed and nothing stays allocated.
Result<Lattice> buildCandidates(Allocator allocator, std::span<const types::QnChar> chars,
                                const trie::TempTrie& base, const trie::TempTrie& user);

// The fallback edge of one character: over it alone, scored unknown_score.
inline types::QnEdge fallbackEdge(const types::QnChar& c) {
  return types::QnEdge{
      .start = c.index,
      .end = c.index + 1,
      .byte_start = c.byte_start,
      .byte_end = c.byte_end,
      .word_id = 0,
      .score = unknown_score,
      .pos_id = 0,
      .source = types::EdgeSource::unknown,
      .tag = 0,
  };
}

// One fallback edge (score unknown_score) per character, in position order,
// so that a complete path exists. The first failure ends the loop; the edges
// added before it stay.
Result<void> addUnknownFallback(Lattice& lattice, std::span<const types::QnChar> chars);

}  // namespace qn::lattice

#endif  // QUENNEL_CORE_SRC_LATTICE_LATTICE_H_
