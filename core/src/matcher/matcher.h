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
#include "lexicon/trie_walk.h"
#include "types.h"

namespace qn::matcher {

// Every word of one walk (lexicon/trie_walk.h) from every start, as edges.
template <class Walk, class EdgeSink>
Result<void> emitWords(Walk& walk, std::span<const types::QnChar> chars, types::EdgeSource source,
                       EdgeSink& sink) {
  const uint32_t n = static_cast<uint32_t>(chars.size());
  const types::QnChar* c = chars.data();
  for (uint32_t s = 0; s < n; ++s) {
    walk.advance(s);
    const uint32_t byte_start = c[s].byte_start;
    auto found = [&sink, &walk, c, s, byte_start, source](uint32_t end, uint32_t node,
                                                          uint32_t word_id, float score) {
      return sink.emit(types::QnEdge{
          .start = s,
          .end = end,
          .byte_start = byte_start,
          .byte_end = c[end - 1].byte_end,
          .word_id = word_id,
          .score = score,
          .pos_id = walk.posId(node),
          .source = source,
          .tag = 0,
      });
    };
    QN_TRY(walk.wordsFrom(s, found));
  }
  return {};
}

template <class EdgeSink>
Result<void> matchAllSource(std::span<const types::QnChar> chars, const trie::TempTrie& lexicon,
                            types::EdgeSource source, EdgeSink& sink) {
  if (trie::UnitWalk::fits(lexicon)) {
    trie::UnitWalk walk(lexicon, chars);
    return emitWords(walk, chars, source, sink);
  }
  // With no double array and a root without links no word can match (the
  // user lexicon of most engines).
  if (!lexicon.hasDoubleArray()) {
    if (lexicon.linkCount(0) == 0) return {};
    trie::LinkWalk walk(lexicon, chars);
    return emitWords(walk, chars, source, sink);
  }
  trie::NodeWalk walk(lexicon, chars);
  return emitWords(walk, chars, source, sink);
}

// The base lexicon's matches.
template <class EdgeSink>
Result<void> matchAll(std::span<const types::QnChar> chars, const trie::TempTrie& lexicon,
                      EdgeSink& sink) {
  return matchAllSource(chars, lexicon, types::EdgeSource::base_lexicon, sink);
}

}  // namespace qn::matcher

#endif  // QUENNEL_CORE_SRC_MATCHER_MATCHER_H_
