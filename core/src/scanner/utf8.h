// Strict UTF-8 decoding, character classes and the decoding loop.
//
// This is the only place where the library reads UTF-8: every other module
// gets characters from decodeChars (directly, through scan, or through the
// sentence segmenter), or single code points from nextCodepoint. The decoder
// accepts exactly the well-formed UTF-8 of RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF. Malformed input always ends the
// operation with InvalidUtf8; nothing is repaired, replaced or skipped.
//
// decodeChars takes three roads, tried in this order:
//   1. ASCII: one byte, its class read from a table;
//   2. ideographs: a lead byte 0xE4-0xE9 with two continuation bytes, from
//      U+4E00 on, which is always well formed and always an ideograph, so
//      neither the general checks nor classify are needed;
//   3. general: other well-formed three-byte sequences (wellFormedThreeBytes),
//      then everything else, valid or not, through nextCodepoint, so that what
//      is accepted and rejected is its decision; the class is classify's.
// The first two roads are specializations of the third and must give what it
// gives; static_asserts in utf8.cc hold them to that.
//
// Everything here is pure and allocates nothing.
#ifndef QUENNEL_CORE_SRC_SCANNER_UTF8_H_
#define QUENNEL_CORE_SRC_SCANNER_UTF8_H_

#include <array>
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

constexpr bool isOverlong(uint32_t codepoint, uint32_t length) {
  return (length == 2 && codepoint < 0x80) || (length == 3 && codepoint < 0x800) ||
         (length == 4 && codepoint < 0x10000);
}

// Decodes the sequence at cursor and advances cursor past it. On failure the
// cursor is left where it was. Precondition: cursor < bytes.size().
constexpr Result<Decoded> nextCodepoint(Bytes bytes, size_t& cursor) {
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
constexpr uint32_t wellFormedThreeBytes(const uint8_t* p, size_t left) {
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

// The code point of the sequence at p when it is one of U+4E00..U+9FFF, the
// block that holds most Chinese text, with `left` bytes from p to the end; 0
// for anything else. Lead bytes 0xE4-0xE9 with two continuation bytes are
// U+4000..U+9FFF, never overlong and never a surrogate; from U+4E00 on (0xE4
// only with a first continuation byte of 0xB8 or more) they are ideographs.
constexpr uint32_t commonIdeograph(const uint8_t* p, size_t left) {
  const uint8_t b = p[0];
  if (b < 0xE4 || b > 0xE9 || left < 3) return 0;
  const uint8_t c1 = p[1];
  const uint8_t c2 = p[2];
  if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (b == 0xE4 && c1 < 0xB8)) return 0;
  return (uint32_t{b & 0x0Fu} << 12) | (uint32_t{c1 & 0x3Fu} << 6) | (c2 & 0x3Fu);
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

// The class of every ASCII code point, for the ASCII road.
inline constexpr std::array<CharClass, 128> ascii_classes = [] {
  std::array<CharClass, 128> classes{};
  for (uint32_t cp = 0; cp < 128; ++cp)
    classes[cp] = classify(cp);
  return classes;
}();

// The part of a text that decodeChars handed on: its bytes and characters.
struct DecodedPrefix {
  size_t bytes;
  uint32_t chars;
};

// The decoding loop. Decodes text from its start and hands each character, as
// a QnChar (byte offsets into text, index among its characters, class), to
// `take(const types::QnChar&)`, which returns true to stop after that
// character. Returns the prefix handed on once take stops or the text ends,
// or InvalidUtf8 at the first malformed sequence, which is not handed on
// (the characters before it were).
//
// Positions are u32: the text must be shorter than 2^32 bytes (an invariant;
// the C interface refuses longer texts).
template <class Take>
Result<DecodedPrefix> decodeChars(Bytes text, Take&& take) {
  QN_CHECK(text.size() <= UINT32_MAX);
  const uint8_t* p = text.data();
  const size_t size = text.size();
  size_t cursor = 0;
  uint32_t index = 0;
  // The character that ends at the cursor; counts it.
  auto character = [&](uint32_t cp, size_t start, CharClass char_class) {
    return types::QnChar{
        cp, static_cast<uint32_t>(start), static_cast<uint32_t>(cursor), index++, char_class, 0};
  };
  // Each road hands on its character itself, so that what take tests about
  // it (its class, its code point) is known on the roads that fix it.
  while (cursor < size) {
    const size_t start = cursor;
    const uint8_t b = p[cursor];
    if (b < 0x80) {
      cursor += 1;
      if (take(character(b, start, ascii_classes[b]))) break;
      continue;
    }
    if (const uint32_t ideograph = commonIdeograph(p + cursor, size - cursor); ideograph != 0) {
      cursor += 3;
      if (take(character(ideograph, start, CharClass::ideograph))) break;
      continue;
    }
    uint32_t cp;
    if (const uint32_t three = wellFormedThreeBytes(p + cursor, size - cursor); three != 0) {
      cp = three;
      cursor += 3;
    } else {
      auto d = nextCodepoint(text, cursor);
      if (!d) return fail(d.error());
      cp = d->codepoint;
    }
    if (take(character(cp, start, classify(cp)))) break;
  }
  return DecodedPrefix{cursor, index};
}

// Decodes text into one QnChar per code point and hands each, in text order,
// to sink.emit(QnChar), which returns Result<void>. Stops at the first
// malformed sequence (InvalidUtf8) or the first sink error, which is returned
// unchanged; records emitted before stay with the sink.
template <class CharSink>
Result<void> scan(Bytes text, CharSink& sink) {
  Result<void> emitted;
  const auto decoded = decodeChars(text, [&sink, &emitted](const types::QnChar& c) {
    emitted = sink.emit(c);
    return !emitted.has_value();
  });
  if (!emitted) return emitted;
  if (!decoded) return fail(decoded.error());
  return {};
}

}  // namespace qn::utf8

#endif  // QUENNEL_CORE_SRC_SCANNER_UTF8_H_
