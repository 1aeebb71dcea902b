#include "scanner/utf8.h"

namespace qn::utf8 {
namespace {

// The roads of decodeChars against its general road, at compile time. They
// are evaluated here, once, rather than in every file that includes the
// header: the loops take a moment of the compiler's time.

// Every byte below 0x80 is one whole character: its own code point, of the
// class the table gives, as nextCodepoint and classify see it.
constexpr bool asciiRoadIsGeneral() {
  for (uint32_t b = 0; b < 0x80; ++b) {
    const uint8_t s[1] = {static_cast<uint8_t>(b)};
    size_t cursor = 0;
    const auto d = nextCodepoint(Bytes(s, 1), cursor);
    if (!d || d->length != 1 || d->codepoint != b) return false;
    if (ascii_classes[b] != classify(b)) return false;
  }
  return true;
}
static_assert(asciiRoadIsGeneral());

// Over every lead byte of a three-byte sequence with every pair of
// continuation bytes, overlong forms and surrogates included: what the
// ideograph road takes, the general road (wellFormedThreeBytes) reads as the
// same code point, and classify calls it an ideograph; and the road takes all
// of U+4E00..U+9FFF. That it refuses every other byte string, and that
// wellFormedThreeBytes agrees with nextCodepoint, is tested exhaustively at
// run time (tests/scanner/utf8_test.cc): here it would take too long.
constexpr bool ideographRoadIsGeneral() {
  uint32_t taken = 0;
  for (uint32_t lead = 0xE0; lead <= 0xEF; ++lead) {
    for (uint32_t c1 = 0x80; c1 <= 0xBF; ++c1) {
      for (uint32_t c2 = 0x80; c2 <= 0xBF; ++c2) {
        const uint8_t s[3] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(c1),
                              static_cast<uint8_t>(c2)};
        const uint32_t cp = commonIdeograph(s, 3);
        if (cp == 0) continue;
        if (wellFormedThreeBytes(s, 3) != cp || classify(cp) != CharClass::ideograph) return false;
        ++taken;
      }
    }
  }
  return taken == 0x9FFF - 0x4E00 + 1;
}
static_assert(ideographRoadIsGeneral());

}  // namespace
}  // namespace qn::utf8
