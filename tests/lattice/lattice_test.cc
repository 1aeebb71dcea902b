/*
 * Exercises a Lattice through addEdge, buildCandidates and addUnknownFallback, then reads it back
 * as the flat list from edges() and as per-start buckets from edgesFrom(). The helpers copy a
 * bucket out and reduce edges to word ids, so expectations are short id lists. A FailingAllocator
 * is behind the lattices and tries; it refuses a chosen request and counts live blocks. Many tests
 * put the Lattice in an inner scope, because the leak check after it relies on the destructor
 * having run.
 */
#include "lattice/lattice.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "support/failing_allocator.h"
#include "support/text_support.h"
#include "types.h"

namespace qn::lattice {
namespace {

using testing::FailingAllocator;
using testing::scanText;
using types::EdgeSource;
using types::QnChar;
using types::QnEdge;

// The sink that edgesFrom() calls once per edge. It stores copies, so the result does not depend
// on the Lattice's storage.
struct EdgeCollector {
  std::vector<QnEdge> edges;
  void emit(QnEdge e) { edges.push_back(e); }
};

// Goes through edgesFrom() rather than buckets(), so positions at or past the character count can
// be asked for too and give an empty vector.
std::vector<QnEdge> bucket(const Lattice& l, uint32_t p) {
  EdgeCollector c;
  l.edgesFrom(p, c);
  return c.edges;
}

// Edges are told apart by their word id in these tests.
QnEdge edge(uint32_t start, uint32_t end, uint32_t id) {
  // Character positions double as byte offsets here, which is enough because these tests do not
  // compare the bytes of such edges.
  return QnEdge{start, end, start, end, id, 0.0f, 0, EdgeSource::plugin, 0};
}

std::vector<uint32_t> ids(const std::vector<QnEdge>& edges) {
  std::vector<uint32_t> out;
  for (const QnEdge& e : edges)
    out.push_back(e.word_id);
  return out;
}
// Overload for the span that edges() returns. Building a vector selects the overload above;
// passing the span on would call this function again without end.
std::vector<uint32_t> ids(std::span<const QnEdge> edges) {
  return ids(std::vector<QnEdge>(edges.begin(), edges.end()));
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The trie takes its
// blocks from the same allocator, so they count in liveBlocks() while it lives.
trie::TempTrie makeTrie(FailingAllocator& fa) {
  auto t = trie::TempTrie::init(fa.handle());
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

TEST(LatticeTest, EmptyLatticeAllocatesNothingAndVisitsNothing) {
  FailingAllocator fa;
  {
    Lattice l = Lattice::init(fa.handle(), 3);
    EXPECT_EQ(l.charCount(), 3u);
    EXPECT_TRUE(l.edges().empty());
    EXPECT_TRUE(l.buckets().empty());
    // Positions 3 and 4 lie at and past the character count, and there is no bucket array yet, so
    // the lookup must cope with both.
    for (uint32_t p = 0; p < 5; ++p)
      EXPECT_TRUE(bucket(l, p).empty());
    l.deinit();
    // The repeated call, and the destructor after it, must find nothing left to free.
    l.deinit();
  }
  // Counting attempts also catches a block that was allocated and freed again, which liveBlocks()
  // alone would miss.
  EXPECT_EQ(fa.attempts(), 0u);
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(LatticeTest, EdgesKeepInsertionOrderInBothViews) {
  FailingAllocator fa;
  {
    Lattice l = Lattice::init(fa.handle(), 3);
    // Starts arrive as 1, 0, 1, 2, 1, so a flat list sorted by position would fail the id check
    // below.
    ASSERT_TRUE(l.addEdge(edge(1, 3, 1)).has_value());
    ASSERT_TRUE(l.addEdge(edge(0, 1, 2)).has_value());
    ASSERT_TRUE(l.addEdge(edge(1, 2, 3)).has_value());
    ASSERT_TRUE(l.addEdge(edge(2, 3, 4)).has_value());  // the last position is accepted
    ASSERT_TRUE(l.addEdge(edge(1, 3, 5)).has_value());
    EXPECT_EQ(ids(l.edges()), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    // An edge starts before it ends, so none can start at position 3: three buckets serve three
    // characters.
    EXPECT_EQ(l.buckets().size(), 3u);
    EXPECT_EQ(ids(bucket(l, 0)), (std::vector<uint32_t>{2}));
    EXPECT_EQ(ids(bucket(l, 1)), (std::vector<uint32_t>{1, 3, 5}));
    EXPECT_EQ(ids(bucket(l, 2)), (std::vector<uint32_t>{4}));
    EXPECT_TRUE(bucket(l, 3).empty());
    EXPECT_TRUE(bucket(l, 100).empty());
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(LatticeTest, ManyEdgesFromOnePositionOutgrowTheInlineRoom) {
  FailingAllocator fa;
  {
    Lattice l = Lattice::init(fa.handle(), 2);
    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i <= 40; ++i) {
      // The end alternates between 2 and 1, so the bucket must keep insertion order and not sort
      // by length.
      ASSERT_TRUE(l.addEdge(edge(0, 1 + i % 2, i)).has_value());
      expected.push_back(i);
    }
    EXPECT_EQ(ids(bucket(l, 0)), expected);
    EXPECT_EQ(ids(l.edges()), expected);
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(LatticeTest, PreconditionViolationAborts) {
  // The threadsafe style runs the test binary afresh for each death check instead of continuing in
  // a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FailingAllocator fa;
  Lattice l = Lattice::init(fa.handle(), 2);
  // The first edge is empty and the second ends at 3 in a lattice of 2 characters. The second
  // argument is matched against the abort message.
  EXPECT_DEATH((void)l.addEdge(edge(1, 1, 1)), "start < edge.end");
  EXPECT_DEATH((void)l.addEdge(edge(1, 3, 1)), "char_count");
}

TEST(LatticeTest, FailedBucketArrayIsRetriedByTheNextEdge) {
  FailingAllocator fa;
  {
    Lattice l = Lattice::init(fa.handle(), 4);
    // The first edge allocates the bucket array before anything else, so request 1 is that array.
    // The failure happens once, and the next addEdge() can succeed without a reset.
    fa.failAt(1);
    auto r = l.addEdge(edge(0, 1, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    EXPECT_TRUE(l.edges().empty());
    EXPECT_TRUE(l.buckets().empty());
    EXPECT_EQ(fa.liveBlocks(), 0);
    ASSERT_TRUE(l.addEdge(edge(0, 1, 2)).has_value());
    EXPECT_EQ(l.buckets().size(), 4u);
    EXPECT_EQ(ids(l.edges()), (std::vector<uint32_t>{2}));
    EXPECT_EQ(ids(bucket(l, 0)), (std::vector<uint32_t>{2}));
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(LatticeTest, FailedAppendsLeaveTheEdgeInNeitherOrOnlyTheFlatList) {
  FailingAllocator fa;
  {
    // The flat list's first growth fails: the edge is in neither view.
    Lattice l = Lattice::init(fa.handle(), 4);
    // Request 1, the bucket array, succeeds; request 2 is the flat list's.
    fa.failAt(2);
    ASSERT_FALSE(l.addEdge(edge(0, 1, 1)).has_value());
    EXPECT_TRUE(l.edges().empty());
    EXPECT_TRUE(bucket(l, 0).empty());
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
  {
    // A bucket that must leave its inline room cannot: the edge is in the
    // flat list only. The Lattice can still be freed.
    Lattice l = Lattice::init(fa.handle(), 4);
    for (uint32_t i = 1; i <= Bucket::inline_capacity; ++i) {
      ASSERT_TRUE(l.addEdge(edge(0, 1, i)).has_value());
    }
    // Counting restarts here. The flat list must still have spare room at this size, or its own
    // growth would take the failure and edge 99 would be in neither view.
    fa.failAt(1);
    ASSERT_FALSE(l.addEdge(edge(0, 2, 99)).has_value());
    EXPECT_EQ(l.edges().size(), Bucket::inline_capacity + 1u);
    EXPECT_EQ(l.edges().back().word_id, 99u);
    EXPECT_EQ(bucket(l, 0).size(), Bucket::inline_capacity);
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(LatticeTest, FallbackOnlyLatticeHasOneEdgePerCharacter) {
  FailingAllocator fa;
  trie::TempTrie base = makeTrie(fa);
  trie::TempTrie user = makeTrie(fa);
  const auto chars = scanText("日本\xE3\x80\x80語!");  // U+3000 and "!" are not term characters
  // Both tries are empty and this text yields no rule edge, so the edges checked below come from
  // the fallback alone.
  auto l = buildCandidates(fa.handle(), chars, base, user);
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(l->edges().empty());
  ASSERT_TRUE(addUnknownFallback(*l, chars).has_value());
  ASSERT_EQ(l->edges().size(), chars.size());
  for (uint32_t i = 0; i < chars.size(); ++i) {
    const QnEdge& e = l->edges()[i];
    // The first three characters take three bytes each, so edge 2, for U+3000, must be (2, 3, 6,
    // 9).
    EXPECT_EQ(std::tuple(e.start, e.end, e.byte_start, e.byte_end),
              std::tuple(i, i + 1, chars[i].byte_start, chars[i].byte_end));
    EXPECT_EQ(std::tuple(e.word_id, e.score, e.pos_id, e.source, e.tag),
              std::tuple(0u, -10.0f, 0, EdgeSource::unknown, 0));
    EXPECT_EQ(bucket(*l, i).size(), 1u);
  }
}

TEST(LatticeTest, CandidatesArriveBaseUserTermRunThenFallback) {
  FailingAllocator fa;
  trie::TempTrie base = makeTrie(fa);
  trie::TempTrie user = makeTrie(fa);
  ASSERT_TRUE(base.insert(asBytes("日本語"), 7, 1.0f, 1).has_value());
  ASSERT_TRUE(base.insert(asBytes("ab"), 8, 1.0f, 1).has_value());
  ASSERT_TRUE(user.insert(asBytes("日本語"), 9, 2.0f, 2).has_value());
  const auto chars = scanText("日本語ab");
  auto l = buildCandidates(fa.handle(), chars, base, user);
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(addUnknownFallback(*l, chars).has_value());

  // Order matters to the decoder: of two edges with the same span and score, the first inserted
  // wins.
  auto b0 = bucket(*l, 0);
  ASSERT_EQ(b0.size(), 3u);
  EXPECT_EQ(std::tuple(b0[0].end, b0[0].word_id, b0[0].source),
            std::tuple(3u, 7u, EdgeSource::base_lexicon));
  EXPECT_EQ(std::tuple(b0[1].end, b0[1].word_id, b0[1].source, b0[1].score),
            std::tuple(3u, 9u, EdgeSource::user_lexicon, 2.0f));
  EXPECT_EQ(b0[2].source, EdgeSource::unknown);
  auto b3 = bucket(*l, 3);
  ASSERT_EQ(b3.size(), 3u);
  EXPECT_EQ(b3[0].source, EdgeSource::base_lexicon);
  EXPECT_EQ(b3[1].source, EdgeSource::rule);
  EXPECT_EQ(b3[2].source, EdgeSource::unknown);

  std::vector<EdgeSource> sources;
  for (const QnEdge& e : l->edges())
    sources.push_back(e.source);
  // The flat list runs stage by stage, not by position: the base edge for "ab" at 3 precedes the
  // user edge at 0. Two base, one user, one rule and five fallback edges make nine.
  EXPECT_EQ(sources,
            (std::vector<EdgeSource>{EdgeSource::base_lexicon, EdgeSource::base_lexicon,
                                     EdgeSource::user_lexicon, EdgeSource::rule,
                                     EdgeSource::unknown, EdgeSource::unknown, EdgeSource::unknown,
                                     EdgeSource::unknown, EdgeSource::unknown}));
}

// Every allocation of buildCandidates and addUnknownFallback fails in turn.
// The fixture overfills bucket 0 during the user-lexicon step, so one of the
// failures lands there, after base-lexicon edges were added.
TEST(LatticeTest, AllocationFailureSweepLeavesNothing) {
  FailingAllocator fa;
  trie::TempTrie base = makeTrie(fa);
  trie::TempTrie user = makeTrie(fa);
  for (std::string_view w : {"a", "ab", "abc", "abcd"}) {
    // All four words start at position 0, so the user word "a" brings the fifth edge to bucket 0.
    ASSERT_TRUE(base.insert(asBytes(w), 1, 1.0f, 0).has_value());
  }
  ASSERT_TRUE(user.insert(asBytes("a"), 2, 1.0f, 0).has_value());
  const auto chars = scanText("abcd");
  // The tries' own blocks are alive throughout, so leaks are measured against this count and not
  // zero.
  const int64_t baseline = fa.liveBlocks();
  int failures = 0;
  // The countdown spans both calls: a k beyond the requests of buildCandidates() fails inside
  // addUnknownFallback(). The loop ends at the first k that neither call reaches.
  for (uint64_t k = 1;; ++k) {
    fa.failAt(k);
    auto l = buildCandidates(fa.handle(), chars, base, user);
    if (!l.has_value()) {
      EXPECT_EQ(l.error(), Error::OutOfMemory);
      EXPECT_EQ(fa.liveBlocks(), baseline) << k;
      ++failures;
      continue;
    }
    auto r = addUnknownFallback(*l, chars);
    fa.neverFail();
    if (!r.has_value()) {
      EXPECT_EQ(r.error(), Error::OutOfMemory);
      // The partly filled Lattice is still in scope, so it must be freed by hand before the count
      // is compared.
      l->deinit();
      EXPECT_EQ(fa.liveBlocks(), baseline) << k;
      ++failures;
      continue;
    }
    // Four base edges and one user edge, one rule edge for the run "abcd", and one fallback per
    // character: 10.
    EXPECT_EQ(l->edges().size(), 5u + 1u + 4u);
    break;
  }
  EXPECT_GE(failures, 3);
}

// Both views agree on random lattices: bucket p is the flat list filtered by
// start p.
TEST(LatticeTest, BucketsMatchTheFlatListOnRandomLattices) {
  FailingAllocator fa;
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const uint32_t n = 1 + rng() % 10;
    Lattice l = Lattice::init(fa.handle(), n);
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      const uint32_t s = rng() % n;
      // Keeps s < e <= n, as addEdge() demands: with n = 10 and s = 7 the end is 8, 9 or 10.
      const uint32_t e = s + 1 + rng() % (n - s);
      ASSERT_TRUE(l.addEdge(edge(s, e, static_cast<uint32_t>(i))).has_value());
    }
    // Includes p = n, where no edge can start and both sides must be empty.
    for (uint32_t p = 0; p <= n; ++p) {
      std::vector<QnEdge> expected;
      for (const QnEdge& e : l.edges()) {
        if (e.start == p) expected.push_back(e);
      }
      EXPECT_EQ(ids(bucket(l, p)), ids(expected));
    }
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

}  // namespace
}  // namespace qn::lattice
