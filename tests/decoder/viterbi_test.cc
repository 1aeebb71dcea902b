#include "decoder/viterbi.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "lattice/lattice.h"
#include "support/failing_allocator.h"
#include "types.h"

namespace qn::viterbi {
namespace {

using lattice::Lattice;
using testing::FailingAllocator;
using types::EdgeSource;
using types::QnEdge;

constexpr float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

struct EdgeRow {
  uint32_t start, end;
  float score;
};

// The edges are numbered by insertion through their word id.
Lattice build(FailingAllocator& fa, uint32_t n, const std::vector<EdgeRow>& rows) {
  Lattice l = Lattice::init(fa.handle(), n);
  uint32_t id = 0;
  for (const EdgeRow& s : rows) {
    EXPECT_TRUE(
        l.addEdge(QnEdge{s.start, s.end, s.start, s.end, id++, s.score, 0, EdgeSource::plugin, 0})
            .has_value());
  }
  return l;
}

std::vector<uint32_t> ids(const List<QnEdge>& path) {
  std::vector<uint32_t> out;
  for (const QnEdge& e : path)
    out.push_back(e.word_id);
  return out;
}

TEST(ViterbiTest, EmptyLatticeYieldsEmptyPath) {
  FailingAllocator fa;
  {
    Lattice l = build(fa, 0, {});
    auto path = decode(fa.handle(), l);
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->empty());
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(ViterbiTest, ChosenPaths) {
  struct Case {
    const char* what;
    uint32_t n;
    std::vector<EdgeRow> edges;
    std::vector<uint32_t> path;
  };
  const Case cases[] = {
      {"one fallback edge", 1, {{0, 1, -10.0f}}, {0}},
      {"equal totals keep the longer last edge",
       2,
       {{0, 2, 2.0f}, {0, 1, 1.0f}, {1, 2, 1.0f}},
       {0}},
      {"equal totals, reverse insertion", 2, {{0, 1, 1.0f}, {1, 2, 1.0f}, {0, 2, 2.0f}}, {2}},
      {"two short beat one long", 3, {{0, 3, 1.0f}, {0, 1, 0.5f}, {1, 3, 0.6f}}, {1, 2}},
      {"same span, first inserted wins", 2, {{0, 2, 1.0f}, {0, 2, 1.0f}}, {0}},
      {"NaN is never taken", 2, {{0, 2, nan}, {0, 1, -10.0f}, {1, 2, -10.0f}}, {1, 2}},
      {"+inf beats everything", 2, {{0, 1, 5.0f}, {1, 2, 5.0f}, {0, 2, inf}}, {2}},
      {"-inf is never taken", 1, {{0, 1, -inf}, {0, 1, -10.0f}}, {1}},
      {"a stored +inf is not replaced", 1, {{0, 1, inf}, {0, 1, inf}}, {0}},
      {"-inf after +inf is NaN", 2, {{0, 1, inf}, {1, 2, -inf}, {0, 2, -1.0f}}, {2}},
  };
  for (const Case& c : cases) {
    FailingAllocator fa;
    {
      Lattice l = build(fa, c.n, c.edges);
      auto path = decode(fa.handle(), l);
      ASSERT_TRUE(path.has_value()) << c.what;
      EXPECT_EQ(ids(*path), c.path) << c.what;
    }
    EXPECT_EQ(fa.liveBlocks(), 0) << c.what;
  }
}

TEST(ViterbiTest, UnreachedPositionsGiveNoPath) {
  const std::vector<std::pair<uint32_t, std::vector<EdgeRow>>> cases = {
      {2, {{1, 2, 1.0f}}},                // position 1 is never reached
      {2, {}},                            // no edge at all
      {2, {{0, 1, -inf}, {1, 2, 1.0f}}},  // reached only at -inf
      {3, {{0, 1, 1.0f}, {2, 3, 1.0f}}},  // a gap in the middle
      {2, {{0, 1, inf}, {1, 2, -inf}}},   // the only total is NaN
  };
  for (const auto& [n, edges] : cases) {
    FailingAllocator fa;
    {
      Lattice l = build(fa, n, edges);
      auto path = decode(fa.handle(), l);
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error(), Error::NoPath);
    }
    EXPECT_EQ(fa.liveBlocks(), 0);
  }
}

TEST(ViterbiTest, AllocationFailuresFreeEverything) {
  // A short lattice keeps its positions on the stack and allocates only the
  // path; a long one allocates the positions' array first.
  std::vector<EdgeRow> long_specs;
  for (uint32_t p = 0; p < 100; ++p)
    long_specs.push_back({p, p + 1, 1.0f});
  std::vector<uint32_t> long_ids(100);
  for (uint32_t i = 0; i < 100; ++i)
    long_ids[i] = i;
  const struct {
    uint32_t n;
    std::vector<EdgeRow> rows;
    std::vector<uint32_t> path_ids;
    uint64_t allocations;
  } cases[] = {
      {3, {{0, 1, 1.0f}, {1, 3, 1.0f}, {0, 3, 1.0f}}, {0, 1}, 1},
      {100, long_specs, long_ids, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    FailingAllocator fa;
    Lattice l = build(fa, c.n, c.rows);
    const int64_t baseline = fa.liveBlocks();
    uint64_t k = 1;
    for (;; ++k) {
      fa.failAt(k);
      auto path = decode(fa.handle(), l);
      fa.neverFail();
      if (path.has_value()) {
        EXPECT_EQ(ids(*path), c.path_ids);
        break;
      }
      EXPECT_EQ(path.error(), Error::OutOfMemory);
      EXPECT_EQ(fa.liveBlocks(), baseline) << k;
    }
    EXPECT_EQ(k, c.allocations + 1);
  }
}

// The reference: every segmentation of positions 0..n enumerated, totals
// folded left to right in f32 exactly as the decoder adds them.
struct Reference {
  std::optional<float> total;  // none: no path reaches n
  std::vector<std::optional<float>> best;
};

Reference bruteForce(uint32_t n, const std::vector<EdgeRow>& edges) {
  Reference ref;
  ref.best.assign(n + 1, std::nullopt);
  ref.best[0] = 0.0f;
  // A prefix counts only while its total is neither NaN nor -inf: the decoder
  // never stores such a total, and never relaxes from an unreached position.
  std::function<void(uint32_t, float)> walk = [&](uint32_t pos, float total) {
    for (const EdgeRow& e : edges) {
      if (e.start != pos) continue;
      const float t = total + e.score;
      if (std::isnan(t) || t == -inf) continue;
      if (!ref.best[e.end] || t > *ref.best[e.end]) ref.best[e.end] = t;
      walk(e.end, t);
    }
  };
  walk(0, 0.0f);
  if (n == 0) {
    ref.total = 0.0f;
  } else {
    ref.total = ref.best[n];
  }
  return ref;
}

TEST(ViterbiTest, MatchesBruteForceOnRandomLattices) {
  const float scores[] = {1.0f, 1.0f,   2.0f, 0.5f, -1.0f, 0.1f, 0.2f,
                          0.3f, -10.0f, 3.0f, nan,  inf,   -inf};
  std::mt19937 rng(99);
  int no_path = 0;
  for (int round = 0; round < 3000; ++round) {
    const uint32_t n = rng() % 7;
    std::vector<EdgeRow> edges;
    const int count = n == 0 ? 0 : static_cast<int>(rng() % 12);
    const bool specials = rng() % 4 == 0;
    for (int i = 0; i < count; ++i) {
      const uint32_t s = rng() % n;
      const uint32_t e = s + 1 + rng() % std::min<uint32_t>(3, n - s);
      const size_t pick = rng() % (specials ? std::size(scores) : std::size(scores) - 3);
      edges.push_back({s, e, scores[pick]});
    }
    if (rng() % 2 == 0) {
      for (uint32_t p = 0; p < n; ++p)
        edges.push_back({p, p + 1, -10.0f});
    }

    FailingAllocator fa;
    Lattice l = build(fa, n, edges);
    auto path = decode(fa.handle(), l);
    const Reference ref = bruteForce(n, edges);
    if (!ref.total) {
      ASSERT_FALSE(path.has_value()) << round;
      EXPECT_EQ(path.error(), Error::NoPath);
      ++no_path;
      continue;
    }
    ASSERT_TRUE(path.has_value()) << round;
    // A complete path whose f32 total is the best of all segmentations.
    uint32_t pos = 0;
    float total = 0.0f;
    for (const QnEdge& e : *path) {
      ASSERT_EQ(e.start, pos) << round;
      total += e.score;
      pos = e.end;
    }
    ASSERT_EQ(pos, n) << round;
    EXPECT_EQ(std::bit_cast<uint32_t>(total), std::bit_cast<uint32_t>(*ref.total)) << round;
    // First wins: no edge before the chosen one in relaxation order (start
    // ascending, then insertion) reaches the same best total at its end.
    for (const QnEdge& chosen : *path) {
      const EdgeRow& c = edges[chosen.word_id];
      for (uint32_t i = 0; i < edges.size(); ++i) {
        const EdgeRow& e = edges[i];
        const bool earlier = e.start < c.start || (e.start == c.start && i < chosen.word_id);
        if (!earlier || e.end != c.end || !ref.best[e.start]) continue;
        EXPECT_FALSE(*ref.best[e.start] + e.score == *ref.best[c.end])
            << round << ": edge " << i << " ties the chosen edge " << chosen.word_id;
      }
    }
  }
  EXPECT_GT(no_path, 0);
}

}  // namespace
}  // namespace qn::viterbi
