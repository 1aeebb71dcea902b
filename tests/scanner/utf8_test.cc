// The strict UTF-8 decoder, the character classes and the scan loop.
#include "scanner/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/failing_allocator.h"
#include "support/text_support.h"

namespace qn::utf8 {
namespace {

using testing::encodeUtf8;
using types::QnChar;

// Taking ints lets a case spell any byte, 0x00 and values above 0x7F included, without a narrowing
// error or a hex escape that swallows the letter after it.
std::string bytes(std::initializer_list<int> bs) {
  std::string s;
  for (int b : bs) {
    s.push_back(static_cast<char>(b));
  }
  return s;
}

// The reference decoder: every well-formed sequence is the encoding of
// exactly one scalar value, so decoding is looking a prefix up in the table of
// all encodings (UTF-8 is prefix-free, so at most one prefix matches). The
// table is built from the plain encoder alone.
class ReferenceDecoder {
 public:
  ReferenceDecoder() {
    // The loop leaves 0x110000 - 0x800 = 1112064 entries, one per scalar value.
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      // Surrogates get no entry, so a string such as ED A0 80 finds nothing in the table and
      // decodes to nullopt.
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      table_.push_back({key(encodeUtf8(cp)), cp});
    }
    // decode() searches with lower_bound, which needs the table in ascending key order.
    std::sort(table_.begin(), table_.end());
  }

  // Tries prefixes of one to four bytes, shortest first, and returns the code point with the
  // prefix length. For E4 B8 80 FF the keys 0x1E4 and 0x2E4B8 miss and 0x3E4B880 hits, giving
  // 0x4E00 and 3; the FF is never looked at. An empty string skips the loop and gives nullopt.
  std::optional<std::pair<uint32_t, size_t>> decode(std::string_view s) const {
    for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
      const uint64_t k = key(s.substr(0, n));
      // Code point 0 is the smallest second member, so the search lands on the first entry whose
      // key is not below k, and comparing that one key decides the match.
      auto it = std::lower_bound(table_.begin(), table_.end(), std::pair<uint64_t, uint32_t>{k, 0});
      if (it != table_.end() && it->first == k) return std::pair{it->second, n};
    }
    return std::nullopt;
  }

 private:
  // Packs the length and then the bytes into one integer. The length in front keeps strings of
  // zero bytes apart: one zero byte gives 0x100, two give 0x20000. With at most four bytes the key
  // needs no more than 35 bits.
  static uint64_t key(std::string_view s) {
    uint64_t k = s.size();
    for (char c : s) {
      // Without the cast, a byte such as 0xE4 would be sign-extended where char is signed, and the
      // OR would set every higher bit of the key.
      k = (k << 8) | static_cast<uint8_t>(c);
    }
    return k;
  }
  std::vector<std::pair<uint64_t, uint32_t>> table_;
};

const ReferenceDecoder& reference() {
  // Built on the first call and shared by all tests in the process, because filling and sorting
  // over a million entries for each comparison would be far too slow.
  static const ReferenceDecoder r;
  return r;
}

// Decodes s at cursor 0 with the library and compares it with the reference.
void expectLikeReference(std::string_view s) {
  size_t cursor = 0;
  auto got = nextCodepoint(asBytes(s), cursor);
  auto want = reference().decode(s);
  // Failure message text: the byte values in decimal, so E4 B8 80 prints as "228 184 128".
  std::string hex;
  for (char c : s) {
    hex += std::to_string(static_cast<uint8_t>(c)) + " ";
  }
  // The ASSERT macros return from this helper alone, not from the test that called it. Callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE so that their loops end at the first mismatch.
  if (want) {
    ASSERT_TRUE(got) << hex;
    ASSERT_EQ(got->codepoint, want->first) << hex;
    ASSERT_EQ(got->length, want->second) << hex;
    ASSERT_EQ(cursor, want->second) << hex;
  } else {
    ASSERT_FALSE(got) << hex;
    ASSERT_EQ(got.error(), Error::InvalidUtf8) << hex;
    // A failed decode must leave the cursor where it was, so that a caller can still tell where
    // the bad sequence starts.
    ASSERT_EQ(cursor, 0u) << hex;
  }
}

struct DecodeCase {
  const char* name;
  std::string seq;
  std::optional<uint32_t> codepoint;  // none: InvalidUtf8
  // Read for well-formed cases only; the malformed rows leave it at 0.
  uint32_t length = 0;
};

// Each sequence is read after one byte of other text, so the cursor starts
// at 1; a failure must leave it there.
TEST(NextCodepointTest, AcceptsExactlyWellFormedSequences) {
  // The accepted rows hold the first and last code points of the encoded lengths and the
  // neighbours of the surrogate gap. The rejected rows each break one rule: a wrong lead, an
  // overlong form, a surrogate, a value above 0x10FFFF, a missing byte or a bad continuation.
  const DecodeCase cases[] = {
      {"nul", bytes({0x00}), 0x0000, 1},
      {"ascii", "a", 0x61, 1},
      {"del", bytes({0x7F}), 0x7F, 1},
      {"first two-byte", bytes({0xC2, 0x80}), 0x80, 2},
      {"last two-byte", bytes({0xDF, 0xBF}), 0x7FF, 2},
      {"first three-byte", bytes({0xE0, 0xA0, 0x80}), 0x800, 3},
      {"ideograph", bytes({0xE4, 0xB8, 0x80}), 0x4E00, 3},
      {"below surrogates", bytes({0xED, 0x9F, 0xBF}), 0xD7FF, 3},
      {"above surrogates", bytes({0xEE, 0x80, 0x80}), 0xE000, 3},
      {"byte-order mark", bytes({0xEF, 0xBB, 0xBF}), 0xFEFF, 3},
      {"noncharacter FFFE", bytes({0xEF, 0xBF, 0xBE}), 0xFFFE, 3},
      {"noncharacter FFFF", bytes({0xEF, 0xBF, 0xBF}), 0xFFFF, 3},
      {"first four-byte", bytes({0xF0, 0x90, 0x80, 0x80}), 0x10000, 4},
      {"emoji", bytes({0xF0, 0x9F, 0x8C, 0x80}), 0x1F300, 4},
      {"largest", bytes({0xF4, 0x8F, 0xBF, 0xBF}), 0x10FFFF, 4},
      {"reads one sequence only", bytes({0xE4, 0xB8, 0x80, 0xFF}), 0x4E00, 3},

      {"lone continuation", bytes({0x80}), std::nullopt},
      {"lone last continuation", bytes({0xBF, 0x41}), std::nullopt},
      {"lead F8", bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), std::nullopt},
      {"lead FE", bytes({0xFE}), std::nullopt},
      {"lead FF", bytes({0xFF}), std::nullopt},
      {"overlong C0 80", bytes({0xC0, 0x80}), std::nullopt},
      {"overlong C1 BF", bytes({0xC1, 0xBF}), std::nullopt},
      {"overlong E0 80 80", bytes({0xE0, 0x80, 0x80}), std::nullopt},
      {"overlong E0 9F BF", bytes({0xE0, 0x9F, 0xBF}), std::nullopt},
      {"overlong F0 8F BF BF", bytes({0xF0, 0x8F, 0xBF, 0xBF}), std::nullopt},
      {"surrogate ED A0 80", bytes({0xED, 0xA0, 0x80}), std::nullopt},
      {"surrogate ED BF BF", bytes({0xED, 0xBF, 0xBF}), std::nullopt},
      {"above max F4 90 80 80", bytes({0xF4, 0x90, 0x80, 0x80}), std::nullopt},
      {"above max F5 80 80 80", bytes({0xF5, 0x80, 0x80, 0x80}), std::nullopt},
      {"above max F7 BF BF BF", bytes({0xF7, 0xBF, 0xBF, 0xBF}), std::nullopt},
      {"truncated E4 B8", bytes({0xE4, 0xB8}), std::nullopt},
      {"truncated C2", bytes({0xC2}), std::nullopt},
      {"truncated F0 9F 8C", bytes({0xF0, 0x9F, 0x8C}), std::nullopt},
      {"bad continuation E4 41 41", bytes({0xE4, 0x41, 0x41}), std::nullopt},
      {"bad second continuation", bytes({0xE4, 0xB8, 0x41}), std::nullopt},
      {"bad last continuation", bytes({0xF0, 0x9F, 0x8C, 0xC0}), std::nullopt},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "x" + c.seq;
    size_t cursor = 1;
    auto got = nextCodepoint(asBytes(text), cursor);
    if (c.codepoint) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->codepoint, *c.codepoint);
      EXPECT_EQ(got->length, c.length);
      EXPECT_EQ(cursor, 1u + c.length);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), Error::InvalidUtf8);
      EXPECT_EQ(cursor, 1u);
    }
  }
}

TEST(NextCodepointTest, IsOverlongByLength) {
  // The second argument is the encoded length. The smallest code points that need two, three and
  // four bytes are 0x80, 0x800 and 0x10000, so each pair of lines sits on one of those limits.
  // Lengths 1 and 5 have no such limit here and answer false even for code point 0.
  EXPECT_TRUE(isOverlong(0x7F, 2));
  EXPECT_FALSE(isOverlong(0x80, 2));
  EXPECT_TRUE(isOverlong(0x7FF, 3));
  EXPECT_FALSE(isOverlong(0x800, 3));
  EXPECT_TRUE(isOverlong(0xFFFF, 4));
  EXPECT_FALSE(isOverlong(0x10000, 4));
  EXPECT_FALSE(isOverlong(0, 1));
  EXPECT_FALSE(isOverlong(0, 5));
}

TEST(NextCodepointTest, AgreesWithReferenceOnEveryOneAndTwoByteString) {
  for (int a = 0; a < 256; ++a) {
    ASSERT_NO_FATAL_FAILURE(expectLikeReference(bytes({a})));
    // The pairs also cover a complete ASCII character followed by an arbitrary byte, where the
    // decoder must report length 1 and ignore what follows.
    for (int b = 0; b < 256; ++b) {
      ASSERT_NO_FATAL_FAILURE(expectLikeReference(bytes({a, b})));
    }
  }
}

// Uniform random bytes are almost never well-formed past the lead byte, so
// the sample draws lead bytes from the multi-byte range and continuation-like
// bytes most of the time.
TEST(NextCodepointTest, AgreesWithReferenceOnRandomThreeAndFourByteStrings) {
  // The fixed seed gives the same strings on every run with the same standard library, so a
  // failure can be repeated.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> any(0, 255), lead(0xC0, 0xFF), cont(0x80, 0xBF), coin(0, 3);
  size_t accepted = 0;
  for (int i = 0; i < 400000; ++i) {
    std::string s;
    // Three times in four the first byte comes from 0xC0 to 0xFF, otherwise from the whole byte
    // range, so ASCII and lone continuation bytes occur as well.
    s.push_back(static_cast<char>(coin(rng) == 0 ? any(rng) : lead(rng)));
    // Alternates between three and four bytes, 200000 strings of each.
    const int n = 3 + (i & 1);
    while (static_cast<int>(s.size()) < n) {
      s.push_back(static_cast<char>(coin(rng) == 0 ? any(rng) : cont(rng)));
    }
    ASSERT_NO_FATAL_FAILURE(expectLikeReference(s));
    // A string counts when any prefix of it decodes. About one in eight starts with an ASCII byte
    // (1/4 * 1/2), which is some 50000 of the 400000, and two-byte sequences add well over 100000
    // more.
    if (reference().decode(s)) ++accepted;
  }
  EXPECT_GT(accepted, 50000u);  // the sample reaches the accepting paths too
}

TEST(ClassifyTest, RangeEdges) {
  // Neighbouring rows stand on both sides of a range limit, and both ends of a range belong to it:
  // 0x4DBF is still an ideograph and 0x4DC0 is not. Moving a limit in classify() by one code point
  // should therefore change the class of some row.
  const std::pair<uint32_t, CharClass> cases[] = {
      {0x0000, CharClass::other},      {0x0008, CharClass::other},
      {0x0009, CharClass::space},      {0x000A, CharClass::space},
      {0x000B, CharClass::other},      {0x000C, CharClass::other},
      {0x000D, CharClass::space},      {0x001F, CharClass::other},
      {0x0020, CharClass::space},      {0x0021, CharClass::punct},
      {0x0023, CharClass::punct},      {0x002F, CharClass::punct},
      {0x0030, CharClass::digit},      {0x0039, CharClass::digit},
      {0x003A, CharClass::punct},      {0x0040, CharClass::punct},
      {0x0041, CharClass::letter},     {0x005A, CharClass::letter},
      {0x005B, CharClass::punct},      {0x005F, CharClass::punct},
      {0x0060, CharClass::punct},      {0x0061, CharClass::letter},
      {0x007A, CharClass::letter},     {0x007B, CharClass::punct},
      {0x007E, CharClass::punct},      {0x007F, CharClass::other},
      {0x0085, CharClass::other},      {0x00A0, CharClass::other},
      {0x00E9, CharClass::other},      {0x2000, CharClass::other},
      {0x2FFF, CharClass::other},      {0x3000, CharClass::punct},
      {0x3002, CharClass::punct},      {0x303F, CharClass::punct},
      {0x3040, CharClass::other},      {0x3042, CharClass::other},
      {0x33FF, CharClass::other},      {0x3400, CharClass::ideograph},
      {0x4DBF, CharClass::ideograph},  {0x4DC0, CharClass::other},
      {0x4DFF, CharClass::other},      {0x4E00, CharClass::ideograph},
      {0x9FFF, CharClass::ideograph},  {0xA000, CharClass::other},
      {0xAC00, CharClass::other},      {0xFEFF, CharClass::other},
      {0xFF01, CharClass::other},      {0xFF1F, CharClass::other},
      {0xFFFF, CharClass::other},      {0x1F2FF, CharClass::other},
      {0x1F300, CharClass::emoji},     {0x1FAFF, CharClass::emoji},
      {0x1FB00, CharClass::other},     {0x1FFFF, CharClass::other},
      {0x20000, CharClass::ideograph}, {0x2EBEF, CharClass::ideograph},
      {0x2EBF0, CharClass::other},     {0x10FFFF, CharClass::other},
  };
  for (const auto& [cp, cls] : cases) {
    EXPECT_EQ(classify(cp), cls) << std::hex << "U+" << cp;
  }
}

// ASCII against the C library's own notion of letters, digits and
// punctuation (the "C" locale is in force in tests).
TEST(ClassifyTest, AsciiAgreesWithTheCLibrary) {
  for (int c = 0; c < 128; ++c) {
    CharClass want = CharClass::other;
    if (std::isalpha(c)) {
      want = CharClass::letter;
    } else if (std::isdigit(c)) {
      want = CharClass::digit;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The four characters are compared by hand because isspace() also accepts vertical tab and
      // form feed, which classify() puts in other.
      want = CharClass::space;
    } else if (std::ispunct(c)) {
      want = CharClass::punct;
    }
    EXPECT_EQ(classify(static_cast<uint32_t>(c)), want) << c;
  }
}

// Collects records; fails with `error` on call number `fail_on` (1-based).
struct RecordingSink {
  Result<void> emit(QnChar c) {
    ++calls;
    // The refused call is counted but its record is not kept, so after a failure calls is one more
    // than records.size().
    if (calls == fail_on) return fail(error);
    records.push_back(c);
    return {};
  }
  std::vector<QnChar> records;
  int calls = 0;
  // Zero means never fail, since calls is already 1 at the first comparison.
  int fail_on = 0;
  Error error = Error::OutOfMemory;
};

// Compares every field of one record. The byte span is half open, so end is the start of the next
// record, while index counts code points and not bytes.
void expectRecord(const QnChar& c, uint32_t cp, uint32_t start, uint32_t end, uint32_t index,
                  CharClass cls) {
  EXPECT_EQ(c.codepoint, cp);
  EXPECT_EQ(c.byte_start, start);
  EXPECT_EQ(c.byte_end, end);
  EXPECT_EQ(c.index, index);
  EXPECT_EQ(c.char_class, cls);
  EXPECT_EQ(c.reserved, 0);
}

TEST(ScanTest, EmitsOneRecordPerCodePoint) {
  RecordingSink empty;
  ASSERT_TRUE(scan(asBytes(""), empty));
  // An empty text is a success that never reaches the sink.
  EXPECT_EQ(empty.calls, 0);

  RecordingSink sink;
  using namespace std::string_literals;
  // The s suffix keeps the final zero byte, which construction from a plain char pointer would
  // drop; the size check below, 3 + 1 + 3 + 1 + 4 + 1 = 13, guards this. The literal is split
  // after the first three bytes because the letter a would otherwise be read as part of the hex
  // escape.
  const std::string text =
      "\xEF\xBB\xBF"
      "a\xE4\xB8\x80 \xF0\x9F\x8C\x80\x00"s;
  ASSERT_EQ(text.size(), 13u);
  ASSERT_TRUE(scan(asBytes(text), sink));
  ASSERT_EQ(sink.records.size(), 6u);
  expectRecord(sink.records[0], 0xFEFF, 0, 3, 0, CharClass::other);  // not removed
  expectRecord(sink.records[1], 0x61, 3, 4, 1, CharClass::letter);
  expectRecord(sink.records[2], 0x4E00, 4, 7, 2, CharClass::ideograph);
  expectRecord(sink.records[3], 0x20, 7, 8, 3, CharClass::space);
  expectRecord(sink.records[4], 0x1F300, 8, 12, 4, CharClass::emoji);
  expectRecord(sink.records[5], 0x00, 12, 13, 5, CharClass::other);
}

// Random well-formed texts: the records give back the code points with
// contiguous spans of their encoded lengths.
TEST(ScanTest, RecordsTileRandomTexts) {
  std::mt19937 rng(7);
  // One distribution per encoded length, so that each length is equally likely; a single draw over
  // all code points would give four-byte sequences about 94 times in 100. The three-byte one
  // starts at 0xE000 to stay clear of the surrogates.
  std::uniform_int_distribution<uint32_t> cp_of[4] = {
      std::uniform_int_distribution<uint32_t>(0, 0x7F),
      std::uniform_int_distribution<uint32_t>(0x80, 0x7FF),
      std::uniform_int_distribution<uint32_t>(0xE000, 0xFFFF),
      std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)};
  std::uniform_int_distribution<int> pick(0, 3), len(0, 40);
  for (int round = 0; round < 500; ++round) {
    // The length may be 0, so empty texts are among the rounds.
    std::vector<uint32_t> cps(static_cast<size_t>(len(rng)));
    std::string text;
    for (uint32_t& cp : cps) {
      cp = cp_of[pick(rng)](rng);
      text += encodeUtf8(cp);
    }
    RecordingSink sink;
    ASSERT_TRUE(scan(asBytes(text), sink));
    ASSERT_EQ(sink.records.size(), cps.size());
    // Byte offset at which the next record must start. Since it advances by the encoded length, a
    // gap or an overlap shows at the first record it affects, and the comparison with text.size()
    // after the loop shows that no bytes were left over.
    uint32_t at = 0;
    for (size_t i = 0; i < cps.size(); ++i) {
      const QnChar& c = sink.records[i];
      const auto n = static_cast<uint32_t>(encodeUtf8(cps[i]).size());
      ASSERT_EQ(c.codepoint, cps[i]);
      ASSERT_EQ(c.byte_start, at);
      ASSERT_EQ(c.byte_end, at + n);
      ASSERT_EQ(c.index, i);
      ASSERT_EQ(c.char_class, classify(cps[i]));
      ASSERT_EQ(c.reserved, 0);
      at += n;
    }
    ASSERT_EQ(at, text.size());
  }
}

// The scan decodes ASCII and three-byte sequences on its own; between two
// ASCII letters, every three-byte string under the lead bytes at the edges of
// the overlong, surrogate and plain ranges and of the ideograph road (0xE4 to
// 0xE9, 0xE4 only from U+4E00 on) is accepted exactly when the reference
// decodes it, with its code point, both ends and its class.
TEST(ScanTest, AgreesWithReferenceOnEveryThreeByteSequence) {
  const int leads[] = {0xE0, 0xE1, 0xE3, 0xE4, 0xE5, 0xE9, 0xEA, 0xEC, 0xED, 0xEE, 0xEF};
  // Counts accepted sequences for the check after the loops. Eleven leads with 64 * 64
  // continuation pairs make 45056; E0 and ED each lose half of their second bytes, 32 * 64 = 2048
  // sequences, which leaves 40960.
  size_t accepted = 0;
  for (int lead : leads) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        const std::string seq = bytes({lead, b, c});
        // The letter in front shows that earlier records survive a failure. The letter behind
        // makes sure that the sequence is not cut short by the end of the text, and its record
        // starting at byte 4 shows that the scan went on after exactly three bytes.
        const std::string text = "a" + seq + "b";
        RecordingSink sink;
        auto r = scan(asBytes(text), sink);
        auto want = reference().decode(seq);
        // The table has no one- or two-byte entry under these lead bytes, so a match here has
        // length 3.
        if (want && want->second == 3) {
          ASSERT_TRUE(r) << lead << " " << b << " " << c;
          ASSERT_EQ(sink.records.size(), 3u);
          ASSERT_EQ(sink.records[1].codepoint, want->first);
          ASSERT_EQ(sink.records[1].char_class, classify(want->first));
          ASSERT_EQ(sink.records[1].byte_start, 1u);
          ASSERT_EQ(sink.records[1].byte_end, 4u);
          ASSERT_EQ(sink.records[2].byte_start, 4u);
          ++accepted;
        } else {
          ASSERT_FALSE(r) << lead << " " << b << " " << c;
          ASSERT_EQ(r.error(), Error::InvalidUtf8);
          ASSERT_EQ(sink.records.size(), 1u);
        }
      }
    }
  }
  // E0 loses its overlongs, ED its surrogates.
  EXPECT_EQ(accepted, std::size(leads) * 64 * 64 - 2 * 32 * 64);
}

TEST(ScanTest, StopsAtMalformedSequenceAfterEmittingEarlierRecords) {
  // Each text is paired with the number of characters before the bad sequence. In the second row
  // the cut-off E4 B8 counts as malformed, and the two letters before it are still emitted.
  const std::pair<std::string, size_t> cases[] = {
      {"a\xFF", 1},
      {"ab\xE4\xB8", 2},
      {"\xE4\xB8\x80\xED\xA0\x80"
       "a",
       1},
      {"\x80"
       "abc",
       0},
  };
  for (const auto& [text, emitted] : cases) {
    RecordingSink sink;
    auto r = scan(asBytes(text), sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::InvalidUtf8);
    EXPECT_EQ(sink.records.size(), emitted);
    // The sink must not be called for the malformed sequence itself, not even with a placeholder.
    EXPECT_EQ(sink.calls, static_cast<int>(emitted));
  }
}

TEST(ScanTest, SinkErrorEndsTheScanUnchanged) {
  RecordingSink sink;
  // The third call refuses "c", so "a" and "b" are recorded and "d" to "f" must never reach the
  // sink.
  sink.fail_on = 3;
  sink.error = Error::Plugin;  // any error passes through as it is
  auto r = scan(asBytes("abcdef"), sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Plugin);
  EXPECT_EQ(sink.calls, 3);
  EXPECT_EQ(sink.records.size(), 2u);
}

// A sink that writes into fixed storage.
struct ArraySink {
  Result<void> emit(QnChar c) {
    records[count++] = c;
    return {};
  }
  // emit() does not check the index, so a text scanned into this sink may hold at most 16 code
  // points.
  std::array<QnChar, 16> records{};
  size_t count = 0;
};

TEST(ScanTest, AllocatesNothing) {
  // Declared before scope, which refers to it, so that scope is destroyed first.
  testing::FailingAllocator fa;
  testing::ScopedProcessAllocator scope(fa);
  fa.failAt(1, /*sticky=*/true);
  ArraySink sink;
  ASSERT_TRUE(scan(asBytes("a\xE4\xB8\x80\xF0\x9F\x8C\x80 z"), sink));
  EXPECT_EQ(sink.count, 5u);
  size_t cursor = 0;
  // The error road must do without memory too.
  EXPECT_FALSE(nextCodepoint(asBytes("\xFF"), cursor));
  EXPECT_EQ(classify(0x4E00), CharClass::ideograph);
  // Counting attempts also catches an allocation whose failure was swallowed and so left the
  // results above correct.
  EXPECT_EQ(fa.attempts(), 0u);
}

// decodeChars stops after the character its taker refuses to go past, and
// reads nothing beyond it: a malformed byte after the stop is not an error,
// one before it is (and the stop is never reached).
TEST(DecodeCharsTest, StopsAfterTheCharacterTakeStopsAtAndReadsNoFurther) {
  struct Case {
    const char* name;
    std::string text;
    // An index past the end of the text, such as 99, means that the whole text is decoded.
    uint32_t stop_index;                              // take answers true for this index
    std::optional<std::pair<size_t, uint32_t>> want;  // bytes, chars; none: InvalidUtf8
    size_t taken;                                     // characters handed on
  };
  // In the second row the stop is the ideograph at index 1, so 1 + 3 = 4 bytes and 2 characters
  // are reported, and the two-byte character and the z stay unread. Rows that expect an error
  // still give the number of characters handed on before it.
  const Case cases[] = {
      {"stops at the first", "abc", 0, std::pair{size_t{1}, 1u}, 1},
      {"stops in the middle", "a\xE4\xB8\x80\xC3\xA9z", 1, std::pair{size_t{4}, 2u}, 2},
      {"stops after a general three-byte", "\xE3\x80\x82x", 0, std::pair{size_t{3}, 1u}, 1},
      {"stops after a four-byte", "\xF0\x9F\x8C\x80x", 0, std::pair{size_t{4}, 1u}, 1},
      {"never stops", "ab\xE4\xB8\x80", 99, std::pair{size_t{5}, 3u}, 3},
      {"empty", "", 0, std::pair{size_t{0}, 0u}, 0},
      {"malformed after the stop", "ab\xFF", 1, std::pair{size_t{2}, 2u}, 2},
      {"truncated after the stop", "a\xE4\xB8", 0, std::pair{size_t{1}, 1u}, 1},
      {"malformed before the stop",
       "a\xFF"
       "b",
       2, std::nullopt, 1},
      {"truncated ideograph before the stop", "a\xE4\xB8", 5, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QnChar> taken;
    auto r = decodeChars(asBytes(c.text), [&](const QnChar& ch) {
      // The character is stored before the answer is given, so the one that stops the loop is
      // among those taken.
      taken.push_back(ch);
      return ch.index == c.stop_index;
    });
    // Checked for both outcomes, because characters handed on before an error are not taken back.
    EXPECT_EQ(taken.size(), c.taken);
    if (c.want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->bytes, c.want->first);
      EXPECT_EQ(r->chars, c.want->second);
      // The empty text hands on nothing, and back() on an empty vector is undefined.
      if (!taken.empty()) {
        // The reported byte count must end exactly where the last character taken ends, so that a
        // caller can resume from there.
        EXPECT_EQ(taken.back().byte_end, r->bytes);
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::InvalidUtf8);
    }
  }
}

}  // namespace
}  // namespace qn::utf8
