#include "tokenizer/mode_output.h"

#include <algorithm>
#include <iterator>

#include "base/check.h"
#include "scanner/utf8.h"

namespace qn::tokenizer {
namespace {

// Stable sort without a buffer: insertion-sorted blocks, then merges of
// neighbouring runs by rotation (the SymMerge scheme). O(n log^2 n) with no
// allocation; std::stable_sort would take its buffer from operator new,
// behind the allocator handle's back.
template <class T, class Less>
void insertionSort(T* data, size_t a, size_t b, Less less) {
  for (size_t i = a + 1; i < b; ++i) {
    if (!less(data[i], data[i - 1])) continue;  // already in place
    // Shift the greater elements up by one and drop data[i] behind the last
    // element that is not greater, as a chain of swaps would.
    const T moving = data[i];
    size_t j = i;
    do {
      data[j] = data[j - 1];
      --j;
    } while (j > a && less(moving, data[j - 1]));
    data[j] = moving;
  }
}

// Merges the sorted runs [a, m) and [m, b) in place, keeping equal elements
// of the first run before those of the second.
template <class T, class Less>
void symMerge(T* data, size_t a, size_t m, size_t b, Less less) {
  if (m - a == 1) {
    // Insert data[a] before the first element of [m, b) that is not less.
    size_t i = m, j = b;
    while (i < j) {
      const size_t h = i + (j - i) / 2;
      if (less(data[h], data[a])) {
        i = h + 1;
      } else {
        j = h;
      }
    }
    std::rotate(data + a, data + a + 1, data + i);
    return;
  }
  if (b - m == 1) {
    // Insert data[m] before the first element of [a, m) that it is less than.
    size_t i = a, j = m;
    while (i < j) {
      const size_t h = i + (j - i) / 2;
      if (!less(data[m], data[h])) {
        i = h + 1;
      } else {
        j = h;
      }
    }
    std::rotate(data + i, data + m, data + m + 1);
    return;
  }
  const size_t mid = a + (b - a) / 2;
  const size_t n = mid + m;
  size_t start, r;
  if (m > mid) {
    start = n - b;
    r = mid;
  } else {
    start = a;
    r = m;
  }
  const size_t p = n - 1;
  while (start < r) {
    const size_t c = start + (r - start) / 2;
    if (!less(data[p - c], data[c])) {
      start = c + 1;
    } else {
      r = c;
    }
  }
  const size_t end = n - start;
  if (start < m && m < end) std::rotate(data + start, data + m, data + end);
  if (a < start && start < mid) symMerge(data, a, start, mid, less);
  if (mid < end && end < b) symMerge(data, mid, end, b, less);
}

template <class T, class Less>
void stableSort(T* data, size_t n, Less less) {
  constexpr size_t block = 20;
  size_t a = 0;
  for (; a + block <= n; a += block)
    insertionSort(data, a, a + block, less);
  insertionSort(data, a, n, less);
  // Two neighbouring runs already in order (the last of the first not
  // greater than the first of the second) are their own merge; the output is
  // mostly ordered by start already, so most merges end there.
  for (size_t width = block; width < n; width *= 2) {
    a = 0;
    for (; a + 2 * width <= n; a += 2 * width) {
      if (less(data[a + width], data[a + width - 1]))
        symMerge(data, a, a + width, a + 2 * width, less);
    }
    if (a + width < n && less(data[a + width], data[a + width - 1]))
      symMerge(data, a, a + width, n, less);
  }
}

// The n-grams of the search output: of every edge but a fallback edge, the
// bigrams, then the trigrams, each by start ascending and only proper
// sub-spans (so nothing for an edge of two characters or fewer).
constexpr uint32_t ngram_lengths[] = {2, 3};

// The n-grams of one length of an edge of `length` characters.
constexpr uint32_t ngramsOfLength(uint32_t length, uint32_t gram) {
  return length > gram ? length - gram + 1 : 0;
}

// The n-gram of `parent` over [s, s + n).
types::QnEdge ngramOf(const types::QnEdge& parent, std::span<const types::QnChar> chars, uint32_t s,
                      uint32_t n) {
  return types::QnEdge{
      .start = s,
      .end = s + n,
      .byte_start = chars[s].byte_start,
      .byte_end = chars[s + n - 1].byte_end,
      .word_id = 0,
      .score = parent.score - ngram_penalty,
      .pos_id = parent.pos_id,
      .source = types::EdgeSource::rule,
      .tag = 0,
  };
}

// Writes the n-grams of a parent that is not a fallback edge, in order, from
// `out` on; returns the end of what it wrote.
types::QnEdge* writeNgrams(const types::QnEdge& parent, std::span<const types::QnChar> chars,
                           types::QnEdge* out) {
  const uint32_t length = parent.end - parent.start;
  // Most edges are too short for even the shortest n-gram.
  if (length <= ngram_lengths[0]) return out;
  for (const uint32_t gram : ngram_lengths) {
    if (ngramsOfLength(length, gram) == 0) continue;
    for (uint32_t s = parent.start; s <= parent.end - gram; ++s)
      *out++ = ngramOf(parent, chars, s, gram);
  }
  return out;
}

// The entries of one lattice edge: nothing for a fallback edge, else the
// edge and its n-grams.
size_t searchEntryCount(const types::QnEdge& e) {
  if (e.source == types::EdgeSource::unknown) return 0;
  const uint32_t length = e.end - e.start;
  if (length <= ngram_lengths[0]) return 1;
  static_assert(std::size(ngram_lengths) == 2);
  return 1 + ngramsOfLength(length, ngram_lengths[0]) + ngramsOfLength(length, ngram_lengths[1]);
}

}  // namespace

bool isSpaceEdge(const types::QnEdge& edge, std::span<const types::QnChar> chars) {
  for (uint32_t p = edge.start; p < edge.end; ++p) {
    if (chars[p].char_class != utf8::CharClass::space) return false;
  }
  return true;
}

void removeSpaceEdges(List<types::QnEdge>& path, std::span<const types::QnChar> chars) {
  // Most sentences hold no space at all, and one look at each character
  // costs less than one at each edge.
  if (std::none_of(chars.begin(), chars.end(),
                   [](const types::QnChar& c) { return c.char_class == utf8::CharClass::space; })) {
    return;
  }
  types::QnEdge* edges = path.data();
  const size_t n = path.size();
  // Until the first space edge every edge stays where it is, uncopied.
  size_t i = 0;
  while (i < n && !isSpaceEdge(edges[i], chars))
    ++i;
  size_t kept = i;
  for (; i < n; ++i) {
    if (!isSpaceEdge(edges[i], chars)) edges[kept++] = edges[i];
  }
  path.truncate(kept);
}

bool edgeLessThan(const types::QnEdge& a, const types::QnEdge& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.end != b.end) return a.end < b.end;
  return a.word_id < b.word_id;
}

Result<List<types::QnEdge>> searchTokens(Allocator allocator, const lattice::Lattice& lattice,
                                         std::span<const types::QnChar> chars) {
  const std::span<const types::QnEdge> edges[] = {lattice.edges()};
  return searchTokensOf(allocator, edges, chars);
}

Result<List<types::QnEdge>> searchTokensOf(Allocator allocator,
                                           std::span<const std::span<const types::QnEdge>> lists,
                                           std::span<const types::QnChar> chars) {
  List<types::QnEdge> out(allocator);
  // One allocation of the exact size; on any failure `out` frees itself.
  size_t total = 0;
  for (std::span<const types::QnEdge> list : lists) {
    for (const types::QnEdge& e : list) {
      if (__builtin_add_overflow(total, searchEntryCount(e), &total)) {
        return fail(Error::OutOfMemory);
      }
    }
  }
  if (total > 0) QN_TRY(out.reserve(total));
  // Each entry is written straight into the room counted above.
  types::QnEdge* next = out.extendWithinCapacity(total);
  for (std::span<const types::QnEdge> list : lists) {
    for (const types::QnEdge& e : list) {
      if (e.source == types::EdgeSource::unknown) continue;
      *next++ = e;
      next = writeNgrams(e, chars, next);
    }
  }
  QN_CHECK(next == out.data() + total);
  // Through a function object, so that the comparison is inlined.
  stableSort(out.data(), out.size(),
             [](const types::QnEdge& a, const types::QnEdge& b) { return edgeLessThan(a, b); });
  return out;
}

}  // namespace qn::tokenizer
