// The strict UTF-8 decoder, the scan loop and the sentence segmenter against
// the reference decoder of fuzz_support.h: both must accept and reject the
// same byte strings and agree on every code point and byte span.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "fuzz/fuzz_support.h"
#include "quennel_ffi/segmenter.h"
#include "scanner/utf8.h"

namespace {

using qn::fuzz::RefDecoded;

// Collects what scan() emits. Its emit() reports success every time, so any error that scan()
// returns in checkScan comes from the text and not from the sink.
struct Sink {
  std::vector<qn::types::QnChar> chars;
  qn::Result<void> emit(const qn::types::QnChar& c) {
    chars.push_back(c);
    return {};
  }
};

// Expected character class as a plain number, worked out separately from the scanner. The tests
// run in order and the first match wins. U+3000 gives 5 and not 4, since the space test names four
// ASCII characters only; 0x7F falls through to 255.
uint16_t refClass(uint32_t cp) {
  if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
      (cp >= 0x20000 && cp <= 0x2EBEF))
    return 1;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours stay
  // out: '@' becomes 0x60 and '[' becomes 0x7B.
  if ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z' && cp < 0x80) return 2;
  if (cp >= '0' && cp <= '9') return 3;
  if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r') return 4;
  if (cp >= 0x3000 && cp <= 0x303F) return 5;
  if (cp > 0x20 && cp < 0x7F) return 5;  // what is left of printable ASCII
  if (cp >= 0x1F300 && cp <= 0x1FAFF) return 7;
  return 255;
}

// Steps nextCodepoint through the text in lockstep with ref. For the bytes 61 FF, the first pass
// moves the cursor from 0 to 1; the second fails there, so bad_at must be 1 and ref must hold one
// character.
void checkDecoder(qn::Bytes text, const RefDecoded& ref) {
  size_t cursor = 0;
  size_t n = 0;
  while (cursor < text.size()) {
    const size_t before = cursor;
    auto d = qn::utf8::nextCodepoint(text, cursor);
    if (!d) {
      QN_FUZZ_ASSERT(d.error() == qn::Error::InvalidUtf8);
      QN_FUZZ_ASSERT(cursor == before);  // a failure leaves the cursor
      QN_FUZZ_ASSERT(ref.bad_at == before);
      QN_FUZZ_ASSERT(n == ref.chars.size());
      return;
    }
    QN_FUZZ_ASSERT(n < ref.chars.size());
    QN_FUZZ_ASSERT(d->codepoint == ref.chars[n].codepoint);
    QN_FUZZ_ASSERT(before == ref.chars[n].byte_start);
    QN_FUZZ_ASSERT(cursor == ref.chars[n].byte_end);
    QN_FUZZ_ASSERT(d->length == cursor - before);
    ++n;
  }
  // Getting here means no step failed, so the reference must have accepted the text too. Empty
  // text skips the loop and must give no characters.
  QN_FUZZ_ASSERT(ref.wellFormed() && n == ref.chars.size());
}

void checkScan(qn::Bytes text, const RefDecoded& ref) {
  Sink sink;
  auto r = qn::utf8::scan(text, sink);
  QN_FUZZ_ASSERT(r.has_value() == ref.wellFormed());
  if (!r) QN_FUZZ_ASSERT(r.error() == qn::Error::InvalidUtf8);
  // Every record before the malformed sequence is emitted, and none after.
  QN_FUZZ_ASSERT(sink.chars.size() == ref.chars.size());
  for (size_t i = 0; i < sink.chars.size(); ++i) {
    const qn::types::QnChar& c = sink.chars[i];
    QN_FUZZ_ASSERT(c.codepoint == ref.chars[i].codepoint);
    QN_FUZZ_ASSERT(c.byte_start == ref.chars[i].byte_start);
    QN_FUZZ_ASSERT(c.byte_end == ref.chars[i].byte_end);
    QN_FUZZ_ASSERT(c.index == i);
    QN_FUZZ_ASSERT(static_cast<uint16_t>(c.char_class) == refClass(c.codepoint));
    QN_FUZZ_ASSERT(c.reserved == 0);
  }
}

void checkSegments(qn::Bytes text, const RefDecoded& ref) {
  const auto want = qn::fuzz::refSegments(ref);
  // next() gets no length with this pointer, so the buffer has room for the longest segment. It is
  // reused on each pass, so a segment's characters are compared before the next call.
  std::vector<qn::types::QnChar> chars(qn::ffi::max_segment_codepoints);
  auto it = qn::ffi::SegmentIter::init(text);
  size_t i = 0;
  for (;; ++i) {
    // Taken before next() so that the failure branch can show that neither position moved.
    const size_t byte_pos = it.byte_pos;
    const uint32_t char_pos = it.char_pos;
    auto s = it.next(chars.data());
    if (!s) {
      // The whole segment that holds the malformed sequence fails, and the
      // iterator stays at its start.
      QN_FUZZ_ASSERT(!ref.wellFormed() && i + 1 == want.size());
      QN_FUZZ_ASSERT(it.byte_pos == byte_pos && it.char_pos == char_pos);
      QN_FUZZ_ASSERT(char_pos == want[i].begin);
      return;
    }
    // An empty result without an error marks the end of the text.
    if (!*s) break;
    QN_FUZZ_ASSERT(i < want.size());
    const auto& w = want[i];
    // Must hold before w.end - 1 is used as an index below.
    QN_FUZZ_ASSERT(w.end > w.begin);
    const size_t byte_start = ref.chars[w.begin].byte_start;
    const size_t byte_end = ref.chars[w.end - 1].byte_end;
    QN_FUZZ_ASSERT((*s)->byte_start == byte_start);
    QN_FUZZ_ASSERT((*s)->char_start == w.begin);
    QN_FUZZ_ASSERT((*s)->text.data() == text.data() + byte_start);
    QN_FUZZ_ASSERT((*s)->text.size() == byte_end - byte_start);
    // The recorded characters, relative to the segment.
    QN_FUZZ_ASSERT((*s)->chars.size() == w.end - w.begin);
    for (size_t k = 0; k < (*s)->chars.size(); ++k) {
      const qn::types::QnChar& c = (*s)->chars[k];
      const qn::fuzz::RefChar& r = ref.chars[w.begin + k];
      QN_FUZZ_ASSERT(c.codepoint == r.codepoint);
      // Offsets restart at each segment: a character at bytes 5 to 8 in a segment starting at byte
      // 3 must read 2 to 5.
      QN_FUZZ_ASSERT(c.byte_start == r.byte_start - byte_start);
      QN_FUZZ_ASSERT(c.byte_end == r.byte_end - byte_start);
      QN_FUZZ_ASSERT(c.index == k);
      QN_FUZZ_ASSERT(static_cast<uint16_t>(c.char_class) == refClass(c.codepoint));
      QN_FUZZ_ASSERT(c.reserved == 0);
    }
  }
  QN_FUZZ_ASSERT(ref.wellFormed() && i == want.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qn::Bytes text(data, size);
  const RefDecoded ref = qn::fuzz::refDecode(data, size);
  checkDecoder(text, ref);
  checkScan(text, ref);
  checkSegments(text, ref);
  return 0;
}
