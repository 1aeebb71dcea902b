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
  for (uint32_t s = 0; s < n; ++s) {
    // Code ids are at hand only for the first `coded` characters.
    if (s + ahead + 1 < coded) {
      const uint32_t k = codes[s + ahead];
      const uint64_t t = uint64_t{root_base} + k;
      if (k != 0 && t < size && units[t].check == 1) {
        const uint64_t next = uint64_t{units[t].base} + codes[s + ahead + 1];
        if (next < size) __builtin_prefetch(units + next);
      }
    }
    uint32_t node = 0;
    for (uint32_t i = s; i < n; ++i) {
      const uint32_t k = i < coded ? codes[i] : lexicon.codeId(c[i].codepoint);
      const uint64_t t = uint64_t{units[node].base} + k;
      if (k == 0 || t >= size || units[t].check != node + 1) break;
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
  if (!dat) {
    return detail::walkAll(
        chars, lexicon, source,
        [&](uint32_t node, uint32_t i) { return lexicon.linkChild(node, c[i].codepoint); }, sink);
  }
  // Every character is the first step of the walk from its own position,
  // so each code id is needed at least once.
  uint32_t codes[coded_chars];
  const uint32_t coded = n < coded_chars ? n : coded_chars;
  for (uint32_t i = 0; i < coded; ++i)
    codes[i] = lexicon.codeId(c[i].codepoint);
  if (!lexicon.hasAnyLinks() && !lexicon.wholeDatUnits().empty()) {
    return detail::walkUnits(chars, lexicon, source, codes, coded, sink);
  }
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
