/*
 * Checks how space edges are removed from a path and how a lattice is turned into the sorted
 * search output. Texts are scanned into characters, edges are laid over them by character index,
 * and the resulting lists are compared as tuples with rows written by hand or built by the plain
 * reference functions. Memory comes from a counting allocator, declared before the lists and
 * lattices that use it, so tests can also require that nothing was allocated or left behind.
 */
#include "tokenizer/mode_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "lattice/lattice.h"
#include "scanner/utf8.h"
#include "support/failing_allocator.h"
#include "support/output_reference.h"
#include "support/text_support.h"
#include "types.h"

namespace qn::tokenizer {
namespace {

using lattice::Lattice;
using testing::FailingAllocator;
using testing::scanText;
using types::EdgeSource;
using types::QnChar;
using types::QnEdge;

// Builds an edge over the characters [s, e) and takes its byte range from the first and the last
// of them. It needs s < e and e no larger than chars.size(), because chars[s] and chars[e - 1] are
// read unchecked.
QnEdge edgeOver(const std::vector<QnChar>& chars, uint32_t s, uint32_t e, EdgeSource source,
                float score = 1.0f, uint32_t word_id = 0, uint16_t pos = 0, uint16_t tag = 0) {
  return QnEdge{s, e, chars[s].byte_start, chars[e - 1].byte_end, word_id, score, pos, source, tag};
}

using Row = std::tuple<uint32_t, uint32_t, uint32_t, float, uint16_t, EdgeSource, uint16_t>;
// Leaves out the byte offsets, so tests that care about them compare them separately. The score is
// compared exactly, without a tolerance.
Row row(const QnEdge& e) {
  return {e.start, e.end, e.word_id, e.score, e.pos_id, e.source, e.tag};
}
// A template so that a library List and a std::vector can be turned into comparable rows by the
// same code.
template <class Edges>
std::vector<Row> rows(const Edges& list) {
  std::vector<Row> out;
  for (const QnEdge& e : list)
    out.push_back(row(e));
  return out;
}

TEST(FilterSpacesTest, DropsOnlyEdgesMadeOfSpaces) {
  // a b, tab, LF, CR, U+3000, then a lexicon word "a b" made of a letter, a
  // space and a letter.
  const auto chars = scanText(
      "ab cd\t\n\r\xE3\x80\x80"
      "a b");
  // Character positions: "ab" 0-1, space 2, "cd" 3-4, tab, LF and CR 5-7, U+3000 8, "a b" 9-11.
  // The literal is split before "a b" because a hex escape takes in every hex digit after it, so
  // "\x80a" would be read as one escape.
  const std::vector<QnEdge> path = {
      edgeOver(chars, 0, 2, EdgeSource::rule),    edgeOver(chars, 2, 3, EdgeSource::unknown),
      edgeOver(chars, 3, 5, EdgeSource::rule),    edgeOver(chars, 5, 8, EdgeSource::user_lexicon),
      edgeOver(chars, 8, 9, EdgeSource::unknown), edgeOver(chars, 9, 12, EdgeSource::base_lexicon),
  };
  FailingAllocator fa;
  List<QnEdge> out(fa.handle());
  ASSERT_TRUE(out.appendAll(path).has_value());
  removeSpaceEdges(out, chars);
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (const QnEdge& e : out)
    spans.emplace_back(e.start, e.end);
  // [2,3) and [5,8) are gone. The second comes from the user lexicon, so the characters decide and
  // not the source; [9,12) stays although it has a space inside.
  EXPECT_EQ(spans, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {3, 5}, {8, 9}, {9, 12}}));
  EXPECT_TRUE(isSpaceEdge(path[3], chars));
  EXPECT_FALSE(isSpaceEdge(path[4], chars));  // U+3000 is not a space
}

TEST(FilterSpacesTest, EmptyPathAllocatesNothing) {
  FailingAllocator fa;
  List<QnEdge> out(fa.handle());
  removeSpaceEdges(out, {});
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(fa.attempts(), 0u);
}

// The in-place filter keeps exactly what the plain copying one keeps, in the
// same order, without allocating: spaces first, last, everywhere, nowhere, and
// runs of them between words.
TEST(FilterSpacesTest, InPlaceFilterMatchesTheCopyingOne) {
  // Positions: space 0, "ab" 1-2, tab and LF 3-4, "cd" 5-6, space 7, U+3000 8, spaces 9-10.
  const auto chars = scanText(" ab\t\ncd \xE3\x80\x80  ");  // 11 characters
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    // Written by hand, so that the in-place filter is not judged by the reference filter alone.
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"space first and last",
       {{0, 1}, {1, 3}, {3, 5}, {5, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 11}},
       3},
      {"no space edge", {{1, 3}, {5, 7}, {8, 9}}, 3},
      {"only spaces", {{0, 1}, {3, 5}, {7, 8}, {9, 10}, {10, 11}}, 0},
      {"one word over spaces", {{0, 11}}, 1},
      {"word then a space run", {{0, 3}, {3, 5}, {5, 9}, {9, 11}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingAllocator fa;
    std::vector<QnEdge> path;
    uint32_t id = 1;
    for (const auto& [s, e] : c.spans) {
      // Ids and scores that differ from edge to edge make a swapped, repeated or overwritten row
      // visible in the comparison.
      path.push_back(edgeOver(chars, s, e, EdgeSource::rule, 0.5f * id, id));
      ++id;
    }
    const std::vector<QnEdge> copied = testing::filterSpaces(path, chars);
    List<QnEdge> own(fa.handle());
    ASSERT_TRUE(own.appendAll(path).has_value());
    // Taken after appendAll, which may allocate; from here on neither the storage nor the attempt
    // count may change.
    const QnEdge* storage = own.data();
    const uint64_t before = fa.attempts();
    removeSpaceEdges(own, chars);
    EXPECT_EQ(fa.attempts(), before);
    EXPECT_EQ(own.data(), storage);
    EXPECT_EQ(own.size(), c.kept);
    EXPECT_EQ(rows(own), rows(copied));
  }
}

// Adds the edges in the order given, which matters for edges with equal sort keys. It uses
// EXPECT_TRUE because GoogleTest's ASSERT macros return without a value and so do not compile in a
// function that returns a Lattice.
Lattice latticeOf(FailingAllocator& fa, const std::vector<QnChar>& chars,
                  const std::vector<QnEdge>& edges) {
  Lattice l = Lattice::init(fa.handle(), static_cast<uint32_t>(chars.size()));
  for (const QnEdge& e : edges)
    EXPECT_TRUE(l.addEdge(e).has_value());
  return l;
}

TEST(SearchTokensTest, ThreeCharacterWordYieldsItsTwoBigrams) {
  const auto chars = scanText("日本語");
  FailingAllocator fa;
  Lattice l = latticeOf(fa, chars,
                        {edgeOver(chars, 0, 3, EdgeSource::base_lexicon, 5.0f, 42, 7),
                         edgeOver(chars, 0, 1, EdgeSource::unknown, -10.0f),
                         edgeOver(chars, 1, 2, EdgeSource::unknown, -10.0f),
                         edgeOver(chars, 2, 3, EdgeSource::unknown, -10.0f)});
  auto out = searchTokens(fa.handle(), l, chars);
  ASSERT_TRUE(out.has_value());
  // The bigrams score 5 - 1 = 4 and take the part of speech 7 but not the word id 42. With equal
  // starts the shorter span comes first, and the three fallback edges leave no row.
  EXPECT_EQ(rows(*out), (std::vector<Row>{
                            {0, 2, 0, 4.0f, 7, EdgeSource::rule, 0},
                            {0, 3, 42, 5.0f, 7, EdgeSource::base_lexicon, 0},
                            {1, 3, 0, 4.0f, 7, EdgeSource::rule, 0},
                        }));
  EXPECT_EQ((*out)[0].byte_start, 0u);
  // These ideographs take three bytes each, so the characters [0,2) are the bytes [0,6) and [1,3)
  // are [3,9).
  EXPECT_EQ((*out)[0].byte_end, 6u);
  EXPECT_EQ((*out)[2].byte_start, 3u);
  EXPECT_EQ((*out)[2].byte_end, 9u);
}

TEST(SearchTokensTest, FiveLetterTermRunYieldsSevenNgramsInOrder) {
  const auto chars = scanText("abcde");
  FailingAllocator fa;
  Lattice l = latticeOf(fa, chars, {edgeOver(chars, 0, 5, EdgeSource::rule, 3.0f)});
  auto out = searchTokens(fa.handle(), l, chars);
  ASSERT_TRUE(out.has_value());
  std::vector<std::tuple<uint32_t, uint32_t, float>> got;
  for (const QnEdge& e : *out)
    got.emplace_back(e.start, e.end, e.score);
  // Five characters hold four bigrams and three trigrams; with the parent edge that makes eight
  // rows. The n-grams score 3 - 1 = 2, and the rows are ordered by start, then by end.
  EXPECT_EQ(got, (std::vector<std::tuple<uint32_t, uint32_t, float>>{{0, 2, 2.0f},
                                                                     {0, 3, 2.0f},
                                                                     {0, 5, 3.0f},
                                                                     {1, 3, 2.0f},
                                                                     {1, 4, 2.0f},
                                                                     {2, 4, 2.0f},
                                                                     {2, 5, 2.0f},
                                                                     {3, 5, 2.0f}}));
}

TEST(SearchTokensTest, SourcesTagsAndEqualKeys) {
  // x y z w: a plugin candidate over [0,3) with tag 9; over [1,3) a term run,
  // a base word (id 5), the same word in the user lexicon (id 5) and a base
  // word with a smaller id (id 2); a two-character word; a fallback edge.
  const auto chars = scanText("xyzw");
  FailingAllocator fa;
  // The insertion order differs from the expected order on purpose, so the rows can only come out
  // right by sorting.
  Lattice l = latticeOf(fa, chars,
                        {
                            edgeOver(chars, 1, 3, EdgeSource::base_lexicon, 1.0f, 5),
                            edgeOver(chars, 1, 3, EdgeSource::base_lexicon, 1.5f, 2),
                            edgeOver(chars, 2, 4, EdgeSource::base_lexicon, 1.0f, 8),
                            edgeOver(chars, 1, 3, EdgeSource::user_lexicon, 2.0f, 5),
                            edgeOver(chars, 1, 3, EdgeSource::rule, 3.0f),
                            edgeOver(chars, 0, 3, EdgeSource::plugin, 0.25f, 0, 4, 9),
                            edgeOver(chars, 3, 4, EdgeSource::unknown, -10.0f),
                        });
  auto out = searchTokens(fa.handle(), l, chars);
  ASSERT_TRUE(out.has_value());
  // Four edges lie on [1,3) and the plugin edge adds its bigram there. The rule edge and that
  // bigram both have word id 0, so generation order decides: the rule edge was added before the
  // plugin edge. Ids 2 and 5 follow, and of the two words with id 5 the base word was added first.
  EXPECT_EQ(rows(*out), (std::vector<Row>{
                            {0, 2, 0, 0.25f - 1.0f, 4, EdgeSource::rule, 0},
                            {0, 3, 0, 0.25f, 4, EdgeSource::plugin, 9},
                            {1, 3, 0, 3.0f, 0, EdgeSource::rule, 0},
                            {1, 3, 0, 0.25f - 1.0f, 4, EdgeSource::rule, 0},
                            {1, 3, 2, 1.5f, 0, EdgeSource::base_lexicon, 0},
                            {1, 3, 5, 1.0f, 0, EdgeSource::base_lexicon, 0},
                            {1, 3, 5, 2.0f, 0, EdgeSource::user_lexicon, 0},
                            {2, 4, 8, 1.0f, 0, EdgeSource::base_lexicon, 0},
                        }));
}

TEST(SearchTokensTest, NoSpaceFilterAndNoFallbackEntries) {
  const auto chars = scanText("  a");
  FailingAllocator fa;
  // The user word covers the two spaces. Search mode keeps it, where the best path's space filter
  // would drop it, and at two characters it is too short for n-grams.
  Lattice l = latticeOf(fa, chars,
                        {edgeOver(chars, 0, 2, EdgeSource::user_lexicon, 1.0f, 3),
                         edgeOver(chars, 0, 1, EdgeSource::unknown, -10.0f),
                         edgeOver(chars, 1, 2, EdgeSource::unknown, -10.0f),
                         edgeOver(chars, 2, 3, EdgeSource::unknown, -10.0f)});
  auto out = searchTokens(fa.handle(), l, chars);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(rows(*out), (std::vector<Row>{{0, 2, 3, 1.0f, 0, EdgeSource::user_lexicon, 0}}));
}

TEST(SearchTokensTest, EmptyLatticeYieldsEmptyListWithoutAllocating) {
  FailingAllocator fa;
  Lattice l = Lattice::init(fa.handle(), 0);
  auto out = searchTokens(fa.handle(), l, {});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  // Counts the lattice's init as well as the search, so neither may allocate for a text of length
  // zero.
  EXPECT_EQ(fa.attempts(), 0u);
}

TEST(SearchTokensTest, EdgeLessThanComparesUnsigned) {
  // As a signed number 0x80000000 would be negative and sort before 1; the comparison must put it
  // after.
  const QnEdge a{0x80000000u, 0x80000001u, 0, 0, 0, 0.0f, 0, EdgeSource::rule, 0};
  QnEdge b = a;
  b.start = 1;
  b.end = 2;
  EXPECT_TRUE(edgeLessThan(b, a));
  EXPECT_FALSE(edgeLessThan(a, b));
  b = a;
  b.word_id = 0x80000000u;
  EXPECT_TRUE(edgeLessThan(a, b));
  // An element must not be less than itself, as std::stable_sort requires of the comparison.
  EXPECT_FALSE(edgeLessThan(a, a));
  b = a;
  // Score and tag are not part of the key: edges that differ only there are equal, and a stable
  // sort keeps them in generation order.
  b.score = 5.0f;
  b.tag = 3;
  EXPECT_FALSE(edgeLessThan(a, b));
  EXPECT_FALSE(edgeLessThan(b, a));
}

// Against a reference built with the standard library: generation in
// insertion order, then std::stable_sort. Scores number the generated rows
// so that any reordering of equal keys shows. The first lattices are long,
// on both sides of the length up to which the sort runs by start.
TEST(SearchTokensTest, MatchesStableSortReferenceOnRandomLattices) {
  // A fixed seed repeats the same random sequence, so a failing round can be run again.
  std::mt19937 rng(5);
  const EdgeSource sources[] = {EdgeSource::base_lexicon, EdgeSource::user_lexicon,
                                EdgeSource::rule, EdgeSource::plugin, EdgeSource::unknown};
  const uint32_t long_lengths[] = {511, 512, 513, 700};
  for (int round = 0; round < 300; ++round) {
    const uint32_t n = round < 4 ? long_lengths[round] : 1 + rng() % 12;
    std::vector<QnChar> chars;
    for (uint32_t i = 0; i < n; ++i) {
      // Characters are given two bytes each, so a byte offset mixed up with a character index
      // shows.
      chars.push_back(QnChar{'a', i * 2, i * 2 + 2, i, utf8::CharClass::letter, 0});
    }
    FailingAllocator fa;
    Lattice l = Lattice::init(fa.handle(), n);
    std::vector<QnEdge> expected;
    const int count = static_cast<int>(n > 12 ? 3 * n : rng() % 60);
    for (int i = 0; i < count; ++i) {
      const uint32_t s = rng() % n;
      // Long lattices keep edges to six characters at most. With n = 512 and s = 510 the minimum
      // is 2, so e is 511 or 512 and stays within the text.
      const uint32_t e = s + 1 + rng() % (n > 12 ? std::min(n - s, 6u) : n - s);
      // Only three word ids are drawn, so equal keys are common and the stable order is really
      // tested.
      const QnEdge edge = edgeOver(chars, s, e, sources[rng() % 5], static_cast<float>(i),
                                   rng() % 3, static_cast<uint16_t>(rng() % 4));
      ASSERT_TRUE(l.addEdge(edge).has_value());
      // The fallback edge is already in the lattice but not in the reference, so the search has to
      // skip it.
      if (edge.source == EdgeSource::unknown) continue;
      expected.push_back(edge);
      testing::addSearchNgrams(expected, edge, chars);
    }
    // Sorts with the library's own comparison, so this test shows the order of equal keys and the
    // generated rows; the comparison itself is checked in the test above.
    std::stable_sort(expected.begin(), expected.end(), edgeLessThan);
    auto out = searchTokens(fa.handle(), l, chars);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(row((*out)[i]), row(expected[i])) << round << " at " << i;
      ASSERT_EQ((*out)[i].byte_start, expected[i].byte_start);
      ASSERT_EQ((*out)[i].byte_end, expected[i].byte_end);
    }
  }
}

TEST(SearchTokensTest, FailureReturnsNoList) {
  const auto chars = scanText("abcd");
  FailingAllocator fa;
  Lattice l = latticeOf(fa, chars, {edgeOver(chars, 0, 4, EdgeSource::rule)});
  // The lattice already holds blocks, so the count is compared with this value and not with zero.
  const int64_t baseline = fa.liveBlocks();
  // Counted from now: the first attempt made inside searchTokens fails.
  fa.failAt(1);
  auto out = searchTokens(fa.handle(), l, chars);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), Error::OutOfMemory);
  EXPECT_EQ(fa.liveBlocks(), baseline);
}

// The reference's n-gram rule, which the random comparison above relies on.
TEST(SearchNgramsTest, NgramsOfOneParent) {
  const auto chars = scanText("abcd");
  std::vector<QnEdge> out;
  const QnEdge four = edgeOver(chars, 0, 4, EdgeSource::plugin, 0.1f, 0, 2, 9);
  testing::addSearchNgrams(out, four, chars);
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (const QnEdge& e : out) {
    spans.emplace_back(e.start, e.end);
    // Exact equality holds because the reference computes the same float subtraction.
    EXPECT_EQ(e.score, 0.1f - 1.0f);
    EXPECT_EQ(e.tag, 0);
    EXPECT_EQ(e.pos_id, 2);
  }
  // In generation order, bigrams before trigrams, and not yet sorted.
  EXPECT_EQ(spans,
            (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {1, 3}, {2, 4}, {0, 3}, {1, 4}}));
  out.clear();
  testing::addNgrams(out, four, chars, 4);  // never the whole edge
  testing::addSearchNgrams(out, edgeOver(chars, 0, 2, EdgeSource::rule), chars);
  testing::addSearchNgrams(out, edgeOver(chars, 0, 4, EdgeSource::unknown), chars);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qn::tokenizer
