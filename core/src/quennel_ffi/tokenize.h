// The per-segment tokenize road of the C interface: the tokenizer core with
// the engine's plugins on one sentence segment (segmenter.h), and the segment
// loop that qn_tokenize and every batch text run.
//
// Positions in QnToken are u32: texts handed to the segment loop are shorter
// than 2^32 bytes (the exports reject longer ones).
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_TOKENIZE_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_TOKENIZE_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/list.h"
#include "base/scratch.h"
#include "quennel.h"
#include "quennel_ffi/engine.h"
#include "quennel_ffi/segmenter.h"
#include "tokenizer/tokenizer.h"
#include "types.h"

namespace qn::ffi {

// The C mode number as a TokenizeMode; nullopt for anything but 0, 1 and 2.
std::optional<tokenizer::TokenizeMode> modeFromAbi(uint32_t mode);

// Runs the tokenizer core on one segment, asking the engine's plugins for
// candidates while it has any. The edges are relative to the segment. The
// call's lists, the result included, come from `work`.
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
  // malformed text fails before any allocation.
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
