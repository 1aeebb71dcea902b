// The sentence segmenter: where it cuts, what it records, and how it fails,
// against a reference that reads one code point at a time with the general
// decoder.
#include "quennel_ffi/segmenter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "scanner/utf8.h"
#include "support/engine_support.h"
#include "support/text_support.h"

namespace qn::ffi {
namespace {

using qn::testing::SegmentSpan;
using qn::testing::segmentSpans;
using namespace std::string_literals;

using qn::testing::full_stop;
using qn::testing::ideograph;
using qn::testing::repeat;

// What SegmentIter yields, segment by segment, then how it ends.
struct SegmentRun {
  std::vector<SegmentSpan> segments;
  bool failed = false;
  size_t stop_byte = 0;  // the iterator's position after the last call
  uint32_t stop_char = 0;
  bool operator==(const SegmentRun&) const = default;
};

SegmentRun runSegments(const std::string& text) {
  SegmentRun run;
  std::vector<types::QnChar> chars(max_segment_codepoints);
  SegmentIter it = SegmentIter::init(asBytes(text));
  for (;;) {
    auto s = it.next(chars.data());
    if (!s || !*s) {
      run.failed = !s.has_value();
      if (!s) {
        EXPECT_EQ(s.error(), Error::InvalidUtf8);
      }
      break;
    }
    run.segments.push_back({(*s)->byte_start, (*s)->text.size(), (*s)->char_start});
  }
  run.stop_byte = it.byte_pos;
  run.stop_char = it.char_pos;
  return run;
}

// The plain reference: the general decoder one code point at a time.
SegmentRun referenceSegments(const std::string& text) {
  SegmentRun run;
  const Bytes bytes = asBytes(text);
  size_t pos = 0;
  uint32_t chars = 0;
  while (pos < bytes.size()) {
    size_t cursor = pos;
    uint32_t count = 0;
    bool bad = false;
    while (cursor < bytes.size()) {
      auto d = utf8::nextCodepoint(bytes, cursor);
      if (!d) {
        bad = true;
        break;
      }
      ++count;
      if (isSegmentBoundary(d->codepoint) || count == max_segment_codepoints) break;
    }
    if (bad) {
      run.failed = true;
      break;
    }
    run.segments.push_back({pos, cursor - pos, chars});
    pos = cursor;
    chars += count;
  }
  run.stop_byte = pos;
  run.stop_char = chars;
  return run;
}

// The characters of one well-formed segment as the general decoder and
// classify see them, one code point at a time.
std::vector<types::QnChar> referenceChars(Bytes segment) {
  std::vector<types::QnChar> out;
  size_t cursor = 0;
  while (cursor < segment.size()) {
    const size_t start = cursor;
    auto d = utf8::nextCodepoint(segment, cursor);
    EXPECT_TRUE(d.has_value());
    if (!d) break;
    out.push_back({d->codepoint, static_cast<uint32_t>(start), static_cast<uint32_t>(cursor),
                   static_cast<uint32_t>(out.size()), utf8::classify(d->codepoint), 0});
  }
  return out;
}

auto fields(const types::QnChar& c) {
  return std::tuple(c.codepoint, c.byte_start, c.byte_end, c.index, c.char_class, c.reserved);
}

// Every kind of sequence the segmenter meets, well formed or not, with the
// three-byte limits (overlong, surrogates, U+0800, U+FFFF) and the
// boundaries beside their neighbours.
const std::vector<std::string> fragments = {
    "a",
    "!",
    ";",
    "?",
    "\n",
    "\r",
    " ",
    "\x7F",
    "\x00"s,
    "\xC3\xA9",          // U+00E9
    "\xC1\xBF",          // overlong two-byte
    "\xE0\xA0\x80",      // U+0800, the smallest three-byte code point
    "\xE0\x9F\xBF",      // overlong three-byte
    "\xE0\x80\x80",      // overlong three-byte
    "\xED\x9F\xBF",      // U+D7FF
    "\xED\xA0\x80",      // U+D800, a surrogate
    "\xED\xBF\xBF",      // U+DFFF, a surrogate
    "\xEE\x80\x80",      // U+E000
    "\xEF\xBF\xBF",      // U+FFFF
    "\xE3\x80\x82",      // U+3002, a boundary
    "\xE3\x80\x83",      // U+3003
    "\xEF\xBC\x81",      // U+FF01, a boundary
    "\xEF\xBC\x9B",      // U+FF1B, a boundary
    "\xEF\xBC\x9F",      // U+FF1F, a boundary
    "\xEF\xBC\x80",      // U+FF00
    "\xE4\xB7\xBF",      // U+4DFF, just below the ideograph road
    "\xE4\xB8\x80",      // U+4E00
    "\xE9\xBF\xBF",      // U+9FFF
    "\xE4\xB8",          // truncated three-byte (or followed by anything)
    "\xE4\x41\x80",      // bad first continuation
    "\xE4\xB8\xC0",      // bad second continuation
    "\xF0\x9F\x98\x80",  // U+1F600
    "\xF4\x90\x80\x80",  // above U+10FFFF
    "\x80",
    "\xFF",
};

TEST(SegmentIterTest, CutsAfterBoundariesAndEvery512CodePoints) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<SegmentSpan> want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"a!b", "a!b", {{0, 2, 0}, {2, 1, 2}}},
      {"ideographic full stop", ideograph + ideograph + full_stop + "ab", {{0, 9, 0}, {9, 2, 3}}},
      {"CR LF", "x\r\ny", {{0, 2, 0}, {2, 1, 2}, {3, 1, 3}}},
      {"run of boundaries", "a?!\n\nb", {{0, 2, 0}, {2, 1, 2}, {3, 1, 3}, {4, 1, 4}, {5, 1, 5}}},
      {"boundary last", "ab;", {{0, 3, 0}}},
      {"600 letters", std::string(600, 'a'), {{0, 512, 0}, {512, 88, 512}}},
      {"511 ideographs and a full stop", repeat(ideograph, 511) + full_stop, {{0, 1536, 0}}},
      {"512 ideographs and a full stop",
       repeat(ideograph, 512) + full_stop,
       {{0, 1536, 0}, {1536, 3, 512}}},
      {"1024 letters", std::string(1024, 'a'), {{0, 512, 0}, {512, 512, 512}}},
      {"full-width boundaries",
       "a\xEF\xBC\x81"
       "b\xEF\xBC\x9B"
       "c\xEF\xBC\x9F"
       "d",
       {{0, 4, 0}, {4, 4, 2}, {8, 4, 4}, {12, 1, 6}}},
      {"no boundary among look-alikes",
       "a.b,c:d\te f\xE3\x80\x81g\xEF\xBC\x8Ch\xEF\xBC\x8E",
       {{0, 22, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segmentSpans(c.text), c.want) << c.name;
  }
}

TEST(SegmentIterTest, ExactlyNineBoundaryCodePoints) {
  std::vector<uint32_t> found;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (isSegmentBoundary(cp)) found.push_back(cp);
  }
  const std::vector<uint32_t> want = {0x0A, 0x0D, 0x21, 0x3B, 0x3F, 0x3002, 0xFF01, 0xFF1B, 0xFF1F};
  EXPECT_EQ(found, want);
}

// The characters the segmenter records are those the tokenizer's own scan of
// the segment makes and those of the general decoder, field by field; the cuts and where a
// malformed sequence fails are the reference's; and each segment ends at its first boundary, at 512
// characters or at the text's end. Random texts of ASCII (every boundary and every class),
// ideographs on both sides of the lead bytes 0xE4-0xE9 and of U+4E00, full stops and full-width
// boundaries, two- and four-byte characters and the odd broken byte.
TEST(SegmentIterTest, RecordedCharactersAreTheScansOwn) {
  const std::vector<std::string> pieces = {
      "a",      " ",          "!",      "\n",       "\r",       ";",      "?",      "\t",
      "0",      "~",          "Z",      "\u4E00",   "\u4DFF",   "\u4DC0", "\u3400", "\u4FFF",
      "\u5000", "\u5B57",     "\u9FFF", "\u9FA5",   "\u3002",   "\uFF01", "\uFF1F", "\u00E9",
      "\u3000", "\U0001F600", "\uE000", "\xE5\x80", "\xE4\xB8", "\xE9"};
  const size_t whole_pieces = pieces.size() - 3;
  std::mt19937 rng(21);
  std::vector<types::QnChar> recorded(max_segment_codepoints);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = static_cast<int>(round % 50 == 0 ? 1200 : rng() % 40);
    for (int i = 0; i < length; ++i)
      text += pieces[rng() % (round % 3 == 0 ? pieces.size() : whole_pieces)];
    const SegmentRun want = referenceSegments(text);
    SegmentIter recording = SegmentIter::init(asBytes(text));
    size_t n = 0;
    for (;;) {
      auto b = recording.next(recorded.data());
      if (!b) {
        EXPECT_EQ(b.error(), Error::InvalidUtf8);
        EXPECT_TRUE(want.failed) << text;
        EXPECT_EQ(recording.byte_pos, want.stop_byte);
        break;
      }
      if (!*b) {
        EXPECT_FALSE(want.failed) << text;
        EXPECT_EQ(n, want.segments.size());
        break;
      }
      const Segment& y = **b;
      ASSERT_LT(n, want.segments.size()) << text;
      ASSERT_EQ((SegmentSpan{y.byte_start, y.text.size(), y.char_start}), want.segments[n]) << text;
      ++n;
      const std::vector<types::QnChar> scanned = testing::scanText(
          std::string_view(reinterpret_cast<const char*>(y.text.data()), y.text.size()));
      ASSERT_EQ(y.chars.size(), scanned.size());
      ASSERT_FALSE(scanned.empty());
      for (size_t i = 0; i + 1 < scanned.size(); ++i) {
        ASSERT_FALSE(isSegmentBoundary(scanned[i].codepoint)) << text;
      }
      if (!isSegmentBoundary(scanned.back().codepoint) && scanned.size() < max_segment_codepoints) {
        ASSERT_EQ(y.text.data() + y.text.size(), asBytes(text).data() + text.size()) << text;
      }
      const std::vector<types::QnChar> general = referenceChars(y.text);
      ASSERT_EQ(general.size(), scanned.size());
      for (size_t i = 0; i < scanned.size(); ++i) {
        ASSERT_EQ(fields(y.chars[i]), fields(scanned[i])) << i;
        ASSERT_EQ(fields(y.chars[i]), fields(general[i])) << i;
      }
    }
  }
}

TEST(SegmentIterTest, MalformedSequenceFailsItsWholeSegmentAndLeavesTheIterator) {
  const std::string later = "ab!c\xFF";
  std::vector<types::QnChar> chars(max_segment_codepoints);
  SegmentIter it = SegmentIter::init(asBytes(later));
  auto first = it.next(chars.data());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->text.size(), 3u);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bad = it.next(chars.data());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), Error::InvalidUtf8);
    EXPECT_EQ(it.byte_pos, 3u);
    EXPECT_EQ(it.char_pos, 3u);
  }

  // The malformed byte lies after a code point of the first segment.
  const std::string first_segment =
      "a\xFF"
      "b!c";
  SegmentIter it2 = SegmentIter::init(asBytes(first_segment));
  auto bad = it2.next(chars.data());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(it2.byte_pos, 0u);
  EXPECT_EQ(it2.char_pos, 0u);
}

TEST(SegmentIterTest, AgreesWithTheGeneralDecoderOnEverySequence) {
  for (const std::string& f : fragments) {
    SCOPED_TRACE(::testing::PrintToString(f));
    for (const std::string& text : {f, "x" + f, f + "x", f + f, "ab" + f + "!c"}) {
      EXPECT_EQ(runSegments(text), referenceSegments(text));
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t pieces = rng() % 40;
    // Mostly well formed, so that many texts get far and some reach the
    // 512-code-point cut.
    const bool long_run = round % 10 == 0;
    for (size_t i = 0; i < pieces; ++i) {
      if (long_run) text += repeat(ideograph, 100 + rng() % 500);
      text += fragments[rng() % fragments.size()];
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(runSegments(text), referenceSegments(text));
  }
}

}  // namespace
}  // namespace qn::ffi
