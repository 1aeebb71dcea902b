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

Lattice::Lattice(Allocator a, uint32_t n) : allocator(a), edges(a), buckets(), char_count(n) {}

Lattice Lattice::init(Allocator allocator, uint32_t char_count) {
  return Lattice(allocator, char_count);
}

Lattice::Lattice(Lattice&& o) noexcept
    : allocator(o.allocator),
      edges(std::move(o.edges)),
      buckets(std::exchange(o.buckets, {})),
      char_count(o.char_count) {}

Result<void> Lattice::ensureBuckets() {
  if (!buckets.empty()) return {};
  Bucket* p = allocator.allocateArray<Bucket>(char_count);
  if (p == nullptr) return fail(Error::OutOfMemory);
  // Default-initialised, not value-initialised: Bucket() would first zero
  // all of its inline room, which is only ever read up to size().
  for (uint32_t i = 0; i < char_count; ++i)
    new (p + i) Bucket;
  buckets = {p, char_count};
  return {};
}

Result<void> Lattice::makeRoom() {
  QN_TRY(ensureBuckets());
  // Every position gets a fallback edge and, with a large lexicon, about
  // two candidates besides (the prefixes of the text there that are words);
  // room for three edges per character spares the regrowth that two left to
  // about every other segment of Chinese prose.
  if (edges.capacity() == 0) {
    QN_TRY(edges.reserve(static_cast<size_t>(char_count) * 3));
  }
  return edges.reserveOneMore();
}

void Lattice::deinit() {
  edges.release();
  for (Bucket& b : buckets)
    b.releaseStorage(allocator);
  if (!buckets.empty()) allocator.releaseArray(buckets.data(), buckets.size());
  buckets = {};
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
    if (lattice.buckets.empty() || lattice.edges.size() == lattice.edges.capacity()) {
      QN_TRY(lattice.addEdge(fallbackEdge(chars[i])));
      ++i;
      continue;
    }
    // The same appends as addEdge, for a run of edges that fits the flat
    // list's room: the room is taken at once, so the list's size is not
    // reloaded after every edge stored, and is cut back to the edges really
    // added should a bucket fail to grow.
    const size_t size = lattice.edges.size();
    const size_t run = std::min(n - i, lattice.edges.capacity() - size);
    types::QnEdge* out = lattice.edges.extendWithinCapacity(run);
    Bucket* buckets = lattice.buckets.data();
    const uint32_t char_count = lattice.char_count;
    const Allocator allocator = lattice.allocator;
    for (size_t k = 0; k < run; ++k) {
      const types::QnChar& c = chars[i + k];
      // addEdge's precondition: index < char_count <= UINT32_MAX, so end
      // does not wrap and start < end <= char_count.
      QN_CHECK(c.index < char_count);
      const types::QnEdge edge = fallbackEdge(c);
      out[k] = edge;
      if (auto added = buckets[c.index].append(allocator, edge); !added) {
        lattice.edges.truncate(size + k + 1);
        return added;
      }
    }
    i += run;
  }
  return {};
}

}  // namespace qn::lattice
