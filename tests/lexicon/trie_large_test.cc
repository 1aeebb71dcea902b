// A trie past 2^27 links, where links once ran out of table offsets with
// memory left. It takes about 7 GB and half a minute, so CTest runs it only
// when asked for: ctest --test-dir build -C large -L large
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lexicon/trie.h"
#include "quennel_ffi/allocator.h"
#include "support/text_support.h"

namespace qn::trie {
namespace {

TEST(TrieLargeTest, TakesWordsPastTwoToTheTwentySevenLinks) {
  auto t = TempTrie::init(ffi::heapAllocator());
  ASSERT_TRUE(t);
  // Words of 2^20 + 1 code points, each from its own first character, so
  // that each makes a chain of its own: 130 of them need more than 2^27
  // links.
  constexpr uint32_t tail = uint32_t{1} << 20;
  constexpr uint32_t words = 130;
  static_assert(uint64_t{words} * (tail + 1) > (uint64_t{1} << 27));
  for (uint32_t i = 0; i < words; ++i) {
    const std::string word =
        testing::encodeUtf8(std::u32string(1, 0x4E00 + i)) + std::string(tail, 'a');
    ASSERT_TRUE(t->insert(asBytes(word), i + 1, static_cast<float>(i), 7)) << i;
  }
  EXPECT_EQ(t->nodeCount(), 1 + uint64_t{words} * (tail + 1));

  // Every word is there, end to end, and nothing beyond it.
  for (uint32_t i = 0; i < words; ++i) {
    SCOPED_TRACE(i);
    auto node = t->child(0, 0x4E00 + i);
    ASSERT_TRUE(node);
    for (uint32_t k = 0; k < tail; ++k) {
      ASSERT_EQ(t->wordId(*node), 0u);
      node = t->child(*node, 'a');
      ASSERT_TRUE(node) << k;
    }
    EXPECT_EQ(t->wordId(*node), i + 1);
    EXPECT_EQ(t->score(*node), static_cast<float>(i));
    EXPECT_EQ(t->posId(*node), 7);
    EXPECT_EQ(t->child(*node, 'a'), std::nullopt);
  }
}

}  // namespace
}  // namespace qn::trie
