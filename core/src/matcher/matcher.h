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
// Over a large dictionary nearly every step waits for a unit that is not in
// the cache, and the walks from different starts do not depend on each
// other; so up to `lanes` walks advance in turn, each prefetching the unit
// of its next step before the others take theirs. Walks begin in start
// order, at most `window` starts ahead of the oldest start not yet emitted;
// a start's matches are kept until every earlier start is done and then
// emitted in walk order, so the sink sees exactly the edges, in exactly the
// order, of the one-walk-at-a-time matcher. A start with more than `kept`
// matches is walked again on its own when its turn to emit comes.
template <class EdgeSink>
Result<void> walkUnits(std::span<const types::QnChar> chars, const trie::TempTrie& lexicon,
                       types::EdgeSource source, const uint32_t* codes, uint32_t coded,
                       EdgeSink& sink) {
  constexpr uint32_t lanes = 32;
  constexpr uint32_t window = 128;  // a power of two
  constexpr uint32_t kept = 6;
  struct Match {
    uint32_t end;
    uint32_t node;
  };
  struct Lane {
    uint32_t start;
    uint32_t at;      // the character the pending step reads
    uint32_t node;    // the state the pending step leaves
    uint32_t target;  // the unit the pending step lands on, prefetched
  };
  struct Slot {
    uint32_t count;  // kept + 1: too many, walk again
    bool done;
    Match found[kept];
  };

  const std::span<const trie::DatUnit> unit_span = lexicon.wholeDatUnits();
  const trie::DatUnit* units = unit_span.data();
  // Below 2^32 (the trie's node indexes are u32), so a target below it fits
  // in 32 bits and target + 1 does not wrap.
  const uint64_t size = unit_span.size();
  const uint32_t n = static_cast<uint32_t>(chars.size());
  const types::QnChar* c = chars.data();
  auto code = [&](uint32_t i) { return i < coded ? codes[i] : lexicon.codeId(c[i].codepoint); };
  auto emit = [&](uint32_t start, uint32_t end, uint32_t node) {
    const trie::DatUnit& u = units[node];
    return sink.emit(types::QnEdge{
        .start = start,
        .end = end,
        .byte_start = c[start].byte_start,
        .byte_end = c[end - 1].byte_end,
        .word_id = u.word_id,
        .score = u.score,
        .pos_id = lexicon.posId(node),
        .source = source,
        .tag = 0,
    });
  };

  Slot slots[window];
  Lane lane[lanes];
  uint32_t next = 0;    // the next start to begin
  uint32_t oldest = 0;  // the next start to emit
  // Puts the next start that has a first step on l; false when none may
  // begin now.
  auto begin = [&](Lane& l) {
    while (next < n && next - oldest < window) {
      const uint32_t s = next++;
      Slot& slot = slots[s % window];
      slot.count = 0;
      slot.done = true;
      const uint32_t k = code(s);
      const uint64_t t = uint64_t{units[0].base} + k;
      if (k == 0 || t >= size) continue;
      slot.done = false;
      l = Lane{s, s, 0, static_cast<uint32_t>(t)};
      __builtin_prefetch(units + t);
      return true;
    }
    return false;
  };
  auto flush = [&]() -> Result<void> {
    for (; oldest < next && slots[oldest % window].done; ++oldest) {
      const Slot& slot = slots[oldest % window];
      if (slot.count <= kept) {
        for (uint32_t i = 0; i < slot.count; ++i)
          QN_TRY(emit(oldest, slot.found[i].end, slot.found[i].node));
        continue;
      }
      uint32_t node = 0;
      for (uint32_t i = oldest; i < n; ++i) {
        const uint32_t k = code(i);
        const uint64_t t = uint64_t{units[node].base} + k;
        if (k == 0 || t >= size || units[t].check != node + 1) break;
        node = static_cast<uint32_t>(t);
        if (units[node].word_id != 0) QN_TRY(emit(oldest, i + 1, node));
      }
    }
    return {};
  };

  uint32_t active = 0;
  while (oldest < n) {
    while (active < lanes && begin(lane[active]))
      ++active;
    for (uint32_t j = 0; j < active;) {
      Lane& l = lane[j];
      Slot& slot = slots[l.start % window];
      const trie::DatUnit& u = units[l.target];
      bool alive = u.check == l.node + 1;
      if (alive) {
        l.node = l.target;
        if (u.word_id != 0) {
          if (slot.count < kept) {
            slot.found[slot.count++] = Match{l.at + 1, l.node};
          } else {
            slot.count = kept + 1;
            alive = false;
          }
        }
        ++l.at;
        if (alive && l.at < n) {
          const uint32_t k = code(l.at);
          const uint64_t t = uint64_t{u.base} + k;
          alive = k != 0 && t < size;
          if (alive) {
            l.target = static_cast<uint32_t>(t);
            __builtin_prefetch(units + t);
          }
        } else {
          alive = false;
        }
      }
      if (alive) {
        ++j;
        continue;
      }
      slot.done = true;
      if (begin(l)) {
        ++j;
      } else {
        l = lane[--active];  // the moved lane takes its step next
      }
    }
    QN_TRY(flush());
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
