// The lexicon trie: dynamic nodes, the double array, and both together.
#include "lexicon/trie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/failing_allocator.h"
#include "support/text_support.h"

namespace qn::trie {

// The packed layout of links, root entries and node headers.
struct TempTriePeer {
  using TableRef = TempTrie::TableRef;
  using LinkSlot = TempTrie::LinkSlot;
  using RootLink = TempTrie::RootLink;
  using Head = TempTrie::Head;
  static constexpr uint64_t max_slots = TempTrie::max_slots;
  static TableRef makeRef(uint64_t offset, uint32_t bits) {
    return TempTrie::makeRef(offset, bits);
  }
  static uint64_t refOffset(TableRef r) { return TempTrie::refOffset(r); }
  static uint32_t refBits(TableRef r) { return TempTrie::refBits(r); }
  static TempTrie::Target makeTarget(TableRef table, bool word) {
    return TempTrie::makeTarget(table, word);
  }
  static bool targetHasWord(TempTrie::Target t) { return TempTrie::targetHasWord(t); }
  static TableRef targetTable(TempTrie::Target t) { return TempTrie::targetTable(t); }
};

namespace {

using testing::encodeUtf8;
using testing::FailingAllocator;

Result<void> insert(TempTrie& t, const std::u32string& word, uint32_t id, float score = 1.0f,
                    uint16_t pos = 0) {
  const std::string bytes = encodeUtf8(word);
  return t.insert(asBytes(bytes), id, score, pos);
}

// Follows the word from the root with child(); none when a step is missing.
std::optional<uint32_t> walk(const TempTrie& t, const std::u32string& word) {
  uint32_t node = 0;
  for (char32_t c : word) {
    auto next = t.child(node, static_cast<uint32_t>(c));
    if (!next) return std::nullopt;
    EXPECT_NE(*next, 0u) << "a lookup returned the root";
    node = *next;
  }
  return node;
}

struct Value {
  uint32_t word_id;
  float score;
  uint16_t pos_id;
  bool operator==(const Value&) const = default;
};

Value valueAt(const TempTrie& t, uint32_t node) {
  return {t.wordId(node), t.score(node), t.posId(node)};
}

struct DoubleArray {
  std::vector<DatValue> values;
  std::vector<uint32_t> alphabet;
  std::vector<uint32_t> base;
  std::vector<uint32_t> check;

  Result<void> loadInto(TempTrie& t) const { return t.loadDat(values, alphabet, base, check); }
};

// Builds a double array for a word set by first fit: the children of each
// state take the lowest BASE whose slots are all still free. Slot i is state
// i; slots no word reaches keep CHECK 0 and an empty value.
DoubleArray buildDoubleArray(const std::map<std::u32string, DatValue>& words) {
  DoubleArray da;
  std::set<uint32_t> cps;
  for (const auto& [w, v] : words) {
    cps.insert(w.begin(), w.end());
  }
  da.alphabet.assign(cps.begin(), cps.end());
  auto code = [&](uint32_t c) {
    return static_cast<uint32_t>(std::lower_bound(da.alphabet.begin(), da.alphabet.end(), c) -
                                 da.alphabet.begin() + 1);
  };
  struct Tmp {
    std::map<uint32_t, size_t> kids;  // code id -> Tmp index
    DatValue value{0, 0.0f};
  };
  std::vector<Tmp> tmp(1);
  for (const auto& [w, v] : words) {
    size_t at = 0;
    for (char32_t c : w) {
      const uint32_t k = code(static_cast<uint32_t>(c));
      auto it = tmp[at].kids.find(k);
      if (it == tmp[at].kids.end()) {
        tmp.emplace_back();
        it = tmp[at].kids.emplace(k, tmp.size() - 1).first;
      }
      at = it->second;
    }
    tmp[at].value = v;
  }
  std::vector<bool> used(1, true);  // slot 0 is the root
  auto grow = [&](size_t n) {
    if (used.size() < n) used.resize(n, false);
  };
  std::vector<std::pair<size_t, uint32_t>> queue = {{0, 0}};  // Tmp index, state
  da.base.assign(1, 0);
  da.check.assign(1, 0);
  da.values.assign(1, tmp[0].value);
  for (size_t qi = 0; qi < queue.size(); ++qi) {
    const auto [ti, s] = queue[qi];
    if (tmp[ti].kids.empty()) continue;
    uint32_t b = 0;
    for (;; ++b) {
      bool fits = true;
      for (const auto& [k, kid] : tmp[ti].kids) {
        if (b + k < used.size() && used[b + k]) fits = false;
      }
      if (fits) break;
    }
    da.base[s] = b;
    for (const auto& [k, kid] : tmp[ti].kids) {
      const uint32_t slot = b + k;
      grow(slot + 1);
      used[slot] = true;
      if (da.base.size() <= slot) {
        da.base.resize(slot + 1, 0);
        da.check.resize(slot + 1, 0);
        da.values.resize(slot + 1, DatValue{0, 0.0f});
      }
      da.check[slot] = s + 1;
      da.values[slot] = tmp[kid].value;
      queue.push_back({kid, slot});
    }
  }
  return da;
}

// A hand-made double array over the alphabet A, b, U+4E00 (code ids 1, 2, 3):
//   0 -A-> 1 -b-> 2,  0 -U+4E00-> 3 -A-> 4,  slot 5 free (CHECK 0).
DoubleArray handMade() {
  return {
      .values = {{0, 0.0f}, {10, 1.5f}, {11, 2.5f}, {12, 3.5f}, {13, 4.5f}, {0, 0.0f}},
      .alphabet = {0x41, 0x62, 0x4E00},
      .base = {0, 0, 0, 3, 0, 0},
      .check = {0, 1, 2, 1, 4, 0},
  };
}

TEST(FindCodeIdTest, BinarySearchOfTheAlphabet) {
  const std::vector<uint32_t> alphabet = {0x41, 0x62, 0x4E00};
  const std::pair<uint32_t, std::optional<uint32_t>> cases[] = {
      {0x41, 1},
      {0x62, 2},
      {0x4E00, 3},
      {0x42, std::nullopt},
      {0, std::nullopt},
      {0x40, std::nullopt},
      {0x4E01, std::nullopt},
      {0xFFFFFFFF, std::nullopt},
  };
  for (const auto& [cp, id] : cases) {
    EXPECT_EQ(findCodeId(alphabet, cp), id) << cp;
  }
  EXPECT_EQ(findCodeId({}, 0x41), std::nullopt);

  // A large alphabet with both ends of the u32 range: the comparison must be
  // unsigned.
  std::mt19937 rng(3);
  std::set<uint32_t> picked = {0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  while (picked.size() < 1000) {
    picked.insert(static_cast<uint32_t>(rng()));
  }
  const std::vector<uint32_t> big(picked.begin(), picked.end());
  for (size_t i = 0; i < big.size(); ++i) {
    ASSERT_EQ(findCodeId(big, big[i]), i + 1);
    if (big[i] != 0 && !picked.contains(big[i] - 1)) {
      ASSERT_EQ(findCodeId(big, big[i] - 1), std::nullopt);
    }
  }
}

// The trie's code ids, whether from its table or its search, are the search's
// answers over the stored alphabet, for every kind of alphabet a damaged file
// can hold; only a strictly ascending one with a code point below 0x110000
// gets the table.
TEST(CodeIdTest, AgreesWithTheSearchOnEveryAlphabet) {
  struct Case {
    const char* name;
    std::vector<uint32_t> alphabet;
    bool table;
  };
  std::vector<uint32_t> cjk;
  for (uint32_t cp = 0x4E00; cp < 0x9FFF; cp += 3)
    cjk.push_back(cp);
  const Case cases[] = {
      {"empty", {}, false},
      {"one", {0x41}, true},
      {"zero and page edges", {0, 0xFF, 0x100, 0x1FF, 0x10000, 0x10FFFF}, true},
      {"above the table", {0x41, 0x4E00, 0x110000, 0xFFFFFFFF}, true},
      {"only above the table", {0x110000, 0x7FFFFFFF}, false},
      {"every third ideograph", cjk, true},
      {"duplicate", {0x41, 0x62, 0x62, 0x4E00}, false},
      {"descending", {0x4E00, 0x62, 0x41}, false},
      {"one out of order", {0x41, 0x4E00, 0x62, 0x4E01}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DatValue> values(2, DatValue{0, 0.0f});
    const std::vector<uint32_t> base = {0, 0};
    const std::vector<uint32_t> check = {0, 0};
    FailingAllocator fa;
    auto t = TempTrie::init(fa.handle());
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->loadDat(values, c.alphabet, base, check));
    EXPECT_EQ(t->hasCodeTable(), c.table);
    std::set<uint32_t> probes = {0,      1,        0x7F,     0x80,     0xFF,      0x100,
                                 0xFFFF, 0x10FFFF, 0x110000, 0x110001, 0xFFFFFFFF};
    for (uint32_t cp : c.alphabet) {
      for (uint32_t d : {0u, 1u, 0xFFu, 0x100u})
        probes.insert({cp - d, cp + d});
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i)
      probes.insert(static_cast<uint32_t>(rng() % 0x120000));
    for (uint32_t cp : probes) {
      ASSERT_EQ(t->codeId(cp), findCodeId(c.alphabet, cp).value_or(0)) << cp;
    }
  }
}

TEST(TempTrieTest, NewTrieAndTheEmptyWord) {
  FailingAllocator fa;
  {
    auto t = TempTrie::init(fa.handle());
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->isEmpty());
    EXPECT_EQ(t->nodeCount(), 1u);
    EXPECT_EQ(valueAt(*t, 0), (Value{0, 0.0f, 0}));

    ASSERT_TRUE(insert(*t, U"", 7, 0.5f, 2));
    EXPECT_EQ(valueAt(*t, 0), (Value{7, 0.5f, 2}));
    EXPECT_TRUE(t->isEmpty());  // the root's values do not count
    EXPECT_EQ(t->nodeCount(), 1u);
    for (uint32_t cp = 0; cp <= 0x110000; ++cp) {
      ASSERT_EQ(t->child(0, cp), std::nullopt) << cp;
    }
    EXPECT_EQ(t->child(0, 0xFFFFFFFF), std::nullopt);
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(TempTrieTest, InsertMakesOneNodePerNewCodePoint) {
  FailingAllocator fa;
  auto t = TempTrie::init(fa.handle());
  ASSERT_TRUE(t);
  ASSERT_TRUE(insert(*t, U"ab", 5, 2.0f, 3));
  EXPECT_EQ(t->child(0, 'a'), 1u);
  EXPECT_EQ(t->child(1, 'b'), 2u);
  EXPECT_EQ(valueAt(*t, 2), (Value{5, 2.0f, 3}));
  EXPECT_EQ(t->wordId(1), 0u);
  EXPECT_FALSE(t->isEmpty());

  // A common prefix is shared.
  ASSERT_TRUE(insert(*t, U"ac", 6));
  EXPECT_EQ(t->nodeCount(), 4u);
  EXPECT_EQ(t->child(1, 'c'), 3u);
  EXPECT_EQ(t->linkCount(1), 2u);

  // Inserting again replaces all three values and allocates nothing.
  const uint64_t before = fa.attempts();
  ASSERT_TRUE(insert(*t, U"ab", 9, -1.0f, 0));
  EXPECT_EQ(fa.attempts(), before);
  EXPECT_EQ(t->nodeCount(), 4u);
  EXPECT_EQ(valueAt(*t, 2), (Value{9, -1.0f, 0}));

  // A node index beyond the node list is simply not there.
  EXPECT_EQ(t->child(4, 'a'), std::nullopt);
  EXPECT_EQ(t->child(0xFFFFFFFF, 'a'), std::nullopt);
}

TEST(TempTrieTest, MalformedWordKeepsNodesAndWritesNoValues) {
  FailingAllocator fa;
  auto t = TempTrie::init(fa.handle());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->insert(asBytes("\xFF"), 1, 1.0f, 1).error(), Error::InvalidUtf8);
  EXPECT_EQ(t->nodeCount(), 1u);
  EXPECT_TRUE(t->isEmpty());

  EXPECT_EQ(t->insert(asBytes("ab\xFF"), 1, 1.0f, 1).error(), Error::InvalidUtf8);
  EXPECT_EQ(t->nodeCount(), 3u);
  EXPECT_EQ(t->wordId(0), 0u);
  EXPECT_EQ(t->wordId(1), 0u);
  EXPECT_EQ(t->wordId(2), 0u);
  EXPECT_FALSE(t->isEmpty());

  // Along a path that holds a word, the word's values stay.
  ASSERT_TRUE(insert(*t, U"ab", 5, 2.0f, 3));
  EXPECT_EQ(t->insert(asBytes("ab\xE4\xB8"), 6, 9.0f, 9).error(), Error::InvalidUtf8);
  EXPECT_EQ(valueAt(*t, 2), (Value{5, 2.0f, 3}));
  EXPECT_EQ(t->nodeCount(), 3u);
}

// Random word sets against std::map, once with dynamic nodes only and once
// with a double array that later insertions extend. Words mix 1- to 4-byte
// code points, re-insert present words and leave the double array's
// alphabet.
class TrieReferenceTest : public ::testing::TestWithParam<bool> {};

TEST_P(TrieReferenceTest, AgreesWithMap) {
  const bool with_double_array = GetParam();
  std::mt19937 rng(with_double_array ? 11 : 12);
  const std::vector<uint32_t> dat_pool = {'a', 'b', 'c', 0xE9, 0x4E00, 0x4E01, 0x1F300};
  const std::vector<uint32_t> insert_pool = {'a',    'b',    'z',     0xE9,
                                             0x4E00, 0x4E02, 0x1F300, 0x10FFFF};
  auto randomWord = [&](const std::vector<uint32_t>& pool) {
    std::u32string w(rng() % 6, U'\0');
    for (char32_t& c : w) {
      c = static_cast<char32_t>(pool[rng() % pool.size()]);
    }
    return w;
  };
  auto prefixes = [](const auto& words) {
    std::set<std::u32string> out;
    for (const auto& [w, v] : words) {
      for (size_t n = 1; n <= w.size(); ++n) {
        out.insert(w.substr(0, n));
      }
    }
    return out;
  };

  FailingAllocator fa;
  {
    auto t = TempTrie::init(fa.handle());
    ASSERT_TRUE(t);
    std::map<std::u32string, Value> ref;
    std::map<std::u32string, DatValue> dat_words;
    size_t states = 1;
    if (with_double_array) {
      for (int i = 0; i < 300; ++i) {
        dat_words[randomWord(dat_pool)] = DatValue{static_cast<uint32_t>(i + 1), i * 0.25f};
      }
      const DoubleArray da = buildDoubleArray(dat_words);
      ASSERT_TRUE(da.loadInto(*t));
      states = da.values.size();
      EXPECT_EQ(t->nodeCount(), states);
      for (const auto& [w, v] : dat_words) {
        ref[w] = Value{v.word_id, v.score, 0};
      }
    }
    std::map<std::u32string, Value> inserted;
    for (int i = 0; i < 600; ++i) {
      const std::u32string w = randomWord(insert_pool);
      const Value v{static_cast<uint32_t>(1000 + i), i * 0.5f, static_cast<uint16_t>(i % 7)};
      ASSERT_TRUE(insert(*t, w, v.word_id, v.score, v.pos_id));
      ref[w] = v;
      inserted[w] = v;
    }

    // Each prefix of an inserted word that the double array lacks is exactly
    // one new node.
    const auto dat_prefixes = prefixes(dat_words);
    size_t fresh = 0;
    for (const auto& p : prefixes(inserted)) {
      fresh += dat_prefixes.contains(p) ? 0 : 1;
    }
    EXPECT_EQ(t->nodeCount(), states + fresh);

    // Lookups never allocate.
    const uint64_t attempts = fa.attempts();
    fa.failAt(1, /*sticky=*/true);
    for (const auto& [w, v] : ref) {
      auto node = walk(*t, w);
      ASSERT_TRUE(node) << encodeUtf8(w);
      EXPECT_EQ(valueAt(*t, *node), v) << encodeUtf8(w);
      if (with_double_array && !dat_prefixes.contains(w) && !w.empty()) {
        EXPECT_GE(*node, states) << encodeUtf8(w);
      }
    }
    for (int i = 0; i < 3000; ++i) {
      const std::u32string w = randomWord(i % 2 ? insert_pool : dat_pool);
      auto node = walk(*t, w);
      if (ref.contains(w)) {
        EXPECT_TRUE(node) << encodeUtf8(w);
      } else if (node) {
        EXPECT_EQ(t->wordId(*node), 0u) << encodeUtf8(w);
      }
    }
    EXPECT_FALSE(t->isEmpty());
    EXPECT_EQ(fa.attempts(), attempts);
    fa.neverFail();
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

INSTANTIATE_TEST_SUITE_P(Halves, TrieReferenceTest, ::testing::Bool(),
                         [](const auto& half) { return half.param ? "DoubleArray" : "Dynamic"; });

TEST(DoubleArrayTest, TransitionsAndValuesOfHandMadeArray) {
  FailingAllocator fa;
  auto t = TempTrie::init(fa.handle());
  ASSERT_TRUE(t);
  DoubleArray da = handMade();
  ASSERT_TRUE(da.loadInto(*t));
  // The trie keeps its own copies.
  for (auto* v : {&da.alphabet, &da.base, &da.check}) {
    std::fill(v->begin(), v->end(), 0xABABABAB);
  }
  da.values.assign(da.values.size(), DatValue{77, 7.0f});

  EXPECT_EQ(t->nodeCount(), 6u);
  EXPECT_FALSE(t->isEmpty());
  const uint32_t none = 0xFFFFFFFF;  // marks "no transition" in the table
  const struct {
    uint32_t state, cp, want;
  } cases[] = {
      {0, 'A', 1},       {0, 'b', none}, {0, 0x4E00, 3},    {0, 'B', none}, {0, 'a', none},
      {1, 'A', none},    {1, 'b', 2},    {1, 0x4E00, none}, {2, 'A', none}, {2, 'b', none},
      {2, 0x4E00, none}, {3, 'A', 4},    {3, 'b', none},  // lands on the free slot 5: CHECK 0
      {3, 0x4E00, none},                                  // lands past the end of CHECK
      {4, 'A', none},    {5, 'A', none}, {5, 'b', none},    {6, 'A', none}, {0xFFFFFFFF, 'A', none},
  };
  for (const auto& c : cases) {
    const auto want = c.want == none ? std::nullopt : std::optional<uint32_t>(c.want);
    EXPECT_EQ(t->datChild(c.state, c.cp), want) << c.state << " " << c.cp;
    EXPECT_EQ(t->child(c.state, c.cp), want) << c.state << " " << c.cp;
  }
  const Value states[] = {{0, 0.0f, 0},  {10, 1.5f, 0}, {11, 2.5f, 0},
                          {12, 3.5f, 0}, {13, 4.5f, 0}, {0, 0.0f, 0}};
  for (uint32_t s = 0; s < 6; ++s) {
    EXPECT_EQ(valueAt(*t, s), states[s]) << s;
  }
}

// Whatever BASE holds, a slot with CHECK 0 is never a transition.
TEST(DoubleArrayTest, CheckZeroNeverMatches) {
  FailingAllocator fa;
  for (uint32_t b : {0u, 1u, 2u, 3u, 5u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    auto t = TempTrie::init(fa.handle());
    ASSERT_TRUE(t);
    DoubleArray da = handMade();
    da.base.assign(6, b);
    da.check.assign(6, 0);
    ASSERT_TRUE(da.loadInto(*t));
    for (uint32_t s = 0; s < 6; ++s) {
      for (uint32_t cp : da.alphabet) {
        ASSERT_EQ(t->child(s, cp), std::nullopt) << b;
      }
    }
  }
}

// BASE[s] + k past 2^32 - 1 must not wrap around to a slot whose CHECK
// names s.
TEST(DoubleArrayTest, TargetBeyondU32IsNoTransition) {
  FailingAllocator fa;
  auto t = TempTrie::init(fa.handle());
  ASSERT_TRUE(t);
  const DoubleArray da = {
      .values = {{0, 0.0f}, {5, 1.0f}, {6, 2.0f}},
      .alphabet = {0x41, 0x62, 0x4E00},
      .base = {0, 0xFFFFFFFF, 0xFFFFFFFE},
      .check = {0, 1, 2},
  };
  // The trap is armed: in 32 bits, state 1 by U+4E00 (code id 3) reaches
  // slot 2, whose CHECK names state 1.
  ASSERT_EQ(static_cast<uint32_t>(da.base[1] + 3u), 2u);
  ASSERT_EQ(da.check[2], 1u + 1u);
  ASSERT_TRUE(da.loadInto(*t));
  EXPECT_EQ(t->child(0, 'A'), 1u);
  for (uint32_t s : {1u, 2u}) {
    for (uint32_t cp : da.alphabet) {
      EXPECT_EQ(t->child(s, cp), std::nullopt) << s << " " << cp;
    }
  }
}

TEST(DoubleArrayTest, ZeroStatesLeaveNoNode) {
  FailingAllocator fa;
  {
    auto t = TempTrie::init(fa.handle());
    ASSERT_TRUE(t);
    ASSERT_TRUE(insert(*t, U"ab", 1));
    ASSERT_TRUE(t->loadDat({}, {}, {}, {}));
    EXPECT_EQ(t->nodeCount(), 0u);
    EXPECT_FALSE(t->isEmpty());
    for (uint32_t n : {0u, 1u, 2u}) {
      for (uint32_t cp : {0u, uint32_t{'a'}, uint32_t{'b'}}) {
        EXPECT_EQ(t->child(n, cp), std::nullopt);
      }
    }
    // Neither the system nor this trie inserts into a trie without a root,
    // and a double array is loaded once.
    EXPECT_EQ(insert(*t, U"a", 1).error(), Error::InvalidState);
    EXPECT_EQ(insert(*t, U"", 1).error(), Error::InvalidState);
    EXPECT_EQ(handMade().loadInto(*t).error(), Error::InvalidState);
    EXPECT_EQ(t->nodeCount(), 0u);
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(DoubleArrayTest, LoadReplacesInsertedWordsAndIsRefusedTwice) {
  FailingAllocator fa;
  {
    auto t = TempTrie::init(fa.handle());
    ASSERT_TRUE(t);
    ASSERT_TRUE(insert(*t, U"A", 99, 9.0f, 7));
    ASSERT_TRUE(insert(*t, U"x", 98));
    ASSERT_TRUE(insert(*t, U"AbAb", 97));
    ASSERT_TRUE(handMade().loadInto(*t));
    EXPECT_EQ(t->nodeCount(), 6u);
    for (uint32_t s = 0; s < 6; ++s) {
      EXPECT_EQ(t->linkCount(s), 0u);
    }
    EXPECT_EQ(walk(*t, U"x"), std::nullopt);
    EXPECT_EQ(walk(*t, U"AbA"), std::nullopt);
    EXPECT_EQ(valueAt(*t, *walk(*t, U"A")), (Value{10, 1.5f, 0}));
    // The old nodes and links are gone: the states' units, the room for
    // their part-of-speech ids, the alphabet and the code table remain.
    EXPECT_EQ(fa.liveBlocks(), 4);

    DoubleArray other = handMade();
    other.values[1].word_id = 55;
    EXPECT_EQ(other.loadInto(*t).error(), Error::InvalidState);
    EXPECT_EQ(t->wordId(1), 10u);
    EXPECT_EQ(t->child(0, 'A'), 1u);
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(DoubleArrayTest, InsertionAfterLoadContinuesAmongDynamicNodes) {
  FailingAllocator fa;
  auto t = TempTrie::init(fa.handle());
  ASSERT_TRUE(t);
  ASSERT_TRUE(handMade().loadInto(*t));

  // Ends on a state: its values, part-of-speech id included, are replaced,
  // with every allocation refused: the load made the room for the first
  // non-zero part-of-speech id on a state.
  fa.failAt(1, /*sticky=*/true);
  ASSERT_TRUE(insert(*t, U"Ab", 21, 7.5f, 3));
  ASSERT_TRUE(insert(*t, U"\u4E00A", 26, 1.0f, 4));
  ASSERT_TRUE(insert(*t, U"", 27, 2.0f, 5));
  EXPECT_EQ(fa.failures(), 0u);
  fa.neverFail();
  EXPECT_EQ(t->nodeCount(), 6u);
  EXPECT_EQ(valueAt(*t, 0), (Value{27, 2.0f, 5}));
  EXPECT_EQ(valueAt(*t, 2), (Value{21, 7.5f, 3}));
  EXPECT_EQ(valueAt(*t, 4), (Value{26, 1.0f, 4}));

  const struct {
    std::u32string word;
    uint32_t parent;  // where the word leaves the double array
    uint32_t node;    // the new node
  } cases[] = {
      {U"AbA", 2, 6},       // state 2 has no transitions at all
      {U"AA", 1, 7},        // A is in the alphabet, but state 1 has no transition by it
      {U"Az", 1, 8},        // z is not in the alphabet
      {U"AbAb", 6, 9},      // continues below a dynamic node
      {U"\u4E00b", 3, 10},  // would land on the free slot 5
      {U"z", 0, 11},        // leaves at the root
  };
  uint32_t id = 30;
  for (const auto& c : cases) {
    ASSERT_TRUE(insert(*t, c.word, ++id));
    const uint32_t cp = static_cast<uint32_t>(c.word.back());
    EXPECT_EQ(t->child(c.parent, cp), c.node) << encodeUtf8(c.word);
    EXPECT_EQ(t->datChild(c.parent, cp), std::nullopt) << encodeUtf8(c.word);
    EXPECT_EQ(walk(*t, c.word), c.node);
    EXPECT_EQ(t->wordId(c.node), id);
  }
  EXPECT_EQ(t->nodeCount(), 12u);
  EXPECT_EQ(t->linkCount(1), 2u);
  // The double array's own words are untouched.
  EXPECT_EQ(walk(*t, U"A"), 1u);
  EXPECT_EQ(walk(*t, U"\u4E00"), 3u);
  EXPECT_EQ(t->wordId(3), 12u);
}

// Nodes with up to thousands of links, whose tables move many times while
// other tables take the places they leave, against a map of links made with
// childOrCreate(): every link is found from its node, no other code point
// finds one, and the link counts are right. Code points run from ASCII to
// above Unicode (which the root's own table does not hold), and parents
// include double-array states, before and after their transitions.
TEST(TempTrieTest, ManyLinksPerNodeAgreeWithAReference) {
  for (bool with_dat : {false, true}) {
    SCOPED_TRACE(with_dat);
    FailingAllocator fa;
    {
      auto t = TempTrie::init(fa.handle());
      ASSERT_TRUE(t);
      if (with_dat) {
        ASSERT_TRUE(handMade().loadInto(*t));
      }
      std::mt19937 rng(with_dat ? 21 : 22);
      auto codepoint = [&]() -> uint32_t {
        switch (rng() % 4) {
          case 0:
            return 'A' + rng() % 40;
          case 1:
            return 0x4E00 + rng() % 3000;
          case 2:
            return 0x10FF00 + rng() % 512;  // on both sides of 0x110000
          default:
            return static_cast<uint32_t>(rng());
        }
      };
      std::map<std::pair<uint32_t, uint32_t>, uint32_t> links;
      std::map<uint32_t, size_t> counts;
      std::vector<uint32_t> nodes;
      for (uint32_t n = 0; n < t->nodeCount(); ++n)
        nodes.push_back(n);
      const std::vector<uint32_t> hubs(nodes.begin(), nodes.end());
      for (int i = 0; i < 30000; ++i) {
        const uint32_t parent =
            i % 3 == 0 ? nodes[rng() % nodes.size()] : hubs[rng() % hubs.size()];
        const uint32_t cp = codepoint();
        const auto dat = t->datChild(parent, cp);
        const size_t before = t->nodeCount();
        auto got = t->childOrCreate(parent, cp);
        ASSERT_TRUE(got);
        if (dat) {
          ASSERT_EQ(*got, *dat);
          continue;
        }
        const auto [it, made] = links.try_emplace({parent, cp}, *got);
        if (made) {
          ASSERT_EQ(*got, before) << i;
          ++counts[parent];
          nodes.push_back(*got);
        } else {
          ASSERT_EQ(*got, it->second) << i;
          ASSERT_EQ(t->nodeCount(), before);
        }
      }
      EXPECT_GT(counts[0], 1000u);
      for (const auto& [key, node] : links)
        ASSERT_EQ(t->child(key.first, key.second), node);
      for (uint32_t n : nodes)
        ASSERT_EQ(t->linkCount(n), counts.contains(n) ? counts[n] : 0u) << n;
      for (int i = 0; i < 30000; ++i) {
        const uint32_t parent = nodes[rng() % nodes.size()];
        const uint32_t cp = codepoint();
        if (links.contains({parent, cp}) || t->datChild(parent, cp)) continue;
        ASSERT_EQ(t->child(parent, cp), std::nullopt) << parent << " " << cp;
      }
    }
    EXPECT_EQ(fa.liveBlocks(), 0);
  }
}

// Link slots, the root's table and node headers keep table places and slot
// indexes past the 2^27 slots that links once stopped at, past 2^32, and up
// to the last slot a trie can use; tables of 2^21 slots, full, beside them.
// (A trie that really goes past 2^27 links is in trie_large_test.cc.)
TEST(TempTrieTest, TablePlacesPastTwoToTheThirtyTwo) {
  constexpr uint64_t full_table = 1'572'864;  // links in a full table of 2^21 slots
  const uint64_t offsets[] = {1,
                              (uint64_t{1} << 27) - 1,
                              uint64_t{1} << 27,
                              (uint64_t{1} << 27) + 1,
                              (uint64_t{1} << 32) - 1,
                              uint64_t{1} << 32,
                              (uint64_t{1} << 32) + 4,
                              TempTriePeer::max_slots - 1};
  for (const uint64_t offset : offsets) {
    for (const uint32_t bits : {0u, 1u, 2u, 21u}) {
      SCOPED_TRACE(::testing::Message() << offset << " " << bits);
      const TempTriePeer::TableRef ref = TempTriePeer::makeRef(offset, bits);
      EXPECT_EQ(TempTriePeer::refOffset(ref), offset);
      EXPECT_EQ(TempTriePeer::refBits(ref), bits);

      for (const bool word : {false, true}) {
        const TempTriePeer::LinkSlot slot{0x10FFFF, 0xFFFFFFFF,
                                          TempTriePeer::makeTarget(ref, word)};
        EXPECT_EQ(slot.codepoint, 0x10FFFFu);
        EXPECT_EQ(slot.node, 0xFFFFFFFFu);
        EXPECT_EQ(slot.hasWord(), word);
        EXPECT_EQ(slot.table(), ref);

        const TempTriePeer::RootLink root{0xFFFFFFFF, slot.target};
        EXPECT_EQ(root.node, 0xFFFFFFFFu);
        EXPECT_EQ(TempTriePeer::targetHasWord(root.target), word);
        EXPECT_EQ(TempTriePeer::targetTable(root.target), ref);
      }

      const TempTriePeer::Head head{ref, full_table, offset};
      EXPECT_EQ(head.table, ref);
      EXPECT_EQ(head.count, full_table);
      EXPECT_EQ(head.incoming, offset);
    }
  }
}

TEST(TempTrieAllocationTest, InitFailureLeavesNothing) {
  FailingAllocator fa;
  fa.failAt(1);
  auto t = TempTrie::init(fa.handle());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), Error::OutOfMemory);
  EXPECT_EQ(fa.liveBlocks(), 0);
  auto u = TempTrie::init(fa.handle());
  ASSERT_TRUE(u);
  EXPECT_EQ(fa.failures(), 1u);
}

// Every allocation of an insertion fails in turn. The nodes made before the
// failure stay (with no word on them), possibly one node without a link, and
// the trie stays usable.
TEST(TempTrieAllocationTest, InsertSweepKeepsWhatWasMade) {
  const std::u32string word = U"abc\u00E9\u4E00\U0001F300d";
  bool saw_orphan = false, saw_linked = false;
  for (uint64_t k = 1;; ++k) {
    SCOPED_TRACE(k);
    FailingAllocator fa;
    {
      auto t = TempTrie::init(fa.handle());
      ASSERT_TRUE(t);
      ASSERT_TRUE(insert(*t, U"ab", 1, 1.0f, 1));
      ASSERT_TRUE(insert(*t, U"a\u4E00", 2, 2.0f, 2));
      ASSERT_EQ(t->nodeCount(), 4u);
      fa.failAt(k);
      auto r = insert(*t, word, 3, 3.0f, 3);
      if (r) {
        // The node list alone grows twice on the way.
        EXPECT_GT(k, 2u);
        EXPECT_EQ(t->nodeCount(), 9u);
        break;
      }
      EXPECT_EQ(r.error(), Error::OutOfMemory);
      EXPECT_EQ(valueAt(*t, *walk(*t, U"ab")), (Value{1, 1.0f, 1}));
      EXPECT_EQ(valueAt(*t, *walk(*t, U"a\u4E00")), (Value{2, 2.0f, 2}));
      size_t depth = 0;
      uint32_t node = 0;
      while (depth < word.size()) {
        auto next = t->child(node, static_cast<uint32_t>(word[depth]));
        if (!next) break;
        node = *next;
        ++depth;
      }
      ASSERT_GE(depth, 2u);
      ASSERT_LT(depth, word.size());
      for (size_t d = 3; d <= depth; ++d) {
        EXPECT_EQ(t->wordId(*walk(*t, word.substr(0, d))), 0u);
      }
      const size_t made = depth - 2;
      const size_t orphans = t->nodeCount() - 4 - made;
      ASSERT_LE(orphans, 1u);
      (orphans ? saw_orphan : saw_linked) = true;

      fa.neverFail();
      ASSERT_TRUE(insert(*t, word, 3, 3.0f, 3));
      EXPECT_EQ(valueAt(*t, *walk(*t, word)), (Value{3, 3.0f, 3}));
      EXPECT_EQ(t->nodeCount(), 9u + orphans);  // nothing was rolled back
    }
    EXPECT_EQ(fa.liveBlocks(), 0);
  }
  EXPECT_TRUE(saw_orphan);
  EXPECT_TRUE(saw_linked);
}

// A node's links fill its own table, which moves to one twice its size when
// it is three quarters full. Every allocation of an insertion into a node
// with many links (16, 32 and 200 before, so that some insertions move the
// table and some do not) fails in turn: the links already there are all
// still found, the new word has no value, at most the two new nodes stay,
// and the insertion succeeds once allocation does.
TEST(TempTrieAllocationTest, WideNodeSweepKeepsEveryLinkFindable) {
  for (uint32_t before : {16u, 32u, 200u}) {
    SCOPED_TRACE(before);
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE(k);
      FailingAllocator fa;
      {
        auto t = TempTrie::init(fa.handle());
        ASSERT_TRUE(t);
        for (uint32_t i = 0; i < before; ++i) {
          ASSERT_TRUE(insert(*t, std::u32string{char32_t(0x4E00 + i), U'x'}, i + 1, 0.5f, 2));
        }
        const size_t nodes = t->nodeCount();
        const std::u32string word = {char32_t(0x4E00 + before), U'y'};
        fa.failAt(k);
        auto r = insert(*t, word, 999, 1.0f, 3);
        fa.neverFail();
        if (!r) {
          EXPECT_EQ(r.error(), Error::OutOfMemory);
          const auto made = walk(*t, word);
          if (made) {
            EXPECT_EQ(t->wordId(*made), 0u);
          }
          EXPECT_LE(t->nodeCount(), nodes + 2);
          ASSERT_TRUE(insert(*t, word, 999, 1.0f, 3));
        }
        EXPECT_EQ(t->linkCount(0), before + 1);
        for (uint32_t i = 0; i < before; ++i) {
          const auto n = walk(*t, std::u32string{char32_t(0x4E00 + i), U'x'});
          ASSERT_TRUE(n) << i;
          EXPECT_EQ(valueAt(*t, *n), (Value{i + 1, 0.5f, 2}));
        }
        EXPECT_EQ(valueAt(*t, *walk(*t, word)), (Value{999, 1.0f, 3}));
        EXPECT_EQ(t->child(0, 'x'), std::nullopt);
        if (r) break;
      }
      EXPECT_EQ(fa.liveBlocks(), 0);
    }
  }
}

// Every allocation of loadDat fails in turn: no node at all when room for the
// nodes cannot be made, otherwise the states with the arrays copied before
// the failure, each whole, the later ones empty; no lookup finds anything.
// BASE and CHECK share the nodes' room, so only the alphabet's copy can fail
// once the nodes are made.
TEST(TempTrieAllocationTest, LoadDatSweep) {
  const DoubleArray da = handMade();
  std::set<size_t> seen;  // 0: no node; 1 + number of arrays copied
  for (uint64_t k = 1;; ++k) {
    SCOPED_TRACE(k);
    FailingAllocator fa;
    {
      auto t = TempTrie::init(fa.handle());
      ASSERT_TRUE(t);
      ASSERT_TRUE(insert(*t, U"ab", 1));
      ASSERT_TRUE(insert(*t, U"c", 2));  // four nodes: the states need more room
      fa.failAt(k);
      auto r = da.loadInto(*t);
      if (r) {
        EXPECT_EQ(t->child(0, 'A'), 1u);
        break;
      }
      EXPECT_EQ(r.error(), Error::OutOfMemory);
      EXPECT_FALSE(t->isEmpty());
      if (t->nodeCount() == 0) {
        EXPECT_TRUE(t->datCodepoints().empty());
        EXPECT_TRUE(t->datBase().empty());
        EXPECT_TRUE(t->datCheck().empty());
        seen.insert(0);
      } else {
        ASSERT_EQ(t->nodeCount(), da.values.size());
        for (uint32_t s = 0; s < da.values.size(); ++s) {
          EXPECT_EQ(t->wordId(s), da.values[s].word_id);
          EXPECT_EQ(t->linkCount(s), 0u);
        }
        const DatColumn base = t->datBase();
        const DatColumn check = t->datCheck();
        const std::vector<uint32_t> got[] = {{t->datCodepoints().begin(), t->datCodepoints().end()},
                                             {base.begin(), base.end()},
                                             {check.begin(), check.end()}};
        const std::vector<uint32_t>* want[] = {&da.alphabet, &da.base, &da.check};
        size_t copied = 0;
        while (copied < 3 && !got[copied].empty()) {
          ++copied;
        }
        for (size_t i = 0; i < 3; ++i) {
          if (i < copied) {
            EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), want[i]->begin(), want[i]->end()));
          } else {
            EXPECT_TRUE(got[i].empty()) << i;
          }
        }
        seen.insert(1 + copied);
      }
      for (uint32_t s = 0; s < 7; ++s) {
        for (uint32_t cp : {uint32_t{'A'}, uint32_t{'b'}, uint32_t{0x4E00}, uint32_t{'a'}}) {
          EXPECT_EQ(t->child(s, cp), std::nullopt) << s << " " << cp;
        }
      }
      EXPECT_EQ(da.loadInto(*t).error(), Error::InvalidState);
    }
    EXPECT_EQ(fa.liveBlocks(), 0);
  }
  EXPECT_EQ(seen, (std::set<size_t>{0, 1}));
}

}  // namespace
}  // namespace qn::trie
