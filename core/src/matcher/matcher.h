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

template <class EdgeSink>
Result<void> matchAllSource(std::span<const types::QnChar> chars, const trie::TempTrie& lexicon,
                            types::EdgeSource source, EdgeSink& sink) {
  const uint32_t n = check::narrow<uint32_t>(chars.size());
  const types::QnChar* c = chars.data();
  // Every character is the first step of the walk from its own position,
  // so each code id is needed at least once.
  const bool dat = lexicon.hasDoubleArray();
  uint32_t codes[coded_chars];
  const uint32_t coded = dat ? (n < coded_chars ? n : coded_chars) : 0;
  for (uint32_t i = 0; i < coded; ++i)
    codes[i] = lexicon.codeId(c[i].codepoint);
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t node = 0;
    for (uint32_t i = s; i < n; ++i) {
      // The root is never tested for a word: the first step comes first, so
      // an empty word cannot match.
      const uint32_t cp = c[i].codepoint;
      const uint32_t code = i < coded ? codes[i] : dat ? lexicon.codeId(cp) : 0;
      node = lexicon.childByCode(node, cp, code);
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

// The base lexicon's matches.
template <class EdgeSink>
Result<void> matchAll(std::span<const types::QnChar> chars, const trie::TempTrie& lexicon,
                      EdgeSink& sink) {
  return matchAllSource(chars, lexicon, types::EdgeSource::base_lexicon, sink);
}

}  // namespace qn::matcher

#endif  // QUENNEL_CORE_SRC_MATCHER_MATCHER_H_
