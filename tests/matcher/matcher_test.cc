#include "matcher/matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "quennel_ffi/allocator.h"
#include "support/dict_writer.h"
#include "support/text_support.h"
#include "types.h"

namespace qn::matcher {
namespace {

using testing::EdgeVector;
using testing::scanText;
using types::EdgeSource;
using types::QnChar;
using types::QnEdge;

trie::TempTrie makeTrie() {
  auto t = trie::TempTrie::init(ffi::heapAllocator());
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

void insert(trie::TempTrie& t, std::string_view word, uint32_t id, float score, uint16_t pos) {
  ASSERT_TRUE(t.insert(asBytes(word), id, score, pos).has_value()) << word;
}

using Span = std::tuple<uint32_t, uint32_t>;
std::vector<Span> spans(const std::vector<QnEdge>& edges) {
  std::vector<Span> out;
  for (const QnEdge& e : edges)
    out.emplace_back(e.start, e.end);
  return out;
}

TEST(MatcherTest, EmptyLexiconYieldsNothing) {
  const auto chars = scanText("abc日本");
  trie::TempTrie root_only = makeTrie();
  EdgeVector sink;
  ASSERT_TRUE(matchAll(chars, root_only, sink).has_value());
  EXPECT_TRUE(sink.edges.empty());

  // A double array of zero states leaves no node at all.
  trie::TempTrie no_nodes = makeTrie();
  ASSERT_TRUE(no_nodes.loadDat({}, {}, {}, {}).has_value());
  ASSERT_TRUE(matchAll(chars, no_nodes, sink).has_value());
  EXPECT_TRUE(sink.edges.empty());
}

TEST(MatcherTest, WordAndItsExtensionShorterFirstWithOwnValues) {
  trie::TempTrie t = makeTrie();
  insert(t, "日本人", 12, 2.5f, 3);
  insert(t, "日本", 11, 1.5f, 2);
  const auto chars = scanText("日本人だ");
  EdgeVector sink;
  ASSERT_TRUE(matchAll(chars, t, sink).has_value());
  ASSERT_EQ(sink.edges.size(), 2u);
  const QnEdge& a = sink.edges[0];
  const QnEdge& b = sink.edges[1];
  EXPECT_EQ(std::tuple(a.start, a.end, a.byte_start, a.byte_end), std::tuple(0u, 2u, 0u, 6u));
  EXPECT_EQ(std::tuple(a.word_id, a.score, a.pos_id, a.tag), std::tuple(11u, 1.5f, 2, 0));
  EXPECT_EQ(a.source, EdgeSource::base_lexicon);
  EXPECT_EQ(std::tuple(b.start, b.end, b.byte_start, b.byte_end), std::tuple(0u, 3u, 0u, 9u));
  EXPECT_EQ(std::tuple(b.word_id, b.score, b.pos_id, b.tag), std::tuple(12u, 2.5f, 3, 0));
}

TEST(MatcherTest, OverlapsRepeatsAndPartialPrefixes) {
  trie::TempTrie t = makeTrie();
  insert(t, "ab", 1, 1.0f, 0);
  insert(t, "bc", 2, 1.0f, 0);
  insert(t, "cdx", 3, 1.0f, 0);  // only its prefix occurs below
  insert(t, "abcz", 4, 1.0f, 0);
  EdgeVector sink;
  ASSERT_TRUE(matchAll(scanText("abcabcd"), t, sink).has_value());
  EXPECT_EQ(spans(sink.edges), (std::vector<Span>{{0, 2}, {1, 3}, {3, 5}, {4, 6}}));
}

TEST(MatcherTest, SourceIsPassedThrough) {
  trie::TempTrie t = makeTrie();
  insert(t, "ab", 1, 1.0f, 0);
  EdgeVector sink;
  ASSERT_TRUE(matchAllSource(scanText("ab"), t, EdgeSource::user_lexicon, sink).has_value());
  ASSERT_EQ(sink.edges.size(), 1u);
  EXPECT_EQ(sink.edges[0].source, EdgeSource::user_lexicon);
}

TEST(MatcherTest, FollowsDoubleArrayThenDynamicNodes) {
  // A double array holding "ab" (state 3), alphabet a=1, b=2: state 0 -a->
  // 1, state 1 -b-> 3. "abc" is then inserted past the double array.
  trie::TempTrie t = makeTrie();
  const std::vector<trie::DatValue> values = {{0, 0.0f}, {0, 0.0f}, {0, 0.0f}, {5, 2.5f}};
  const std::vector<uint32_t> alphabet = {'a', 'b'};
  const std::vector<uint32_t> base = {0, 1, 0, 0};
  const std::vector<uint32_t> check = {0, 1, 0, 2};
  ASSERT_TRUE(t.loadDat(values, alphabet, base, check).has_value());
  insert(t, "abc", 6, 1.0f, 4);
  EdgeVector sink;
  ASSERT_TRUE(matchAll(scanText("xabc"), t, sink).has_value());
  ASSERT_EQ(sink.edges.size(), 2u);
  EXPECT_EQ(std::tuple(sink.edges[0].start, sink.edges[0].end, sink.edges[0].word_id),
            std::tuple(1u, 3u, 5u));
  EXPECT_EQ(sink.edges[0].score, 2.5f);
  EXPECT_EQ(std::tuple(sink.edges[1].start, sink.edges[1].end, sink.edges[1].word_id),
            std::tuple(1u, 4u, 6u));
  EXPECT_EQ(sink.edges[1].pos_id, 4);
}

// Against a naive reference: every substring looked up in a std::map, by
// start, then end.
TEST(MatcherTest, MatchesNaiveReferenceOnRandomLexicons) {
  const std::vector<std::string> alphabet = {"a", "b", "日", "本"};
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    trie::TempTrie t = makeTrie();
    std::map<std::string, std::tuple<uint32_t, float, uint16_t>> words;
    const int word_count = static_cast<int>(rng() % 8);
    for (int w = 0; w < word_count; ++w) {
      std::string word;
      const int len = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < len; ++i)
        word += alphabet[rng() % alphabet.size()];
      const uint32_t id = 1 + rng() % 50;
      const float score = static_cast<float>(rng() % 7) - 3.0f;
      const uint16_t pos = static_cast<uint16_t>(rng() % 5);
      insert(t, word, id, score, pos);
      words[word] = {id, score, pos};  // re-insertion replaces the values
    }
    std::vector<std::string> pieces;
    const int text_len = static_cast<int>(rng() % 9);
    std::string text;
    for (int i = 0; i < text_len; ++i) {
      pieces.push_back(alphabet[rng() % alphabet.size()]);
      text += pieces.back();
    }
    const auto chars = scanText(text);

    std::vector<QnEdge> expected;
    for (uint32_t s = 0; s < pieces.size(); ++s) {
      std::string sub;
      for (uint32_t e = s + 1; e <= pieces.size(); ++e) {
        sub += pieces[e - 1];
        auto it = words.find(sub);
        if (it == words.end()) continue;
        const auto [id, score, pos] = it->second;
        expected.push_back(QnEdge{s, e, chars[s].byte_start, chars[e - 1].byte_end, id, score, pos,
                                  EdgeSource::user_lexicon, 0});
      }
    }
    EdgeVector sink;
    ASSERT_TRUE(matchAllSource(chars, t, EdgeSource::user_lexicon, sink).has_value());
    ASSERT_EQ(sink.edges.size(), expected.size()) << text;
    for (size_t i = 0; i < expected.size(); ++i) {
      const QnEdge& g = sink.edges[i];
      const QnEdge& x = expected[i];
      EXPECT_EQ(std::tuple(g.start, g.end, g.byte_start, g.byte_end, g.word_id, g.score, g.pos_id,
                           g.source, g.tag),
                std::tuple(x.start, x.end, x.byte_start, x.byte_end, x.word_id, x.score, x.pos_id,
                           x.source, x.tag))
          << text << " edge " << i;
    }
  }
}

// Random, mostly damaged double arrays (BASE near 2^32, CHECK naming any
// state, BASE and CHECK of different lengths, alphabets out of order), alone
// or with words inserted after them, on texts longer than the code ids kept
// per call: the matcher reports exactly the words the trie's own lookup
// reaches, so a damaged array yields no transition rather than a wrong one.
TEST(MatcherTest, DamagedDoubleArraysAgreeWithTheTriesLookup) {
  const std::vector<uint32_t> letters = {'a', 'b', 'c', 0x65E5, 0x672C, 0x1F600};
  std::mt19937 rng(99);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const uint32_t base_size = 1 + rng() % 12;
    const uint32_t check_size = rng() % 3 == 0 ? 1 + rng() % 12 : base_size;
    std::vector<uint32_t> base(base_size);
    for (uint32_t& b : base) {
      b = rng() % 5 == 0 ? UINT32_MAX - rng() % 4 : rng() % 8;
    }
    std::vector<uint32_t> check(check_size);
    for (uint32_t& c : check) {
      c = rng() % 4 == 0 ? rng() : rng() % (base_size + 2);
    }
    std::vector<trie::DatValue> values(std::max(base_size, check_size));
    for (trie::DatValue& v : values) {
      v = {static_cast<uint32_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 9),
           static_cast<float>(rng() % 5)};
    }
    std::vector<uint32_t> alphabet(letters.begin(), letters.begin() + 1 + rng() % 5);
    if (rng() % 4 == 0) std::shuffle(alphabet.begin(), alphabet.end(), rng);
    trie::TempTrie t = makeTrie();
    ASSERT_TRUE(t.loadDat(values, alphabet, base, check).has_value());
    if (rng() % 3 == 0) {
      insert(t, "ab", 20, 1.0f, 1);
      insert(t, "\u65E5b", 21, 2.0f, 2);
    }
    std::u32string text;
    const uint32_t text_len = rng() % 2 == 0 ? rng() % 10 : 500 + rng() % 200;
    for (uint32_t i = 0; i < text_len; ++i) {
      text += static_cast<char32_t>(letters[rng() % letters.size()]);
    }
    const auto chars = scanText(testing::encodeUtf8(text));

    std::vector<Span> expected;
    std::vector<uint32_t> expected_ids;
    for (uint32_t s = 0; s < chars.size(); ++s) {
      uint32_t node = 0;
      for (uint32_t e = s; e < chars.size(); ++e) {
        auto next = t.child(node, chars[e].codepoint);
        if (!next) break;
        node = *next;
        if (t.wordId(node) == 0) continue;
        expected.emplace_back(s, e + 1);
        expected_ids.push_back(t.wordId(node));
      }
    }
    EdgeVector sink;
    ASSERT_TRUE(matchAll(chars, t, sink).has_value());
    ASSERT_EQ(spans(sink.edges), expected);
    for (size_t i = 0; i < expected_ids.size(); ++i) {
      EXPECT_EQ(sink.edges[i].word_id, expected_ids[i]) << i;
    }
  }
}

// A real double array (words with long chains of prefixes, so that some
// starts have more matches than the interleaved walk keeps per start) on
// texts across its runs of starts and past the code ids kept per call:
// exactly the edges of the same words inserted as dynamic nodes, in the same
// order, and a failing sink stops after exactly k emits.
TEST(MatcherTest, DoubleArrayWalkEqualsTheDynamicTrie) {
  std::vector<testing::DatWord> words;
  std::string run;
  for (uint32_t k = 1; k <= 14; ++k) {
    run += "a";
    words.push_back({run, k, static_cast<float>(k) / 4});
  }
  const char* others[] = {"ab",      "b",          "ba",          "bab", "\u65E5", "\u65E5\u672C",
                          "\u672Ca", "\U0001F600", "\U0001F600a", "aab", "abab"};
  for (const char* w : others)
    words.push_back({w, static_cast<uint32_t>(words.size() + 1), -1.5f});
  const testing::BinaryDictImage image = testing::buildBinaryDict(words);
  auto u32s = [&](size_t offset, size_t count) {
    std::vector<uint32_t> out(count);
    if (count != 0) std::memcpy(out.data(), image.bytes.data() + offset, 4 * count);
    return out;
  };
  const std::vector<uint32_t> alphabet = u32s(20, image.code_count);
  const std::vector<uint32_t> base = u32s(image.baseOffset(), image.state_count);
  const std::vector<uint32_t> check = u32s(image.checkOffset(), image.state_count);
  std::vector<trie::DatValue> values(image.state_count);
  std::memcpy(values.data(), image.bytes.data() + image.valuesOffset(), 8 * values.size());
  trie::TempTrie dat = makeTrie();
  ASSERT_TRUE(dat.loadDat(values, alphabet, base, check).has_value());
  trie::TempTrie dynamic = makeTrie();
  for (const testing::DatWord& w : words)
    insert(dynamic, w.word, w.word_id, w.score, 0);

  const char* letters[] = {"a", "a", "a", "b", "\u65E5", "\u672C", "\U0001F600", "x"};
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    std::string text;
    const uint32_t len = round < 3 ? 700u : 1 + rng() % (round % 2 ? 40 : 900);
    for (uint32_t i = 0; i < len; ++i)
      text += round < 3 ? "a" : letters[rng() % 8];
    const auto chars = scanText(text);
    EdgeVector want;
    EdgeVector got;
    ASSERT_TRUE(matchAll(chars, dynamic, want).has_value());
    ASSERT_TRUE(matchAll(chars, dat, got).has_value());
    ASSERT_EQ(got.edges.size(), want.edges.size()) << round;
    for (size_t i = 0; i < want.edges.size(); ++i) {
      const QnEdge& g = got.edges[i];
      const QnEdge& x = want.edges[i];
      ASSERT_EQ(std::tuple(g.start, g.end, g.byte_start, g.byte_end, g.word_id, g.score, g.pos_id,
                           g.source, g.tag),
                std::tuple(x.start, x.end, x.byte_start, x.byte_end, x.word_id, x.score, x.pos_id,
                           x.source, x.tag))
          << round << " edge " << i;
    }
    if (round < 3) {
      EXPECT_EQ(want.edges.size(), 700u * 14 - 13 * 14 / 2);
      const int total = static_cast<int>(want.edges.size());
      for (int k : {1, 7, 64 * 14 + 3, total}) {
        EdgeVector failing;
        failing.fail_at = k;
        EXPECT_FALSE(matchAll(chars, dat, failing).has_value());
        EXPECT_EQ(failing.emits, k);
        ASSERT_EQ(failing.edges.size(), static_cast<size_t>(k - 1));
        for (int i = 0; i < k - 1; ++i)
          EXPECT_EQ(spans({failing.edges[i]}), spans({want.edges[i]})) << k << " " << i;
      }
    }
  }
}

// The walk that runs ahead of itself over dynamic nodes, against the plain
// walk with the trie's own lookup: random lexicons with deep words and long
// shared prefixes, nodes with hundreds of links (whose tables move several
// times), links by code points above Unicode (which the root's own table
// does not hold), on texts shorter and longer than the walk's look-ahead
// and past the code ids kept per call; then a sink failing at the k-th emit
// sees exactly the first k emits.
TEST(MatcherTest, WalkOfDynamicNodesEqualsThePlainWalk) {
  std::mt19937 rng(77);
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    // A few letters, or hundreds of ideographs so that the root and the
    // nodes below it get wide.
    std::vector<char32_t> letters = {U'a', U'b', U'c', U'\u00E9', U'\u65E5', U'\U0001F600'};
    if (round % 3 != 0) {
      for (char32_t cp = 0x4E00; cp < 0x4E00 + 300 + static_cast<char32_t>(round); ++cp)
        letters.push_back(cp);
    }
    auto letter = [&] { return letters[rng() % (round % 2 ? letters.size() : 4)]; };
    trie::TempTrie t = makeTrie();
    const int word_count = static_cast<int>(rng() % 2000);
    std::vector<std::u32string> words;
    for (int w = 0; w < word_count; ++w) {
      std::u32string word;
      if (!words.empty() && rng() % 2 == 0) {
        word = words.back().substr(0, rng() % words.back().size());
      }
      const size_t len = word.size() + 1 + rng() % (rng() % 4 == 0 ? 12 : 3);
      while (word.size() < len)
        word += letter();
      insert(t, testing::encodeUtf8(word), 1 + rng() % 1000, static_cast<float>(rng() % 9) - 4.0f,
             static_cast<uint16_t>(rng() % 4));
      words.push_back(word);
    }
    // Links by code points no text holds, at the root and below.
    const uint32_t beyond = 0x110000 + rng() % 16;
    auto below = t.childOrCreate(0, beyond);
    ASSERT_TRUE(below.has_value());
    ASSERT_TRUE(t.childOrCreate(*below, 'a').has_value());
    if (auto a = t.child(0, 'a')) {
      ASSERT_TRUE(t.childOrCreate(*a, beyond).has_value());
    }

    // Words of the lexicon and letters in between.
    std::u32string text;
    const uint32_t text_len = round % 4 < 2 ? 600 + rng() % 700 : rng() % 40;
    while (text.size() < text_len) {
      if (!words.empty() && rng() % 2 == 0) {
        text += words[rng() % words.size()];
      } else {
        text += letter();
      }
    }
    std::vector<QnChar> chars = scanText(testing::encodeUtf8(text));
    for (QnChar& ch : chars) {
      if (rng() % 50 == 0) ch.codepoint = beyond;
    }

    std::vector<QnEdge> want;
    for (uint32_t s = 0; s < chars.size(); ++s) {
      uint32_t node = 0;
      for (uint32_t e = s; e < chars.size(); ++e) {
        const auto next = t.child(node, chars[e].codepoint);
        if (!next) break;
        node = *next;
        if (t.wordId(node) == 0) continue;
        want.push_back(QnEdge{s, e + 1, chars[s].byte_start, chars[e].byte_end, t.wordId(node),
                              t.score(node), t.posId(node), EdgeSource::base_lexicon, 0});
      }
    }
    auto same = [](const QnEdge& g, const QnEdge& x) {
      return std::tuple(g.start, g.end, g.byte_start, g.byte_end, g.word_id, g.score, g.pos_id,
                        g.source, g.tag) == std::tuple(x.start, x.end, x.byte_start, x.byte_end,
                                                       x.word_id, x.score, x.pos_id, x.source,
                                                       x.tag);
    };
    EdgeVector got;
    ASSERT_TRUE(matchAll(chars, t, got).has_value());
    ASSERT_EQ(got.edges.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_TRUE(same(got.edges[i], want[i])) << "edge " << i;

    const int total = static_cast<int>(want.size());
    for (int k : {1, 2, total / 2, total}) {
      if (k < 1 || k > total) continue;
      EdgeVector failing;
      failing.fail_at = k;
      auto r = matchAll(chars, t, failing);
      ASSERT_FALSE(r.has_value()) << k;
      EXPECT_EQ(r.error(), Error::OutOfMemory);
      EXPECT_EQ(failing.emits, k);
      ASSERT_EQ(failing.edges.size(), static_cast<size_t>(k - 1));
      for (int i = 0; i < k - 1; ++i)
        ASSERT_TRUE(same(failing.edges[i], want[i])) << k << " edge " << i;
    }
  }
}

TEST(MatcherTest, SinkFailureOnKthEdgeStopsAfterExactlyKEmits) {
  trie::TempTrie t = makeTrie();
  insert(t, "a", 1, 1.0f, 0);
  insert(t, "ab", 2, 1.0f, 0);
  const auto chars = scanText("ababa");  // five edges
  for (int k = 1; k <= 5; ++k) {
    EdgeVector sink;
    sink.fail_at = k;
    auto r = matchAll(chars, t, sink);
    ASSERT_FALSE(r.has_value()) << k;
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    EXPECT_EQ(sink.emits, k);
    EXPECT_EQ(sink.edges.size(), static_cast<size_t>(k - 1));
  }
}

}  // namespace
}  // namespace qn::matcher
