// The term-run matcher: ASCII terms such as "C++", "v1.2" or "a_b/c".
//
// A term run is a maximal run of ASCII letters, digits and the six characters
// "#", "+", "-", ".", "/" and "_". A run holding at least one letter or digit
// is reported whole as one edge; a run of the six alone, and any part of a
// run, is never reported. Runs never overlap, and the scan makes one pass
// from left to right, so edges come out by start ascending.
//
// Letters and digits are recognised by character class alone, so full-width
// forms and everything outside ASCII end a run.
//
// EdgeSink is a compile-time parameter: `Result<void> sink.emit(QnEdge)`. The
// first failing emit stops the matcher, which returns that error. The matcher
// allocates nothing.
#ifndef QUENNEL_CORE_SRC_MATCHER_RULE_MATCHER_H_
#define QUENNEL_CORE_SRC_MATCHER_RULE_MATCHER_H_

#include <cstdint>
#include <span>

#include "base/check.h"
#include "base/error.h"
#include "scanner/utf8.h"
#include "types.h"

namespace qn::rule_matcher {

inline constexpr float rule_score = 3.0f;

// An ASCII letter or digit.
inline bool isAlnum(const types::QnChar& c) {
  return c.char_class == utf8::CharClass::letter || c.char_class == utf8::CharClass::digit;
}
// isAlnum, or one of "#", "+", "-", ".", "/", "_" (the comma is not one).
// Inline: it is asked of every character of every text.
inline bool isAsciiTermChar(const types::QnChar& c) {
  if (isAlnum(c)) return true;
  constexpr uint64_t below_64 = uint64_t{1} << '#' | uint64_t{1} << '+' | uint64_t{1} << '-' |
                                uint64_t{1} << '.' | uint64_t{1} << '/';
  const uint32_t cp = c.codepoint;
  return cp < 64 ? (below_64 >> cp & 1) != 0 : cp == '_';
}

template <class EdgeSink>
Result<void> matchAll(std::span<const types::QnChar> chars, EdgeSink& sink) {
  const uint32_t n = check::narrow<uint32_t>(chars.size());
  uint32_t i = 0;
  while (i < n) {
    if (!isAsciiTermChar(chars[i])) {
      ++i;
      continue;
    }
    const uint32_t s = i;
    uint32_t j = s;
    bool has_alnum = false;
    while (j < n && isAsciiTermChar(chars[j])) {
      has_alnum = has_alnum || isAlnum(chars[j]);
      ++j;
    }
    if (has_alnum) {
      QN_TRY(sink.emit(types::QnEdge{
          .start = s,
          .end = j,
          .byte_start = chars[s].byte_start,
          .byte_end = chars[j - 1].byte_end,
          .word_id = 0,
          .score = rule_score,
          .pos_id = 0,
          .source = types::EdgeSource::rule,
          .tag = 0,
      }));
    }
    i = j;
  }
  return {};
}

}  // namespace qn::rule_matcher

#endif  // QUENNEL_CORE_SRC_MATCHER_RULE_MATCHER_H_
