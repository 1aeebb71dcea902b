// The output rules of a tokenize call in their plainest form, one edge at a
// time into standard containers: what the library's faster forms (the space
// filter in place, the search output written into counted room) are checked
// against.
#ifndef QUENNEL_TESTS_SUPPORT_OUTPUT_REFERENCE_H_
#define QUENNEL_TESTS_SUPPORT_OUTPUT_REFERENCE_H_

#include <cstdint>
#include <span>
#include <vector>

#include "scanner/utf8.h"
#include "types.h"

namespace qn::testing {

// Whether every character of the edge is a space (U+3000 is not one).
inline bool isSpaceOnly(const types::QnEdge& edge, std::span<const types::QnChar> chars) {
  for (uint32_t p = edge.start; p < edge.end; ++p) {
    if (chars[p].char_class != utf8::CharClass::space) return false;
  }
  return true;
}

// The path without the edges made of spaces only, in order.
inline std::vector<types::QnEdge> filterSpaces(std::span<const types::QnEdge> path,
                                               std::span<const types::QnChar> chars) {
  std::vector<types::QnEdge> out;
  for (const types::QnEdge& e : path) {
    if (!isSpaceOnly(e, chars)) out.push_back(e);
  }
  return out;
}

// Appends the n-grams of one length n of the edge, by start ascending; only
// proper sub-spans, so nothing when the edge spans n characters or fewer.
// Each is a rule edge without word id, scored one below its parent, with
// the parent's part of speech.
inline void addNgrams(std::vector<types::QnEdge>& out, const types::QnEdge& edge,
                      std::span<const types::QnChar> chars, uint32_t n) {
  if (edge.end - edge.start <= n) return;
  for (uint32_t s = edge.start; s + n <= edge.end; ++s) {
    out.push_back(types::QnEdge{
        .start = s,
        .end = s + n,
        .byte_start = chars[s].byte_start,
        .byte_end = chars[s + n - 1].byte_end,
        .word_id = 0,
        .score = edge.score - 1.0f,
        .pos_id = edge.pos_id,
        .source = types::EdgeSource::rule,
        .tag = 0,
    });
  }
}

// The bigrams, then the trigrams, of an edge that is not a fallback edge and
// spans three characters or more.
inline void addSearchNgrams(std::vector<types::QnEdge>& out, const types::QnEdge& edge,
                            std::span<const types::QnChar> chars) {
  if (edge.source == types::EdgeSource::unknown || edge.end - edge.start <= 2) return;
  addNgrams(out, edge, chars, 2);
  addNgrams(out, edge, chars, 3);
}

}  // namespace qn::testing

#endif  // QUENNEL_TESTS_SUPPORT_OUTPUT_REFERENCE_H_
