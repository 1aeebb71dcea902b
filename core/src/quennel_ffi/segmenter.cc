#include "quennel_ffi/segmenter.h"

#include <algorithm>

#include "base/check.h"
#include "scanner/utf8.h"

namespace qn::ffi {
namespace {

// The segmenter tests a character for a boundary only when it is not an
// ideograph, which spares the test to most characters of Chinese text (the
// ideograph road of utf8::decodeChars fixes their class): that is sound only
// while no boundary is an ideograph.
static_assert(std::none_of(std::begin(segment_boundaries), std::end(segment_boundaries),
                           [](uint32_t cp) {
                             return utf8::classify(cp) == utf8::CharClass::ideograph;
                           }));

}  // namespace

SegmentIter SegmentIter::init(Bytes text) {
  QN_CHECK(text.size() <= max_text_bytes);
  return SegmentIter{text, 0, 0};
}

Result<std::optional<Segment>> SegmentIter::next(types::QnChar* chars) {
  if (byte_pos >= text.size()) return std::nullopt;
  // Decoded from the segment's first byte on, the characters have the
  // offsets and indexes of the segment's own scan.
  const Bytes rest = text.subspan(byte_pos);
  auto decoded = utf8::decodeChars(rest, [chars](const types::QnChar& c) {
    chars[c.index] = c;
    return c.index + 1 == max_segment_codepoints ||
           (c.char_class != utf8::CharClass::ideograph && isSegmentBoundary(c.codepoint));
  });
  if (!decoded) return fail(decoded.error());
  uint32_t char_end;
  QN_CHECK(!__builtin_add_overflow(char_pos, decoded->chars, &char_end));
  const Segment segment{rest.first(decoded->bytes), check::narrow<uint32_t>(byte_pos), char_pos,
                        std::span<const types::QnChar>(chars, decoded->chars)};
  byte_pos += decoded->bytes;
  char_pos = char_end;
  return segment;
}

}  // namespace qn::ffi
