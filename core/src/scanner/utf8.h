// Strict UTF-8 decoding, character classes and the scan loop.
//
// This is the only place where the library reads UTF-8. The decoder accepts
// exactly the well-formed UTF-8 of RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF. Malformed input always ends the operation with
// InvalidUtf8; nothing is repaired, replaced or skipped.
//
// Everything here is pure and allocates nothing.
#ifndef QUENNEL_CORE_SRC_SCANNER_UTF8_H_
#define QUENNEL_CORE_SRC_SCANNER_UTF8_H_

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/check.h"
#include "base/error.h"
#include "types.h"

namespace qn::utf8 {

enum class CharClass : uint16_t {
  ideograph = 1,
  letter = 2,
  digit = 3,
  space = 4,
  punct = 5,
  emoji = 7,
  other = 255,
};

// Payload mask of a lead byte, by sequence length (entries 0 and 1 unused).
inline constexpr uint8_t masks[5] = {0x00, 0x00, 0x1F, 0x0F, 0x07};

struct Decoded {
  uint32_t codepoint;
  uint32_t length;  // 1 to 4 bytes
};

inline bool isOverlong(uint32_t codepoint, uint32_t length) {
  return (length == 2 && codepoint < 0x80) || (length == 3 && codepoint < 0x800) ||
         (length == 4 && codepoint < 0x10000);
}

// Decodes the sequence at cursor and advances cursor past it. On failure the
// cursor is left where it was. Precondition: cursor < bytes.size().
inline Result<Decoded> nextCodepoint(Bytes bytes, size_t& cursor) {
  QN_CHECK(cursor < bytes.size());
  const uint8_t b = bytes[cursor];
  if (b < 0x80) {
    cursor += 1;
    return Decoded{b, 1};
  }
  uint32_t length;
  if ((b & 0xE0) == 0xC0) {
    length = 2;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4;
  } else {
    return fail(Error::InvalidUtf8);
  }
  // A truncated sequence is rejected before any following byte is examined.
  if (length > bytes.size() - cursor) return fail(Error::InvalidUtf8);
  uint32_t cp = b & masks[length];
  for (uint32_t i = 1; i < length; ++i) {
    const uint8_t c = bytes[cursor + i];
    if ((c & 0xC0) != 0x80) return fail(Error::InvalidUtf8);
    cp = (cp << 6) | (c & 0x3F);
  }
  if (isOverlong(cp, length)) return fail(Error::InvalidUtf8);
  if (cp >= 0x110000) return fail(Error::InvalidUtf8);
  if (cp >= 0xD800 && cp <= 0xDFFF) return fail(Error::InvalidUtf8);
  cursor += length;
  return Decoded{cp, length};
}

// The code point of a well-formed three-byte sequence at p, with `left`
// bytes from p to the end; 0 (never the result of one) for anything else.
inline uint32_t wellFormedThreeBytes(const uint8_t* p, size_t left) {
  if (left < 3 || (p[0] & 0xF0) != 0xE0) return 0;
  // Both are continuation bytes when both differ from 0x80 in the low six
  // bits only.
  const uint32_t c1 = p[1] ^ 0x80u;
  const uint32_t c2 = p[2] ^ 0x80u;
  if ((c1 | c2) >= 0x40) return 0;
  const uint32_t cp = (uint32_t{p[0]} & 0x0F) << 12 | c1 << 6 | c2;
  // Overlong below 0x800; a surrogate in 0xD800 .. 0xDFFF (unsigned wrap
  // puts everything below 0xD800 far above).
  if (cp < 0x800 || cp - 0xD800 < 0x800) return 0;
  return cp;
}

// First matching row wins; the order of the tests is part of the contract.
constexpr CharClass classify(uint32_t cp) {
  if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
      (cp >= 0x20000 && cp <= 0x2EBEF)) {
    return CharClass::ideograph;
  }
  if ((cp >= 0x41 && cp <= 0x5A) || (cp >= 0x61 && cp <= 0x7A)) return CharClass::letter;
  if (cp >= 0x30 && cp <= 0x39) return CharClass::digit;
  if (cp == 0x20 || cp == 0x09 || cp == 0x0A || cp == 0x0D) return CharClass::space;
  if ((cp >= 0x3000 && cp <= 0x303F) ||
      (cp < 0x80 && ((cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) ||
                     (cp >= 0x5B && cp <= 0x60) || (cp >= 0x7B && cp <= 0x7E)))) {
    return CharClass::punct;
  }
  if (cp >= 0x1F300 && cp <= 0x1FAFF) return CharClass::emoji;
  return CharClass::other;
}

// Decodes text into one QnChar per code point and hands each, in text order,
// to sink.emit(QnChar), which returns Result<void>. Stops at the first
// malformed sequence (InvalidUtf8) or the first sink error, which is returned
// unchanged; records emitted before stay with the sink.
//
// Positions are u32: the text must be shorter than 2^32 bytes (an invariant;
// the library only scans sentence segments of at most 2,048 bytes).
template <class CharSink>
Result<void> scan(Bytes text, CharSink& sink) {
  QN_CHECK(text.size() <= UINT32_MAX);
  const uint8_t* p = text.data();
  const size_t size = text.size();
  size_t cursor = 0;
  uint32_t index = 0;
  while (cursor < size) {
    const size_t start = cursor;
    const uint8_t b = p[cursor];
    uint32_t cp;
    // ASCII and well-formed three-byte sequences (most of CJK text) are
    // decoded here; everything else, valid or not, goes through
    // nextCodepoint, so what is accepted and rejected is its decision.
    if (b < 0x80) {
      cp = b;
      cursor += 1;
    } else if (const uint32_t three = wellFormedThreeBytes(p + cursor, size - cursor); three != 0) {
      cp = three;
      cursor += 3;
    } else {
      auto d = nextCodepoint(text, cursor);
      if (!d) return fail(d.error());
      cp = d->codepoint;
    }
    types::QnChar c{
        cp, static_cast<uint32_t>(start), static_cast<uint32_t>(cursor), index, classify(cp), 0};
    QN_TRY(sink.emit(c));
    ++index;
  }
  return {};
}

}  // namespace qn::utf8

#endif  // QUENNEL_CORE_SRC_SCANNER_UTF8_H_
