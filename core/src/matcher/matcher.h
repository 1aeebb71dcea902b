// The lexicon matcher: every occurrence of every word of one lexicon.
//
// From every start position the matcher walks the trie along the text and
// reports each node that ends a word, so for one start shorter words come
// before longer ones, and starts are tried in ascending order. Overlapping
// words and repeated occurrences are all reported; one lexicon yields at most
// one edge per span because the path from the root is unique.
//
// EdgeSink is a compile-time parameter: `Result<void> sink.emit(QnEdge)`.
// The first failing emit stops the matcher, which returns that error; edges
// emitted before stay with the sink. The matcher allocates nothing.
#ifndef QUENNEL_CORE_SRC_MATCHER_MATCHER_H_
#define QUENNEL_CORE_SRC_MATCHER_MATCHER_H_

#include <cstdint>
#include <span>

#include "base/check.h"
#include "base/error.h"
#include "lexicon/trie.h"
#include "types.h"

namespace qn::matcher {

// The code ids of this many leading characters are looked up once per call
// and kept on the stack, which covers every sentence segment; characters
// beyond it look theirs up at every step.
inline constexpr uint32_t coded_chars = 512;

namespace detail {

// The code walkUnits takes for a character without one: BASE + no_code is at
// least 2^32 - 1, past every array of units.
inline constexpr uint32_t no_code = UINT32_MAX;

// Walks from every start with step(node, i), the node reached from `node`
// through character i or 0, and emits every node that ends a word.
template <class Step, class EdgeSink>
Result<void> walkAll(std::span<const types::QnChar> chars, const trie::TempTrie& lexicon,
                     types::EdgeSource source, Step step, EdgeSink& sink) {
  const uint32_t n = static_cast<uint32_t>(chars.size());
  const types::QnChar* c = chars.data();
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t node = 0;
    for (uint32_t i = s; i < n; ++i) {
      // The root is never tested for a word: the first step comes first, so
      // an empty word cannot match.
      node = step(node, i);
      if (node == 0) break;
      const uint32_t word_id = lexicon.wordId(node);
      if (word_id == 0) continue;
      QN_TRY(sink.emit(types::QnEdge{
          .start = s,
          .end = i + 1,
          .byte_start = c[s].byte_start,
          .byte_end = c[i].byte_end,
          .word_id = word_id,
          .score = lexicon.score(node),
          .pos_id = lexicon.posId(node),
          .source = source,
          .tag = 0,
      }));
    }
  }
  return {};
}

// The walk of a trie that is a double array alone, every unit a whole state.
//
// The root's units are few and stay in the cache; the first unit a walk
// waits for is its second step's. That one is prefetched `ahead` starts
// early, which costs a few instructions per start where walking several
// starts at once cost more than the waits it hid.
template <class EdgeSink>
Result<void> walkUnits(std::span<const types::QnChar> chars, const trie::TempTrie& lexicon,
                       types::EdgeSource source, const uint32_t* codes, uint32_t coded,
                       EdgeSink& sink) {
  constexpr uint32_t ahead = 8;
  const std::span<const trie::DatUnit> unit_span = lexicon.wholeDatUnits();
  const trie::DatUnit* units = unit_span.data();
  const uint64_t size = unit_span.size();
  const uint32_t n = static_cast<uint32_t>(chars.size());
  const types::QnChar* c = chars.data();
  const uint32_t root_base = units[0].base;
  const bool all_coded = coded == n;
  for (uint32_t s = 0; s < n; ++s) {
    // Code ids are at hand only for the first `coded` characters.
    if (s + ahead + 1 < coded) {
      const uint64_t t = uint64_t{root_base} + codes[s + ahead];
      if (t < size && units[t].check == 1) {
        const uint64_t next = uint64_t{units[t].base} + codes[s + ahead + 1];
        if (next < size) __builtin_prefetch(units + next);
      }
    }
    uint32_t node = 0;
    for (uint32_t i = s;; ++i) {
      uint64_t t;
      if (all_coded) {
        // codes[n] is no_code, so the text's end needs no test either.
        t = uint64_t{units[node].base} + codes[i];
      } else {
        if (i == n) break;
        const uint32_t k = i < coded ? codes[i] : lexicon.codeId(c[i].codepoint);
        t = k == 0 ? size : uint64_t{units[node].base} + k;
      }
      if (t >= size || units[t].check != node + 1) break;
      node = static_cast<uint32_t>(t);
      const trie::DatUnit& u = units[node];
      if (u.word_id == 0) continue;
      QN_TRY(sink.emit(types::QnEdge{
          .start = s,
          .end = i + 1,
          .byte_start = c[s].byte_start,
          .byte_end = c[i].byte_end,
          .word_id = u.word_id,
          .score = u.score,
          .pos_id = lexicon.posId(node),
          .source = source,
          .tag = 0,
      }));
    }
  }
  return {};
}

// The walk of a trie of dynamic nodes alone.
//
// Most walks end within two steps. The first reads the root's own table,
// small enough to stay in the cache; each later one probes the table of the
// node reached, whose place the slot of the step before gives, and that
// table is often not in the cache. So the walk runs ahead of itself: 2 *
// `ahead` starts before a start is walked its first step is taken and the
// line of its second step's probe is asked for; `ahead` starts before, the
// second step is taken and the line of the third's is asked for, as are the
// values of the words found on the way. Starts are walked one after the
// other, so the sink sees exactly the edges, in exactly the order, of a
// plain walk.
template <class EdgeSink>
Result<void> walkLinks(std::span<const types::QnChar> chars, const trie::TempTrie& lexicon,
                       types::EdgeSource source, EdgeSink& sink) {
  constexpr uint32_t ahead = 8;
  constexpr uint32_t ring = 32;  // a power of two above 2 * ahead
  static_assert(ring > 2 * ahead && (ring & (ring - 1)) == 0);
  using trie::TempTrie;
  // The first two steps of a start: the node reached (0 for none, or not
  // taken yet) and what the link said of it (whether a word ends there, and
  // its table).
  struct Pending {
    uint32_t node[2];
    TempTrie::Target target[2];
  };
  const TempTrie::LinkView links = lexicon.linkView();
  const uint32_t n = static_cast<uint32_t>(chars.size());
  const types::QnChar* c = chars.data();
  auto emit = [&](uint32_t start, uint32_t end, uint32_t node) {
    const TempTrie::Value& v = links.value(node);
    return sink.emit(types::QnEdge{
        .start = start,
        .end = end,
        .byte_start = c[start].byte_start,
        .byte_end = c[end - 1].byte_end,
        .word_id = v.word_id,
        .score = v.score,
        .pos_id = v.pos_id,
        .source = source,
        .tag = 0,
    });
  };
  Pending pending[ring];
  auto first = [&](uint32_t s) {
    Pending& p = pending[s % ring];
    const TempTrie::RootLink r = links.rootLink(c[s].codepoint);
    p.node[0] = r.node;
    p.target[0] = r.target;
    p.node[1] = 0;
    if (r.node == 0) return;
    if (TempTrie::targetHasWord(r.target)) links.prefetchValue(r.node);
    const TempTrie::TableRef table = TempTrie::targetTable(r.target);
    if (s + 1 < n && table != 0) links.prefetch(table, c[s + 1].codepoint);
  };
  auto second = [&](uint32_t s) {
    Pending& p = pending[s % ring];
    const TempTrie::TableRef table = TempTrie::targetTable(p.target[0]);
    if (p.node[0] == 0 || table == 0 || s + 1 >= n) return;
    const TempTrie::LinkSlot* l = links.find(table, c[s + 1].codepoint);
    if (l == nullptr) return;
    p.node[1] = l->node;
    p.target[1] = l->target;
    if (l->hasWord()) links.prefetchValue(l->node);
    if (s + 2 < n && l->table() != 0) links.prefetch(l->table(), c[s + 2].codepoint);
  };

  for (uint32_t s = 0; s < n && s < 2 * ahead; ++s)
    first(s);
  for (uint32_t s = 0; s < n && s < ahead; ++s)
    second(s);
  for (uint32_t s = 0; s < n; ++s) {
    if (s + 2 * ahead < n) first(s + 2 * ahead);
    if (s + ahead < n) second(s + ahead);
    const Pending& p = pending[s % ring];
    if (p.node[0] == 0) continue;
    if (TempTrie::targetHasWord(p.target[0])) QN_TRY(emit(s, s + 1, p.node[0]));
    if (p.node[1] == 0) continue;
    if (TempTrie::targetHasWord(p.target[1])) QN_TRY(emit(s, s + 2, p.node[1]));
    TempTrie::TableRef table = TempTrie::targetTable(p.target[1]);
    for (uint32_t i = s + 2; i < n && table != 0;) {
      const TempTrie::LinkSlot* l = links.find(table, c[i].codepoint);
      if (l == nullptr) break;
      ++i;
      if (l->hasWord()) QN_TRY(emit(s, i, l->node));
      table = l->table();
    }
  }
  return {};
}

}  // namespace detail

template <class EdgeSink>
Result<void> matchAllSource(std::span<const types::QnChar> chars, const trie::TempTrie& lexicon,
                            types::EdgeSource source, EdgeSink& sink) {
  const uint32_t n = check::narrow<uint32_t>(chars.size());
  const types::QnChar* c = chars.data();
  const bool dat = lexicon.hasDoubleArray();
  // With no double array and a root without links no word can match (the
  // user lexicon of most engines).
  if (!dat && lexicon.linkCount(0) == 0) return {};
  if (!dat) return detail::walkLinks(chars, lexicon, source, sink);
  // Every character is the first step of the walk from its own position,
  // so each code id is needed at least once.
  const uint32_t coded = n < coded_chars ? n : coded_chars;
  if (!lexicon.hasAnyLinks() && !lexicon.wholeDatUnits().empty()) {
    // A code point outside the alphabet, and the end of a text whose every
    // character has its code here, get a code that takes every state past
    // the units, so that a step needs no test of its own for either.
    uint32_t codes[coded_chars + 1];
    for (uint32_t i = 0; i < coded; ++i) {
      const uint32_t k = lexicon.codeId(c[i].codepoint);
      codes[i] = k != 0 ? k : detail::no_code;
    }
    codes[coded] = detail::no_code;
    return detail::walkUnits(chars, lexicon, source, codes, coded, sink);
  }
  uint32_t codes[coded_chars];
  for (uint32_t i = 0; i < coded; ++i)
    codes[i] = lexicon.codeId(c[i].codepoint);
  return detail::walkAll(
      chars, lexicon, source,
      [&](uint32_t node, uint32_t i) {
        const uint32_t cp = c[i].codepoint;
        return lexicon.childByCode(node, cp, i < coded ? codes[i] : lexicon.codeId(cp));
      },
      sink);
}

// The base lexicon's matches.
template <class EdgeSink>
Result<void> matchAll(std::span<const types::QnChar> chars, const trie::TempTrie& lexicon,
                      EdgeSink& sink) {
  return matchAllSource(chars, lexicon, types::EdgeSource::base_lexicon, sink);
}

}  // namespace qn::matcher

#endif  // QUENNEL_CORE_SRC_MATCHER_MATCHER_H_
