/*
 * Runs whole tokenize calls from text to token edges, in the three modes and with or without a
 * candidate provider. Small lexicons are filled by hand or at random, and the results are compared
 * with expected rows or with the result of another way through the tokenizer. A counting allocator
 * fails one attempt after another to show that an error is returned and no block is left over. The
 * last test shares one filled tokenizer between threads.
 */
#include "tokenizer/pipeline.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "quennel_ffi/allocator.h"
#include "support/dict_writer.h"
#include "support/failing_allocator.h"
#include "support/text_support.h"
#include "tokenizer/tokenizer.h"
#include "types.h"

namespace qn::tokenizer {
namespace {

using testing::FailingAllocator;
using testing::scanText;
using types::EdgeSource;
using types::QnChar;
using types::QnEdge;

// The concurrency test uses positions in this array to find the expected rows of a mode.
constexpr TokenizeMode all_modes[] = {TokenizeMode::best_path, TokenizeMode::best_path_alt,
                                      TokenizeMode::search};

// The tokenizer goes on allocating through the given allocator, so a test declares its
// FailingAllocator first and has it destroyed last.
Tokenizer makeTokenizer(Allocator a) {
  auto t = Tokenizer::init(a);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

using Row = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, float, uint16_t,
                       EdgeSource, uint16_t>;
// Holds the byte range too, so the expected rows also check the step from character positions to
// byte offsets.
Row row(const QnEdge& e) {
  return {e.start, e.end, e.byte_start, e.byte_end, e.word_id, e.score, e.pos_id, e.source, e.tag};
}
std::vector<Row> rows(const List<QnEdge>& list) {
  std::vector<Row> out;
  for (const QnEdge& e : list)
    out.push_back(row(e));
  return out;
}

using Span = std::tuple<uint32_t, uint32_t, EdgeSource>;
// For tests in which only the choice of edges matters and not their scores or ids.
std::vector<Span> spans(const List<QnEdge>& list) {
  std::vector<Span> out;
  for (const QnEdge& e : list)
    out.emplace_back(e.start, e.end, e.source);
  return out;
}

// A provider that records its calls, adds candidates over the characters
// and may then fail.
struct TestProvider {
  struct Candidate {
    uint32_t start, end;
    float score;
    uint16_t tag;
  };
  std::vector<Candidate> candidates;
  std::optional<Error> failure;
  int calls = 0;
  // Values seen by the latest call. lattice_edges is read before the provider adds its own edges,
  // so it shows what was in the lattice already.
  size_t text_size = 0, char_count = 0, lattice_edges = 0;

  Result<void> add(Bytes text, std::span<const QnChar> chars, lattice::Lattice& l) {
    ++calls;
    text_size = text.size();
    char_count = chars.size();
    lattice_edges = l.edges().size();
    for (const Candidate& c : candidates) {
      // Skips empty spans and spans past the end of the text. What is left satisfies start < end
      // <= size, so the two character lookups below stay in range.
      if (c.start >= c.end || c.end > chars.size()) continue;
      QN_TRY(l.addEdge(QnEdge{c.start, c.end, chars[c.start].byte_start, chars[c.end - 1].byte_end,
                              0, c.score, 0, EdgeSource::plugin, c.tag}));
    }
    // Fails only after the candidates are in, so the caller has to give up a lattice that already
    // holds the provider's edges.
    if (failure) return fail(*failure);
    return {};
  }
};

TEST(PipelineTest, EmptyTextYieldsEmptyListAndStillCallsTheProvider) {
  FailingAllocator fa;
  Tokenizer t = makeTokenizer(fa.handle());
  for (TokenizeMode mode : all_modes) {
    // Taken anew for each mode, since making the tokenizer may itself have counted attempts.
    const uint64_t before = fa.attempts();
    TestProvider p;
    auto out = t.tokenizeModeWithCandidates(asBytes(""), mode, p);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.text_size, 0u);
    EXPECT_EQ(p.char_count, 0u);
    auto plain = t.tokenizeMode(asBytes(""), mode);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->empty());
    // Nothing is allocated: the decoder's array of one entry is on the stack.
    EXPECT_EQ(fa.attempts() - before, 0u);
  }
}

TEST(PipelineTest, MalformedTextFailsBeforeTheProvider) {
  FailingAllocator fa;
  Tokenizer t = makeTokenizer(fa.handle());
  const int64_t baseline = fa.liveBlocks();
  for (TokenizeMode mode : all_modes) {
    TestProvider p;
    // E6 opens a three-byte sequence and only one continuation byte follows. The valid "ab" before
    // it means the error comes after some characters have been decoded.
    auto out = t.tokenizeModeWithCandidates(asBytes("ab\xE6\x97"), mode, p);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), Error::InvalidUtf8);
    EXPECT_EQ(p.calls, 0);
    EXPECT_EQ(fa.liveBlocks(), baseline);
  }
}

TEST(PipelineTest, EmptyLexiconsBestPath) {
  Tokenizer t = makeTokenizer(ffi::heapAllocator());
  for (TokenizeMode mode : {TokenizeMode::best_path, TokenizeMode::best_path_alt}) {
    auto ideographs = t.tokenizeMode(asBytes("日本"), mode);
    ASSERT_TRUE(ideographs.has_value());
    // Without lexicon words each ideograph is left to its fallback edge, which scores -10.
    EXPECT_EQ(rows(*ideographs),
              (std::vector<Row>{{0, 1, 0, 3, 0, -10.0f, 0, EdgeSource::unknown, 0},
                                {1, 2, 3, 6, 0, -10.0f, 0, EdgeSource::unknown, 0}}));
    // The fallback edge over the space is on the path and filtered out.
    auto letters = t.tokenizeMode(asBytes("a b"), mode);
    ASSERT_TRUE(letters.has_value());
    // The rows keep their positions in the text: the second starts at 2, as the dropped space
    // still counts as character 1.
    EXPECT_EQ(rows(*letters), (std::vector<Row>{{0, 1, 0, 1, 0, 3.0f, 0, EdgeSource::rule, 0},
                                                {2, 3, 2, 3, 0, 3.0f, 0, EdgeSource::rule, 0}}));
    auto two = t.tokenizeMode(asBytes("ab cd"), mode);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(spans(*two), (std::vector<Span>{{0, 2, EdgeSource::rule}, {3, 5, EdgeSource::rule}}));
  }
}

TEST(PipelineTest, BestPathUsesBothLexiconsAndPrefersBaseOnTies) {
  Tokenizer t = makeTokenizer(ffi::heapAllocator());
  ASSERT_TRUE(t.addBaseWord(asBytes("日本"), 1, 2.0f, 3).has_value());
  ASSERT_TRUE(t.addWord(asBytes("日本"), 2, 2.0f, 4).has_value());
  ASSERT_TRUE(t.addWord(asBytes("語"), 5, 1.0f, 0).has_value());
  auto out = t.tokenizeMode(asBytes("日本語"), TokenizeMode::best_path);
  ASSERT_TRUE(out.has_value());
  // Both lexicons offer the word over [0,2) with score 2, and id 1 shows that the base entry won.
  // For the last character the user word at 1 beats the fallback edge at -10.
  EXPECT_EQ(rows(*out), (std::vector<Row>{{0, 2, 0, 6, 1, 2.0f, 3, EdgeSource::base_lexicon, 0},
                                          {2, 3, 6, 9, 5, 1.0f, 0, EdgeSource::user_lexicon, 0}}));
}

TEST(PipelineTest, SearchHasNoFallbackEntries) {
  Tokenizer t = makeTokenizer(ffi::heapAllocator());
  ASSERT_TRUE(t.addBaseWord(asBytes("日本語"), 4, 5.0f, 7).has_value());
  auto out = t.tokenizeMode(asBytes("日本語だ"), TokenizeMode::search);
  ASSERT_TRUE(out.has_value());
  // The last character of the text is in no lexicon and has only a fallback edge, so no row covers
  // it. The three rows are the word and its two bigrams.
  EXPECT_EQ(spans(*out), (std::vector<Span>{{0, 2, EdgeSource::rule},
                                            {0, 3, EdgeSource::base_lexicon},
                                            {1, 3, EdgeSource::rule}}));
}

TEST(PipelineTest, ProviderCandidatesCompeteInEveryMode) {
  Tokenizer t = makeTokenizer(ffi::heapAllocator());
  ASSERT_TRUE(t.addBaseWord(asBytes("日本"), 1, 2.0f, 0).has_value());
  TestProvider p;
  // The text has three characters, so the span ending at 9 is out of range and {2, 2} is empty.
  p.candidates = {{0, 3, 20.0f, 9}, {0, 9, 1.0f, 1}, {2, 2, 1.0f, 1}};  // two are rejected
  auto best = t.tokenizeModeWithCandidates(asBytes("日本語"), TokenizeMode::best_path, p);
  ASSERT_TRUE(best.has_value());
  // The candidate scores 20 for the whole text; the lexicon word with a fallback edge after it
  // reaches only 2 - 10 = -8.
  EXPECT_EQ(rows(*best), (std::vector<Row>{{0, 3, 0, 9, 0, 20.0f, 0, EdgeSource::plugin, 9}}));
  EXPECT_EQ(p.calls, 1);
  EXPECT_EQ(p.text_size, 9u);
  EXPECT_EQ(p.char_count, 3u);
  EXPECT_EQ(p.lattice_edges, 1u);  // the lexicon word, and no fallback edge yet

  auto search = t.tokenizeModeWithCandidates(asBytes("日本語"), TokenizeMode::search, p);
  ASSERT_TRUE(search.has_value());
  // The candidate's bigrams score 20 - 1 = 19. Two rows share [0,2), and the bigram with word id 0
  // comes before the lexicon word with id 1. The lexicon word has two characters and gives no
  // n-grams.
  EXPECT_EQ(rows(*search), (std::vector<Row>{{0, 2, 0, 6, 0, 19.0f, 0, EdgeSource::rule, 0},
                                             {0, 2, 0, 6, 1, 2.0f, 0, EdgeSource::base_lexicon, 0},
                                             {0, 3, 0, 9, 0, 20.0f, 0, EdgeSource::plugin, 9},
                                             {1, 3, 3, 9, 0, 19.0f, 0, EdgeSource::rule, 0}}));
}

TEST(PipelineTest, ProviderTiesLoseToEarlierEdges) {
  Tokenizer t = makeTokenizer(ffi::heapAllocator());
  ASSERT_TRUE(t.addBaseWord(asBytes("日本"), 1, 2.0f, 0).has_value());
  TestProvider p;
  // Same span and score as the lexicon word; then a -10 edge over "語" that
  // ties its fallback edge.
  p.candidates = {{0, 2, 2.0f, 5}, {2, 3, -10.0f, 6}};
  auto out = t.tokenizeModeWithCandidates(asBytes("日本語"), TokenizeMode::best_path, p);
  ASSERT_TRUE(out.has_value());
  // The earlier edge wins both ties: the lexicon word was in the lattice before the provider's
  // edge, and the provider's edge before the fallback edge.
  EXPECT_EQ(spans(*out),
            (std::vector<Span>{{0, 2, EdgeSource::base_lexicon}, {2, 3, EdgeSource::plugin}}));
  EXPECT_EQ((*out)[1].tag, 6);
}

TEST(PipelineTest, ProviderFailureIsReturnedWithNothingLeft) {
  FailingAllocator fa;
  Tokenizer t = makeTokenizer(fa.handle());
  ASSERT_TRUE(t.addBaseWord(asBytes("日本"), 1, 2.0f, 0).has_value());
  // Taken after the lexicon is filled, so it covers what the tokenizer rightly keeps between
  // calls.
  const int64_t baseline = fa.liveBlocks();
  for (TokenizeMode mode : all_modes) {
    TestProvider p;
    p.candidates = {{0, 3, 20.0f, 9}};
    p.failure = Error::Plugin;
    auto out = t.tokenizeModeWithCandidates(asBytes("日本語"), mode, p);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), Error::Plugin);
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(fa.liveBlocks(), baseline);
  }
}

// Bucket 0 outgrows its inline room and the provider adds edges; with the
// provider of every short span the flat list also outgrows its first
// reserve, so every kind of allocation of a call is among the failures
// swept.
void fillLexicons(Tokenizer& t) {
  // Ids run on across both lexicons: base words get 1 to 8, user words 9 to 12. Two words are in
  // both, with the user entry scoring higher, 2.5 against 1.5.
  uint32_t id = 1;
  for (std::string_view w : {"日", "日本", "日本語", "日本語学", "本", "本語", "学校", "語学"}) {
    ASSERT_TRUE(t.addBaseWord(asBytes(w), id++, 1.5f, 1).has_value());
  }
  for (std::string_view w : {"日", "日本", "校", "C++"}) {
    ASSERT_TRUE(t.addWord(asBytes(w), id++, 2.5f, 2).has_value());
  }
}
// Seventeen characters: five ideographs, a space, "C++", a space, "v1.2", a tab and two
// ideographs. They reach both lexicons, the rule edges and the space filter in one call.
constexpr std::string_view sweep_text = "日本語学校 C++ v1.2\t日本";

// Runs call once without failures for the expected rows, then again with its first attempt
// failing, then its second, and so on, until a run has fewer than k attempts and succeeds. The
// call must give the same rows whenever it succeeds.
template <class Call>
void sweep(FailingAllocator& fa, const Call& call) {
  auto expected = call();
  ASSERT_TRUE(expected.has_value());
  const std::vector<Row> want = rows(*expected);
  // The first result is still alive here, so its blocks are part of the baseline.
  const int64_t baseline = fa.liveBlocks();
  uint64_t k = 1;
  for (;; ++k) {
    // Only the k-th attempt fails and later ones would succeed, so the call has to notice that
    // single failure.
    fa.failAt(k);
    auto out = call();
    // On the last round the failure has not struck yet; disarming it keeps it from hitting an
    // allocation made after the call.
    fa.neverFail();
    if (out.has_value()) {
      EXPECT_EQ(rows(*out), want);
      break;
    }
    EXPECT_EQ(out.error(), Error::OutOfMemory) << k;
    EXPECT_EQ(fa.liveBlocks(), baseline) << k;
  }
  // At least four runs must have failed. Without this the sweep would also pass if the call hardly
  // allocated or did not use fa.
  EXPECT_GE(k, 5u);
}

TEST(PipelineTest, AllocationFailureSweepInEveryMode) {
  FailingAllocator fa;
  Tokenizer t = makeTokenizer(fa.handle());
  fillLexicons(t);
  for (TokenizeMode mode : all_modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    sweep(fa, [&] { return t.tokenizeMode(asBytes(sweep_text), mode); });
    TestProvider p;
    p.candidates = {{0, 1, 1.0f, 1}, {0, 2, 1.0f, 2}, {0, 3, 1.0f, 3}, {1, 5, 4.0f, 4}};
    sweep(fa, [&] { return t.tokenizeModeWithCandidates(asBytes(sweep_text), mode, p); });
  }
}

TEST(PipelineTest, AllocationFailureSweepWhenTheFlatListOutgrowsItsFirstReserve) {
  FailingAllocator fa;
  Tokenizer t = makeTokenizer(fa.handle());
  fillLexicons(t);
  const size_t n = scanText(sweep_text).size();
  TestProvider p;
  // Every span of one to four characters: far more than three edges per
  // character, whatever the lexicons add.
  for (uint32_t s = 0; s < n; ++s) {
    // With 17 characters this gives 17 + 16 + 15 + 14 = 62 spans, more than the 3 * 17 = 51 edges
    // the test needs to go beyond.
    for (uint32_t e = s + 1; e <= n && e <= s + 4; ++e)
      p.candidates.push_back({s, e, 0.25f * static_cast<float>(e - s), static_cast<uint16_t>(s)});
  }
  for (TokenizeMode mode : all_modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    sweep(fa, [&] { return t.tokenizeModeWithCandidates(asBytes(sweep_text), mode, p); });
    // Adds the edges found before the provider ran to its own candidates; fallback edges are not
    // counted.
    EXPECT_GT(p.lattice_edges + p.candidates.size(), 3 * n);
  }
}

TEST(PipelineAllocationBudgetTest, TypicalCallAllocatesOnlyItsFewLists) {
  FailingAllocator fa;
  Tokenizer t = makeTokenizer(fa.handle());
  ASSERT_TRUE(t.addBaseWord(asBytes("日本"), 1, 2.0f, 0).has_value());
  ASSERT_TRUE(t.addBaseWord(asBytes("語"), 2, 1.0f, 0).has_value());
  const std::string_view text = "日本語と日本";
  // Characters, the base lexicon's matches, path (which is also the
  // output): the best path needs no lattice, the user lexicon and the term
  // runs match nothing here, and the decoder's array of a short text is on
  // the stack.
  uint64_t before = fa.attempts();
  // The returned list is dropped at once, which does not disturb the count: attempts only grow and
  // releases are not counted.
  ASSERT_TRUE(t.tokenizeMode(asBytes(text), TokenizeMode::best_path).has_value());
  EXPECT_EQ(fa.attempts() - before, 3u);
  // Characters, the base lexicon's matches, output: no lattice either.
  before = fa.attempts();
  ASSERT_TRUE(t.tokenizeMode(asBytes(text), TokenizeMode::search).has_value());
  EXPECT_EQ(fa.attempts() - before, 3u);
}

// Small random lexicons over a small alphabet, random texts: modes 0 and 1
// agree, the empty provider agrees with a provider that adds nothing, and
// the best path covers the text up to space-only gaps.
TEST(PipelineTest, RandomisedModesAndProvidersAgree) {
  // Each entry is exactly one character, so the number of entries picked is also the length of the
  // text in characters. The space must stay at index 4, which the loop below tests for, and U+3000
  // is not a space here.
  const std::vector<std::string> alphabet = {"a", "b", "1", "+", " ", "日", "本", "\xE3\x80\x80"};
  std::mt19937 rng(2024);
  for (int round = 0; round < 400; ++round) {
    Tokenizer t = makeTokenizer(ffi::heapAllocator());
    const float scores[] = {1.0f, 2.0f, 0.5f, -1.0f, 3.0f, 0.1f};
    for (int w = static_cast<int>(rng() % 6); w > 0; --w) {
      std::string word;
      for (int i = 1 + static_cast<int>(rng() % 3); i > 0; --i)
        word += alphabet[rng() % 8];
      // Inserts straight into one of the two lexicons. A drawn word may contain spaces or be drawn
      // twice.
      auto& lexicon_add = rng() % 2 ? t.base : t.user;
      ASSERT_TRUE(lexicon_add.insert(asBytes(word), 1 + rng() % 9, scores[rng() % 6], rng() % 3)
                      .has_value());
    }
    std::string text;
    std::vector<bool> is_space;
    for (int i = static_cast<int>(rng() % 10); i > 0; --i) {
      const size_t pick = rng() % alphabet.size();
      text += alphabet[pick];
      is_space.push_back(pick == 4);
    }
    auto m0 = t.tokenizeMode(asBytes(text), TokenizeMode::best_path);
    auto m1 = t.tokenizeMode(asBytes(text), TokenizeMode::best_path_alt);
    ASSERT_TRUE(m0.has_value() && m1.has_value());
    EXPECT_EQ(rows(*m0), rows(*m1)) << text;

    uint32_t pos = 0;
    // Walks the path and requires that the characters it steps over are spaces. For "a b" with the
    // edges [0,1) and [2,3), only position 1 is tested.
    for (const QnEdge& e : *m0) {
      for (; pos < e.start; ++pos)
        EXPECT_TRUE(is_space[pos]) << text;
      pos = e.end;
    }
    // Spaces after the last edge, or a text of nothing but spaces, are left for this loop.
    for (; pos < is_space.size(); ++pos)
      EXPECT_TRUE(is_space[pos]) << text;

    for (TokenizeMode mode : all_modes) {
      TestProvider nothing;
      auto plain = t.tokenizeMode(asBytes(text), mode);
      auto with = t.tokenizeModeWithCandidates(asBytes(text), mode, nothing);
      ASSERT_TRUE(plain.has_value() && with.has_value());
      EXPECT_EQ(rows(*plain), rows(*with)) << text;
      EXPECT_EQ(nothing.calls, 1);
    }
  }
}

// The roads without a lattice against the lattice road (a provider that
// adds nothing takes it) on random lexicons, the base one sometimes a double
// array, with scores that tie with each other and with the fallback edge,
// NaN, infinities and signed zeros, on texts shorter and longer than the
// nodes kept on the stack and than the code ids kept per call: the same
// edges in the same order, scores to the bit, in the best-path and the
// search mode.
TEST(PipelineTest, RoadsWithoutALatticeGiveTheLatticeRoadsOutput) {
  const std::vector<std::string> alphabet = {"a", "1", "+", " ", "日", "本", "語", "\xE3\x80\x80"};
  const float scores[] = {1.0f,
                          2.0f,
                          -10.0f,
                          -20.0f,
                          0.0f,
                          -0.0f,
                          3.0f,
                          -5.0f,
                          10.0f,
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  // Pairs each row with the bit pattern of its score, since 0.0 and -0.0 are equal as floats but
  // must be told apart here. The score is then cleared in the row, where it is element 5, so a
  // change to Row's fields has to be followed there.
  auto bits = [](const List<QnEdge>& list) {
    std::vector<std::tuple<Row, uint32_t>> out;
    for (const QnEdge& e : list)
      out.emplace_back(row(e), std::bit_cast<uint32_t>(e.score));
    // Row's float compares NaN unequal to itself; the bits decide.
    for (auto& [r, b] : out)
      std::get<5>(r) = 0.0f;
    return out;
  };
  std::mt19937 rng(77);
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    Tokenizer t = makeTokenizer(ffi::heapAllocator());
    auto randomWord = [&] {
      std::string word;
      for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i)
        word += alphabet[rng() % alphabet.size()];
      return word;
    };
    const int words = static_cast<int>(rng() % 12);
    // About a third of the rounds load the base lexicon as a double array, the others add its
    // words one by one. With no words drawn it is empty either way.
    if (rng() % 3 == 0) {
      std::vector<testing::DatWord> dat;
      for (int w = 0; w < words; ++w)
        dat.push_back({randomWord(), 1 + static_cast<uint32_t>(rng() % 50), scores[rng() % 12]});
      const testing::BinaryDictImage image = testing::buildBinaryDict(dat);
      // Copies the numbers out of the byte image instead of casting into it, so alignment does not
      // matter. A count of zero skips memcpy, whose pointers must be valid even when no bytes are
      // copied.
      auto u32s = [&](size_t offset, size_t count) {
        std::vector<uint32_t> out(count);
        if (count != 0) std::memcpy(out.data(), image.bytes.data() + offset, 4 * count);
        return out;
      };
      std::vector<trie::DatValue> values(image.state_count);
      if (!values.empty()) {
        // Copies eight bytes for each value, so the entries in the image must have the layout of
        // DatValue.
        std::memcpy(values.data(), image.bytes.data() + image.valuesOffset(), 8 * values.size());
      }
      ASSERT_TRUE(t.loadDatDict(values, u32s(20, image.code_count),
                                u32s(image.baseOffset(), image.state_count),
                                u32s(image.checkOffset(), image.state_count))
                      .has_value());
    } else {
      for (int w = 0; w < words; ++w)
        ASSERT_TRUE(t.addBaseWord(asBytes(randomWord()), 1 + rng() % 50, scores[rng() % 12],
                                  static_cast<uint16_t>(rng() % 3))
                        .has_value());
    }
    // User ids start at 100 and base ids end at 50, so an id alone tells which lexicon an edge
    // came from.
    for (int w = static_cast<int>(rng() % 6); w > 0; --w)
      ASSERT_TRUE(t.addWord(asBytes(randomWord()), 100 + rng() % 50, scores[rng() % 12],
                            static_cast<uint16_t>(rng() % 3))
                      .has_value());
    std::string text;
    // Every fifth round takes a long text of 100 to 749 characters, the others 0 to 19, so the
    // empty text occurs too.
    const int length = static_cast<int>(round % 5 == 0 ? 100 + rng() % 650 : rng() % 20);
    for (int i = 0; i < length; ++i)
      text += alphabet[rng() % alphabet.size()];
    for (TokenizeMode mode : {TokenizeMode::best_path, TokenizeMode::search}) {
      TestProvider nothing;
      auto direct = t.tokenizeMode(asBytes(text), mode);
      auto lattice_road = t.tokenizeModeWithCandidates(asBytes(text), mode, nothing);
      // Both roads must succeed or fail together. After a failure only the errors can be compared,
      // as there are no lists.
      ASSERT_EQ(direct.has_value(), lattice_road.has_value()) << text;
      if (!direct) {
        EXPECT_EQ(direct.error(), lattice_road.error());
        continue;
      }
      EXPECT_EQ(bits(*direct), bits(*lattice_road)) << text;
    }
  }
}

TEST(PipelineTest, ConcurrentCallsOnOneTokenizerAgree) {
  Tokenizer t = makeTokenizer(ffi::heapAllocator());
  fillLexicons(t);
  // Worked out before any thread starts, so the threads only read it.
  std::vector<std::vector<Row>> expected;
  for (TokenizeMode mode : all_modes) {
    auto out = t.tokenizeMode(asBytes(sweep_text), mode);
    ASSERT_TRUE(out.has_value());
    expected.push_back(rows(*out));
  }
  std::vector<std::thread> threads;
  // One slot for each thread and no resizing while they run, so no two threads write the same
  // element and no lock is needed. The count is checked on the main thread at the end.
  std::vector<int> mismatches(4, 0);
  for (int w = 0; w < 4; ++w) {
    // The worker number is captured by value because the loop goes on changing w. What is captured
    // by reference lives until after the joins.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        const size_t m = static_cast<size_t>(i % 3);
        auto out = t.tokenizeMode(asBytes(sweep_text), all_modes[m]);
        if (!out.has_value() || rows(*out) != expected[m]) ++mismatches[w];
      }
    });
  }
  // The joins must come before mismatches is read: they make the threads' last writes visible
  // here.
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace qn::tokenizer
