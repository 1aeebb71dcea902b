// Sentence segmentation and the per-segment tokenize road of the C interface.
//
// Every tokenize call of the C interface cuts its text into sentence segments
// and runs the tokenizer core on one segment at a time, so that the work and
// memory of a call are bounded by one segment however long the text is. A
// segment ends after a boundary code point (LF, CR, "!", ";", "?", U+3002,
// U+FF01, U+FF1B, U+FF1F) or after max_segment_codepoints code points; the
// boundary stays in the segment that it ends. Words, term runs, plugin
// candidates and best paths never cross a segment boundary.
//
// Positions in Segment and QnToken are u32: texts handed to the segmenter are
// shorter than 2^32 bytes (the exports reject longer ones).
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_TOKENIZE_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_TOKENIZE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/list.h"
#include "base/scratch.h"
#include "quennel.h"
#include "quennel_ffi/engine.h"
#include "tokenizer/tokenizer.h"
#include "types.h"

namespace qn::ffi {

inline constexpr uint32_t max_segment_codepoints = 512;

// The longest text the C interface accepts: every offset must fit a u32.
inline constexpr size_t max_text_bytes = UINT32_MAX;

// One sentence segment; text points into the caller's text and is never empty.
struct Segment {
  Bytes text;
  uint32_t byte_start;  // offset of the segment's first byte in the whole text
  uint32_t char_start;  // code points of the whole text before the segment
  // The segment's characters as the tokenizer's scan records them, when the
  // iterator was asked to record them; empty otherwise.
  std::span<const types::QnChar> chars;
};

// Cuts one text into segments, decoding UTF-8 strictly. Owns nothing.
struct SegmentIter {
  Bytes text;
  size_t byte_pos;
  uint32_t char_pos;

  // Precondition: text.size() <= max_text_bytes.
  static SegmentIter init(Bytes text);

  // The next segment, or nullopt once the text is exhausted. The whole
  // segment is decoded before it is returned, so a malformed sequence fails
  // its segment (InvalidUtf8) before any code point of it is handed on; the
  // iterator then stays at the start of that segment.
  Result<std::optional<Segment>> next();
  // The same, recording the segment's characters into chars, which has room
  // for max_segment_codepoints, as the segment's `chars`: the decoding the
  // cut needs anyway then spares the tokenizer its own scan.
  Result<std::optional<Segment>> next(types::QnChar* chars);

 private:
  template <bool record>
  Result<std::optional<Segment>> advance(types::QnChar* chars);
};

constexpr bool isSegmentBoundary(uint32_t codepoint) {
  switch (codepoint) {
    case 0x000A:
    case 0x000D:
    case 0x0021:  // !
    case 0x003B:  // ;
    case 0x003F:  // ?
    case 0x3002:  // ideographic full stop
    case 0xFF01:  // full-width !
    case 0xFF1B:  // full-width ;
    case 0xFF1F:  // full-width ?
      return true;
    default:
      return false;
  }
}

// The C mode number as a TokenizeMode; nullopt for anything but 0, 1 and 2.
std::optional<tokenizer::TokenizeMode> modeFromAbi(uint32_t mode);

// Runs the tokenizer core on one segment, asking the engine's plugins for
// candidates while it has any. The edges are relative to the segment. The
// call's lists, the result included, come from `work`, by default the
// Tokenizer's allocator.
Result<List<types::QnEdge>> tokenizeWithPlugins(const Engine& engine, Bytes segment,
                                                tokenizer::TokenizeMode mode);
Result<List<types::QnEdge>> tokenizeWithPlugins(const Engine& engine, const Segment& segment,
                                                tokenizer::TokenizeMode mode, Allocator work);

// The room of the arena that serves the per-segment lists of one text: the
// lists of a segment of about a hundred characters, which most sentences
// are below; longer segments take what does not fit from the heap. Only
// tests change it, before any call: with 0 every list comes from the heap,
// where each allocation can be failed in turn.
extern size_t segment_arena_bytes;

// The token of a segment-relative edge, with offsets into the whole text.
// The padding bytes are zero.
QnToken toAbiToken(const types::QnEdge& edge, uint32_t byte_start, uint32_t char_start);

// The segment loop of qn_tokenize and of each batch text: hands every token
// of a segment to `deliver`, in order, before the next segment is decoded.
// `deliver(const QnToken&)` returns QN_STATUS_OK to go on or the status to
// stop with. Returns QN_STATUS_OK after the last segment, or the status of
// the first failure: a segment that fails to decode or tokenize hands on no
// token, and a segment whose delivery stops has its edge list freed before
// the return.
//
// `before(size_t token_count)` is called once per segment with its number of
// tokens, before the first of them is delivered, and returns QN_STATUS_OK to
// go on or the status to stop with (the segment then delivers nothing).
template <typename Before, typename Deliver>
int forEachSegmentToken(const Engine& engine, Bytes text, tokenizer::TokenizeMode mode,
                        Before&& before, Deliver&& deliver) {
  // Every list a segment makes is freed before the next segment is decoded,
  // so one arena serves them all; it is freed after the last edge list.
  ScratchArena arena(engine.tokenizer.allocator, segment_arena_bytes);
  // The characters of the segment at hand (10 KiB): on the stack, so that a
  // malformed text fails before any allocation, as it did when each segment
  // was scanned by the tokenizer.
  types::QnChar chars[max_segment_codepoints];
  SegmentIter segments = SegmentIter::init(text);
  for (;;) {
    auto segment = segments.next(chars);
    if (!segment) return statusFromError(segment.error());
    if (!*segment) return QN_STATUS_OK;
    auto edges = tokenizeWithPlugins(engine, **segment, mode, arena.handle());
    if (!edges) return statusFromError(edges.error());
    if (const int status = before(edges->size()); status != QN_STATUS_OK) return status;
    for (const types::QnEdge& edge : *edges) {
      const int status = deliver(toAbiToken(edge, (*segment)->byte_start, (*segment)->char_start));
      if (status != QN_STATUS_OK) return status;
    }
  }
}

template <typename Deliver>
int forEachSegmentToken(const Engine& engine, Bytes text, tokenizer::TokenizeMode mode,
                        Deliver&& deliver) {
  return forEachSegmentToken(
      engine, text, mode, [](size_t) { return QN_STATUS_OK; }, deliver);
}

// The segment loop of qn_tokenize: delivers the tokens of each segment before
// the next one is decoded, from one token record reused for every token.
// Returns the status of the first failure, when every token of the earlier
// segments has been delivered and none of the failing one.
int tokenizeSegmented(const Engine& engine, Bytes text, tokenizer::TokenizeMode mode,
                      TokenCallback callback, void* user_data);

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_TOKENIZE_H_
