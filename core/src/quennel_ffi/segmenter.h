// Sentence segmentation of the texts of the C interface.
//
// Every tokenize call of the C interface cuts its text into sentence segments
// and runs the tokenizer core on one segment at a time, so that the work and
// memory of a call are bounded by one segment however long the text is. A
// segment ends after a boundary code point (segment_boundaries) or after
// max_segment_codepoints code points; the boundary stays in the segment that
// it ends. Words, term runs, plugin candidates and best paths never cross a
// segment boundary.
//
// The segmenter decodes with utf8::decodeChars and records each segment's
// characters as the tokenizer's scan of the segment would, so that the
// tokenizer need not scan it again.
//
// Positions in Segment are u32: texts handed to the segmenter are shorter
// than 2^32 bytes (the exports reject longer ones).
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_SEGMENTER_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_SEGMENTER_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "types.h"

namespace qn::ffi {

inline constexpr uint32_t max_segment_codepoints = 512;

// The longest text the C interface accepts: every offset must fit a u32.
inline constexpr size_t max_text_bytes = UINT32_MAX;

// The code points that end a segment.
inline constexpr uint32_t segment_boundaries[] = {
    0x000A, 0x000D,
    0x0021,  // !
    0x003B,  // ;
    0x003F,  // ?
    0x3002,  // ideographic full stop
    0xFF01,  // full-width !
    0xFF1B,  // full-width ;
    0xFF1F,  // full-width ?
};

// A switch rather than a search of the list: the compiler makes a few range
// and bit tests of it. Its labels are the list's entries, each once (a
// repeated label does not compile, a missing one fails the count below).
constexpr bool isSegmentBoundary(uint32_t codepoint) {
  switch (codepoint) {
    case segment_boundaries[0]:
    case segment_boundaries[1]:
    case segment_boundaries[2]:
    case segment_boundaries[3]:
    case segment_boundaries[4]:
    case segment_boundaries[5]:
    case segment_boundaries[6]:
    case segment_boundaries[7]:
    case segment_boundaries[8]:
      return true;
    default:
      return false;
  }
}
static_assert(std::size(segment_boundaries) == 9);

// One sentence segment; text points into the caller's text and is never empty.
struct Segment {
  Bytes text;
  uint32_t byte_start;  // offset of the segment's first byte in the whole text
  uint32_t char_start;  // code points of the whole text before the segment
  // The segment's characters as the tokenizer's scan records them: offsets
  // relative to the segment, indexes from 0.
  std::span<const types::QnChar> chars;
};

// Cuts one text into segments, decoding UTF-8 strictly. Owns nothing.
struct SegmentIter {
  Bytes text;
  size_t byte_pos;
  uint32_t char_pos;

  // Precondition: text.size() <= max_text_bytes.
  static SegmentIter init(Bytes text);

  // The next segment, or nullopt once the text is exhausted, with its
  // characters recorded into chars, which has room for
  // max_segment_codepoints. The whole segment is decoded before it is
  // returned, so a malformed sequence fails its segment (InvalidUtf8) before
  // any code point of it is handed on; the iterator then stays at the start
  // of that segment.
  Result<std::optional<Segment>> next(types::QnChar* chars);
};

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_SEGMENTER_H_
