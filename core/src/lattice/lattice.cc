#include "lattice/lattice.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/check.h"
#include "matcher/matcher.h"
#include "matcher/rule_matcher.h"

namespace qn::lattice {

Result<void> Bucket::grow(Allocator allocator) {
  if (capacity_ > UINT32_MAX / 2) return fail(Error::OutOfMemory);
  const uint32_t grown = capacity_ * 2;
  auto* p = allocator.allocateArray<types::QnEdge>(grown);
  if (p == nullptr) return fail(Error::OutOfMemory);
  std::memcpy(p, data(), size_ * sizeof(types::QnEdge));
  if (heap_ != nullptr) allocator.releaseArray(heap_, capacity_);
  heap_ = p;
  capacity_ = grown;
  return {};
}

Lattice::Lattice(Allocator a, uint32_t n) : allocator_(a), edges_(a), buckets_(), char_count_(n) {}

Lattice Lattice::init(Allocator allocator, uint32_t char_count) {
  return Lattice(allocator, char_count);
}

Lattice::Lattice(Lattice&& o) noexcept
    : allocator_(o.allocator_),
      edges_(std::move(o.edges_)),
      buckets_(std::exchange(o.buckets_, {})),
      char_count_(o.char_count_) {}

Result<void> Lattice::ensureBuckets() {
  if (!buckets_.empty()) return {};
  Bucket* p = allocator_.allocateArray<Bucket>(char_count_);
  if (p == nullptr) return fail(Error::OutOfMemory);
  // Default-initialised, not value-initialised: Bucket() would first zero
  // all of its inline room, which is only ever read up to size().
  for (uint32_t i = 0; i < char_count_; ++i)
    new (p + i) Bucket;
  buckets_ = {p, char_count_};
  return {};
}

Result<void> Lattice::makeRoom() {
  QN_TRY(ensureBuckets());
  // Every position gets a fallback edge and, with a large lexicon, about
  // two candidates besides (the prefixes of the text there that are words);
  // room for three edges per character spares the regrowth that two left to
  // about every other segment of Chinese prose.
  if (edges_.capacity() == 0) {
    QN_TRY(edges_.reserve(static_cast<size_t>(char_count_) * 3));
  }
  return edges_.reserveOneMore();
}

void Lattice::deinit() {
  edges_.release();
  for (Bucket& b : buckets_)
    b.releaseStorage(allocator_);
  if (!buckets_.empty()) allocator_.releaseArray(buckets_.data(), buckets_.size());
  buckets_ = {};
}

Result<Lattice> buildCandidates(Allocator allocator, std::span<const types::QnChar> chars,
                                const trie::TempTrie& base, const trie::TempTrie& user) {
  struct Sink {
    Lattice& lattice;
    Result<void> emit(types::QnEdge edge) { return lattice.addEdge(edge); }
  };
  // On any failure `lattice` is destroyed on the way out, with every edge
  // added so far.
  Lattice lattice = Lattice::init(allocator, check::narrow<uint32_t>(chars.size()));
  Sink sink{lattice};
  QN_TRY(matcher::matchAll(chars, base, sink));
  QN_TRY(matcher::matchAllSource(chars, user, types::EdgeSource::user_lexicon, sink));
  QN_TRY(rule_matcher::matchAll(chars, sink));
  return lattice;
}

Result<void> addUnknownFallback(Lattice& lattice, std::span<const types::QnChar> chars) {
  const size_t n = chars.size();
  size_t i = 0;
  while (i < n) {
    if (lattice.buckets_.empty() || lattice.edges_.size() == lattice.edges_.capacity()) {
      QN_TRY(lattice.addEdge(fallbackEdge(chars[i])));
      ++i;
      continue;
    }
    // The same appends as addEdge, for a run of edges that fits the flat
    // list's room: the room is taken at once, so the list's size is not
    // reloaded after every edge stored, and is cut back to the edges really
    // added should a bucket fail to grow.
    const size_t size = lattice.edges_.size();
    const size_t run = std::min(n - i, lattice.edges_.capacity() - size);
    types::QnEdge* out = lattice.edges_.extendWithinCapacity(run);
    Bucket* buckets = lattice.buckets_.data();
    const uint32_t char_count = lattice.char_count_;
    const Allocator allocator = lattice.allocator_;
    for (size_t k = 0; k < run; ++k) {
      const types::QnChar& c = chars[i + k];
      // addEdge's precondition: index < char_count <= UINT32_MAX, so end
      // does not wrap and start < end <= char_count.
      QN_CHECK(c.index < char_count);
      const types::QnEdge edge = fallbackEdge(c);
      out[k] = edge;
      if (auto added = buckets[c.index].append(allocator, edge); !added) {
        lattice.edges_.truncate(size + k + 1);
        return added;
      }
    }
    i += run;
  }
  return {};
}

}  // namespace qn::lattice
