/*
 * Tests the C entry point qn_tokenize and the two conversions at its edge, modeFromAbi and
 * toAbiToken. Tokens arrive through a callback that copies them into a Delivered record, and the
 * expected ones come from running the tokenizer core on each segment alone and shifting its edges
 * to their place in the whole text. The later tests drive the same call with failing allocations,
 * with a growing text and from several threads on one engine. Words are added to an engine before
 * the calls that rely on them.
 */
#include "quennel_ffi/tokenize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quennel.h"
#include "quennel_ffi/engine.h"
#include "support/engine_support.h"
#include "support/failing_allocator.h"
#include "support/text_support.h"

namespace qn::ffi {
namespace {

using qn::testing::sameTokens;
using qn::testing::SegmentSpan;
using qn::testing::segmentSpans;
using tokenizer::TokenizeMode;

using qn::testing::full_stop;
using qn::testing::ideograph;
using qn::testing::repeat;

TEST(ModeFromAbiTest, OnlyZeroOneAndTwo) {
  EXPECT_EQ(modeFromAbi(0), TokenizeMode::best_path);
  EXPECT_EQ(modeFromAbi(1), TokenizeMode::best_path_alt);
  EXPECT_EQ(modeFromAbi(2), TokenizeMode::search);
  // 256 has a zero low byte, so narrowing the value to eight bits before the check would let it
  // pass as mode 0.
  for (uint32_t bad : {3u, 7u, 256u, UINT32_MAX})
    EXPECT_FALSE(modeFromAbi(bad)) << bad;
}

TEST(ToAbiTokenTest, AddsSegmentOffsetsAndZeroesPadding) {
  // The edge covers characters 0 to 2 and bytes 0 to 6 of its segment, which starts at byte 10 and
  // character 4. The token therefore covers characters 4 to 6 and bytes 10 to 16.
  const types::QnEdge edge{0, 2, 0, 6, 77, 1.5f, 9, types::EdgeSource::user_lexicon, 0x1234};
  const QnToken t = toAbiToken(edge, 10, 4);
  EXPECT_EQ(t.char_start, 4u);
  EXPECT_EQ(t.char_end, 6u);
  EXPECT_EQ(t.byte_start, 10u);
  EXPECT_EQ(t.byte_end, 16u);
  EXPECT_EQ(t.word_id, 77u);
  EXPECT_EQ(t.pos_id, 9u);
  EXPECT_EQ(t.source, QN_SOURCE_USER_LEXICON);
  EXPECT_EQ(t.tag, 0x1234u);
  EXPECT_EQ(t.score, 1.5f);
  // The raw bytes are read at fixed offsets, so this check depends on the layout of QnToken and
  // must move with it.
  unsigned char raw[sizeof(QnToken)];
  std::memcpy(raw, &t, sizeof raw);
  EXPECT_EQ(raw[26], 0);
  EXPECT_EQ(raw[27], 0);
}

// ---- qn_tokenize through the C interface ----

struct Delivered {
  std::vector<QnToken> tokens;
  // The addresses as the callback received them, kept for comparison and not dereferenced
  // afterwards.
  std::vector<const QnToken*> addresses;
  // The text and length each callback should report. Both must be set before the call, or collect
  // clears text_ok at the first token.
  const char* text = nullptr;
  size_t text_len = 0;
  bool text_ok = true;
};

// Expects user_data to point to a Delivered. The token is copied because the same record is used
// again for the next one. The text is compared by address, not by content: the callback must
// receive the caller's own buffer.
void collect(const QnToken* token, const char* text, size_t text_len, void* user_data) {
  auto* d = static_cast<Delivered*>(user_data);
  if (text != d->text || text_len != d->text_len) d->text_ok = false;
  d->tokens.push_back(*token);
  d->addresses.push_back(token);
}

// Gives one line per token for failure messages, such as "[4,6) b10-16" followed by source and
// word id. Score, pos_id and tag are left out, so tokens that differ just there print alike.
std::string describe(const std::vector<QnToken>& tokens) {
  std::string out;
  for (const QnToken& t : tokens) {
    out += "[" + std::to_string(t.char_start) + "," + std::to_string(t.char_end) + ") b" +
           std::to_string(t.byte_start) + "-" + std::to_string(t.byte_end) + " s" +
           std::to_string(t.source) + " w" + std::to_string(t.word_id) + "\n";
  }
  return out;
}

class TokenizeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qn_engine_new(nullptr, &handle_), QN_STATUS_OK); }
  void TearDown() override { qn_engine_free(handle_); }

  // Reaches the C++ engine behind the C handle, so that tests can add words and call the tokenizer
  // core directly.
  Engine& engine() { return *fromHandle(handle_); }

  // The two ideograph words overlap in a text of two ideographs and a "c", so the modes have
  // competing paths to choose from. A failed ASSERT here returns from addWords alone, not from the
  // calling test.
  void addWords() {
    ASSERT_TRUE(engine().tokenizer.addBaseWord(asBytes(ideograph + ideograph), 11, 5.0f, 1));
    ASSERT_TRUE(engine().tokenizer.addWord(asBytes("ab"), 12, 4.0f, 2));
    ASSERT_TRUE(engine().tokenizer.addWord(asBytes(ideograph + "c"), 13, 2.0f, 0));
  }

  // Appends to d, so each call needs a fresh Delivered. Callers often pass a temporary string;
  // d.text then dangles once the statement ends and must not be read later.
  int tokenize(const std::string& text, uint32_t mode, Delivered& d) {
    d.text = text.data();
    d.text_len = text.size();
    return qn_tokenize(handle_, text.data(), text.size(), mode, collect, &d);
  }

  // What the tokenizer core gives for each segment on its own, moved to the
  // segment's place in the whole text.
  std::vector<QnToken> reference(const std::string& text, TokenizeMode mode) {
    std::vector<QnToken> out;
    for (const SegmentSpan& s : segmentSpans(text)) {
      auto edges =
          engine().tokenizer.tokenizeMode(asBytes(text).subspan(s.byte_start, s.byte_len), mode);
      EXPECT_TRUE(edges.has_value());
      // EXPECT_TRUE records the failure but carries on, and ASSERT cannot be used in a function
      // that returns a value, so the return keeps the loop below from dereferencing a missing
      // result.
      if (!edges) return out;
      for (const types::QnEdge& e : *edges) {
        out.push_back(toAbiToken(e, static_cast<uint32_t>(s.byte_start), s.char_start));
      }
    }
    return out;
  }

  QnEngine* handle_ = nullptr;
};

TEST_F(TokenizeTest, ArgumentsAreCheckedInOrder) {
  // The array holds three bytes with its terminator, while its length is passed separately. The
  // call that claims 2^32 bytes thus has to be refused by the length alone.
  const char text[] = "ab";
  Delivered d;
  EXPECT_EQ(qn_tokenize(nullptr, text, 2, 0, collect, &d), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(qn_tokenize(nullptr, nullptr, 0, 9, nullptr, nullptr), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(qn_tokenize(handle_, nullptr, 0, 0, collect, &d), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(qn_tokenize(handle_, text, 2, 0, nullptr, &d), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(qn_tokenize(handle_, text, 2, 3, collect, &d), QN_STATUS_INVALID_CONFIG);
  // Offsets are u32: a text of 2^32 bytes is refused before anything is read.
  EXPECT_EQ(qn_tokenize(handle_, text, size_t{1} << 32, 0, collect, &d), QN_STATUS_INVALID_CONFIG);
  // All the refused calls that pass &d share it, so one check shows that none of them delivered a
  // token.
  EXPECT_TRUE(d.tokens.empty());

  // An empty text has no segment; user_data may be anything.
  EXPECT_EQ(qn_tokenize(handle_, text, 0, 2, collect, nullptr), QN_STATUS_OK);
}

TEST_F(TokenizeTest, TwoIdeographsGiveTwoFallbackTokens) {
  Delivered d;
  ASSERT_EQ(tokenize(ideograph + ideograph, 0, d), QN_STATUS_OK);
  ASSERT_EQ(d.tokens.size(), 2u) << describe(d.tokens);
  // No words were added, so each ideograph stands alone. At three bytes apiece, the second one
  // covers character 1 to 2 and bytes 3 to 6.
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(d.tokens[i].char_start, i);
    EXPECT_EQ(d.tokens[i].char_end, i + 1);
    EXPECT_EQ(d.tokens[i].byte_start, 3 * i);
    EXPECT_EQ(d.tokens[i].byte_end, 3 * i + 3);
    EXPECT_EQ(d.tokens[i].source, QN_SOURCE_UNKNOWN);
  }
}

TEST_F(TokenizeTest, SixHundredLettersGiveTwoTermTokens) {
  Delivered d;
  ASSERT_EQ(tokenize(std::string(600, 'a'), 0, d), QN_STATUS_OK);
  // The segmenter cuts after 512 code points, so one unbroken run of letters arrives as two
  // tokens. In ASCII the byte and character offsets agree.
  ASSERT_EQ(d.tokens.size(), 2u) << describe(d.tokens);
  EXPECT_EQ(d.tokens[0].char_start, 0u);
  EXPECT_EQ(d.tokens[0].char_end, 512u);
  EXPECT_EQ(d.tokens[1].char_start, 512u);
  EXPECT_EQ(d.tokens[1].char_end, 600u);
  EXPECT_EQ(d.tokens[1].byte_start, 512u);
  EXPECT_EQ(d.tokens[1].byte_end, 600u);
  EXPECT_EQ(d.tokens[0].source, QN_SOURCE_RULE);
  EXPECT_EQ(d.tokens[1].source, QN_SOURCE_RULE);
}

TEST_F(TokenizeTest, TokensOfLaterSegmentsCountFromTheWholeText) {
  Delivered d;
  ASSERT_EQ(tokenize("a!b", 0, d), QN_STATUS_OK);
  ASSERT_FALSE(d.tokens.empty());
  EXPECT_EQ(d.tokens.back().byte_start, 2u);
  EXPECT_EQ(d.tokens.back().char_start, 2u);
  EXPECT_EQ(d.tokens.back().char_end, 3u);

  Delivered d2;
  ASSERT_EQ(tokenize(ideograph + ideograph + full_stop + "ab", 0, d2), QN_STATUS_OK);
  ASSERT_FALSE(d2.tokens.empty());
  // Three characters of three bytes each precede "ab", so its segment starts at byte 9 but
  // character 3. Swapping the two offsets would go unnoticed in the ASCII text above and shows
  // here.
  const QnToken& ab = d2.tokens.back();
  EXPECT_EQ(ab.byte_start, 9u);
  EXPECT_EQ(ab.byte_end, 11u);
  EXPECT_EQ(ab.char_start, 3u);
  EXPECT_EQ(ab.char_end, 5u);
  EXPECT_EQ(ab.source, QN_SOURCE_RULE);
}

TEST_F(TokenizeTest, EqualsTheCoreOnEachSegmentInEveryMode) {
  addWords();
  // The last two texts also cross the 512-character cut: 700 ideographs put the second segment at
  // byte 1536 and character 512, and 1100 letters with the semicolon make segments of 512, 512 and
  // 77.
  const std::vector<std::string> texts = {
      "ab!ab",
      ideograph + ideograph + "c" + full_stop + ideograph + "c ab\r\n" + ideograph,
      "x\r\ny?!z",
      repeat(ideograph, 700) + "ab" + full_stop + "ab",
      std::string(1100, 'b') + ";" + ideograph + ideograph,
  };
  for (uint32_t mode : {0u, 1u, 2u}) {
    for (const std::string& text : texts) {
      Delivered d;
      ASSERT_EQ(tokenize(text, mode, d), QN_STATUS_OK);
      EXPECT_TRUE(d.text_ok);
      const auto want = reference(text, *modeFromAbi(mode));
      EXPECT_TRUE(sameTokens(d.tokens, want)) << "mode " << mode << "\ngot\n"
                                              << describe(d.tokens) << "want\n"
                                              << describe(want);
      for (const QnToken& t : d.tokens) {
        EXPECT_EQ(t.padding, 0u);
        // Spans must address the caller's text at the same characters.
        ASSERT_LE(t.byte_end, text.size());
        EXPECT_LT(t.byte_start, t.byte_end);
        EXPECT_LT(t.char_start, t.char_end);
      }
    }
  }
}

TEST_F(TokenizeTest, EveryCallbackSeesTheCallersTextAndOneRecord) {
  addWords();
  Delivered d;
  ASSERT_EQ(tokenize("ab!" + ideograph + ideograph + "\nab", 2, d), QN_STATUS_OK);
  // Makes sure that addresses[0] exists and that there are several addresses to compare. The text
  // has three segments, so the record has to stay the same across segments as well.
  ASSERT_GE(d.tokens.size(), 3u);
  EXPECT_TRUE(d.text_ok);
  for (const QnToken* p : d.addresses)
    EXPECT_EQ(p, d.addresses[0]);
}

TEST_F(TokenizeTest, MalformedBytesFailTheirSegmentAfterEarlierSegments) {
  Delivered later;
  // "ab!" is a complete segment and is delivered. The "c" is well formed but shares its segment
  // with the broken byte, so it yields no token.
  const std::string text = "ab!c\xFF";
  EXPECT_EQ(tokenize(text, 0, later), QN_STATUS_INVALID_UTF8);
  EXPECT_TRUE(sameTokens(later.tokens, reference("ab!", TokenizeMode::best_path)))
      << describe(later.tokens);
  ASSERT_FALSE(later.tokens.empty());
  EXPECT_LE(later.tokens.back().char_end, 3u);

  // Here the fault lies in the first segment, so nothing arrives, not even the "ab" in front of
  // the broken byte. The others are an overlong form, a surrogate and a truncated sequence.
  for (const std::string& bad : {std::string("ab\xFF!c"), std::string("\xC0\x80"),
                                 std::string("a\xED\xA0\x80"), std::string("\xE4\xB8")}) {
    Delivered first;
    EXPECT_EQ(tokenize(bad, 2, first), QN_STATUS_INVALID_UTF8);
    EXPECT_TRUE(first.tokens.empty());
  }
}

// Every k-th allocation of a tokenize call fails in turn: the call reports
// out of memory, has delivered exactly the tokens of the segments before the
// failing one, and leaves nothing allocated. With every list from the heap
// and with the segment arena, where later segments can fail only when they
// outgrow the arena (the long last segment does).
TEST(TokenizeAllocationTest, EveryFailureDeliversWholeEarlierSegmentsAndLeaksNothing) {
  for (size_t arena : {size_t{0}, segment_arena_bytes}) {
    SCOPED_TRACE(arena);
    testing::ScopedSegmentArena arena_bytes(arena);
    testing::FailingAllocator fa;
    // Installed before the engine is made, so that the engine's own blocks are counted, and still
    // in place when the engine is freed below.
    testing::ScopedProcessAllocator scope(fa);
    QnEngine* handle = nullptr;
    ASSERT_EQ(qn_engine_new(nullptr, &handle), QN_STATUS_OK);
    Engine& engine = *fromHandle(handle);
    ASSERT_TRUE(engine.tokenizer.addWord(asBytes("ab"), 3, 4.0f, 0));
    ASSERT_TRUE(engine.tokenizer.addBaseWord(asBytes(ideograph + ideograph), 4, 5.0f, 0));
    const std::string text =
        "ab ab!" + repeat(ideograph, 5) + full_stop + "x\nabab\n" + repeat(ideograph + "ab", 150);
    // Taken after the words are added: these blocks belong to the engine, and each call must come
    // back to exactly this count.
    const int64_t baseline = fa.liveBlocks();

    for (uint32_t mode : {0u, 2u}) {
      Delivered full;
      full.text = text.data();
      full.text_len = text.size();
      ASSERT_EQ(qn_tokenize(handle, text.data(), text.size(), mode, collect, &full), QN_STATUS_OK);
      // Token counts at which a segment's delivery is complete.
      std::vector<size_t> segment_ends = {0};
      {
        size_t n = 0;
        // For each segment, n moves past the tokens that start before it, giving the count
        // delivered once the earlier segments are done. "ab ab!" has six characters, so the second
        // entry for a segment counts tokens starting before character 6. Repeated counts do no
        // harm, as the list is just searched.
        for (const SegmentSpan& s : segmentSpans(text)) {
          while (n < full.tokens.size() && full.tokens[n].char_start < s.char_start)
            ++n;
          segment_ends.push_back(n);
        }
        segment_ends.push_back(full.tokens.size());
      }

      bool failed_after_some_tokens = false;
      int rc = QN_STATUS_OUT_OF_MEMORY;
      // Moves the failure one allocation further each time until a call succeeds, which means it
      // needed fewer than k allocations. The limit on k stops the loop if that never happens.
      for (uint64_t k = 1; rc != QN_STATUS_OK; ++k) {
        ASSERT_LT(k, 10000u);
        Delivered d;
        d.text = text.data();
        d.text_len = text.size();
        fa.failAt(k);
        rc = qn_tokenize(handle, text.data(), text.size(), mode, collect, &d);
        // After a successful call the failure may still be pending. Disarming it keeps it from
        // striking a later allocation, such as one in the next mode's full run.
        fa.neverFail();
        ASSERT_EQ(fa.liveBlocks(), baseline) << "k=" << k;
        if (rc == QN_STATUS_OK) {
          EXPECT_TRUE(sameTokens(d.tokens, full.tokens));
          break;
        }
        ASSERT_EQ(rc, QN_STATUS_OUT_OF_MEMORY) << "k=" << k;
        // Must hold before the prefix is built, or its end iterator would run past full.tokens.
        ASSERT_LE(d.tokens.size(), full.tokens.size());
        const std::vector<QnToken> prefix(full.tokens.begin(),
                                          full.tokens.begin() + d.tokens.size());
        EXPECT_TRUE(sameTokens(d.tokens, prefix)) << "k=" << k;
        EXPECT_NE(std::find(segment_ends.begin(), segment_ends.end(), d.tokens.size()),
                  segment_ends.end())
            << "k=" << k << " delivered part of a segment";
        if (!d.tokens.empty()) failed_after_some_tokens = true;
      }
      // Without this the test could pass with every failure falling before the first token, and
      // would then show nothing about keeping earlier segments.
      EXPECT_TRUE(failed_after_some_tokens) << "no failure came after the first segment";
    }
    qn_engine_free(handle);
    EXPECT_EQ(fa.liveBlocks(), 0);
  }
}

// Stores nothing, so the caller adds no memory that grows with the number of tokens.
void ignoreToken(const QnToken*, const char*, size_t, void*) {}

// The working memory of a call is one segment's, however long the text.
TEST(TokenizeAllocationTest, PeakMemoryDoesNotGrowWithTheText) {
  testing::FailingAllocator fa;
  testing::ScopedProcessAllocator scope(fa);
  QnEngine* handle = nullptr;
  ASSERT_EQ(qn_engine_new(nullptr, &handle), QN_STATUS_OK);
  auto peakFor = [&](const std::string& text) {
    fa.resetPeak();
    // The engine's own memory is subtracted, leaving what the call itself adds at its peak.
    const int64_t before = fa.liveBytes();
    EXPECT_EQ(qn_tokenize(handle, text.data(), text.size(), 2, ignoreToken, nullptr), QN_STATUS_OK);
    return fa.peakBytes() - before;
  };
  // Two segments of exactly 512 code points, one closed by its full stop and one by the length
  // limit. Copies therefore join without shifting a cut: 64 of them give 128 segments of the same
  // two shapes, and the peaks can be compared for equality.
  const std::string unit = repeat(ideograph, 511) + full_stop + std::string(512, 'a');
  const int64_t one = peakFor(unit);
  const int64_t many = peakFor(repeat(unit, 64));
  // Keeps the equality below from holding merely because both peaks are zero.
  EXPECT_GT(one, 0);
  EXPECT_EQ(many, one);
  qn_engine_free(handle);
}

// Tokenize calls only read the engine: many threads on one engine get what
// one thread gets. (Run under ThreadSanitizer in CI.)
TEST(ConcurrentTokenizeTest, ThreadsOnOneEngineMatchOneThread) {
  QnEngine* handle = nullptr;
  ASSERT_EQ(qn_engine_new(nullptr, &handle), QN_STATUS_OK);
  Engine& engine = *fromHandle(handle);
  ASSERT_TRUE(engine.tokenizer.addWord(asBytes("ab"), 3, 4.0f, 0));
  ASSERT_TRUE(engine.tokenizer.addBaseWord(asBytes(ideograph + ideograph), 4, 5.0f, 0));
  // The last text is malformed, so the threads also have to agree on a failing status and on the
  // tokens delivered before it.
  const std::vector<std::string> texts = {
      "ab ab!" + repeat(ideograph, 9) + full_stop + "x\nabab",
      repeat(ideograph + "ab", 300),
      "c++ and c# ... 3.14/x_y",
      "ab\xFF",
  };
  auto run = [&](const std::string& text, uint32_t mode, Delivered& d) {
    d.text = text.data();
    d.text_len = text.size();
    return qn_tokenize(handle, text.data(), text.size(), mode, collect, &d);
  };
  // Filled by mode, then by text, four entries per mode: mode 2 with the second text is entry 5.
  // The threads must loop in the same order for their index i to match.
  std::vector<std::vector<QnToken>> want;
  std::vector<int> want_rc;
  for (uint32_t mode : {0u, 2u}) {
    for (const std::string& text : texts) {
      Delivered d;
      want_rc.push_back(run(text, mode, d));
      want.push_back(d.tokens);
    }
  }

  constexpr int thread_count = 8;
  // One slot per thread, so the counts need no lock; they are read after the joins.
  std::vector<int> mismatches(thread_count, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    // t is copied because the loop changes it while threads run. The rest is captured by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        size_t i = 0;
        for (uint32_t mode : {0u, 2u}) {
          for (const std::string& text : texts) {
            Delivered d;
            const int rc = run(text, mode, d);
            if (rc != want_rc[i] || !sameTokens(d.tokens, want[i])) ++mismatches[t];
            ++i;
          }
        }
      }
    });
  }
  // All threads must be done before their counts are read and before the engine they share is
  // freed.
  for (std::thread& th : threads)
    th.join();
  for (int t = 0; t < thread_count; ++t)
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  qn_engine_free(handle);
}

}  // namespace
}  // namespace qn::ffi
