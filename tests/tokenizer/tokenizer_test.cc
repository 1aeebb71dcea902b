// The Tokenizer's lexicon operations: creation and destruction of the two
// lexicons and the writes the dictionary readers make.
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quennel_ffi/allocator.h"
#include "support/failing_allocator.h"

namespace qn::tokenizer {
namespace {

using testing::FailingAllocator;
using trie::DatValue;
using trie::TempTrie;

// Records every allocation and release, in order, over the C heap.
class RecordingAllocator {
 public:
  struct Event {
    bool allocated;
    void* ptr;
  };

  Allocator handle() {
    static constexpr AllocatorOps ops = {allocateOp, resizeOp, releaseOp};
    return Allocator{this, &ops};
  }
  std::vector<Event> events;

 private:
  static void* allocateOp(void* ctx, size_t size, size_t alignment) {
    void* p = ffi::heapAllocator().allocate(size, alignment);
    static_cast<RecordingAllocator*>(ctx)->events.push_back({true, p});
    return p;
  }
  static void* resizeOp(void* ctx, void* ptr, size_t old_size, size_t new_size, size_t alignment) {
    auto* self = static_cast<RecordingAllocator*>(ctx);
    void* p = ffi::heapAllocator().resize(ptr, old_size, new_size, alignment);
    self->events.push_back({false, ptr});
    self->events.push_back({true, p});
    return p;
  }
  static void releaseOp(void* ctx, void* ptr, size_t size, size_t alignment) {
    static_cast<RecordingAllocator*>(ctx)->events.push_back({false, ptr});
    ffi::heapAllocator().release(ptr, size, alignment);
  }
};

std::optional<uint32_t> find(const TempTrie& t, std::u32string_view word) {
  uint32_t node = 0;
  for (char32_t c : word) {
    auto next = t.child(node, static_cast<uint32_t>(c));
    if (!next) return std::nullopt;
    node = *next;
  }
  return t.wordId(node) == 0 ? std::nullopt : std::optional<uint32_t>(t.wordId(node));
}

// The base lexicon is made first and destroyed last. Which block is whose
// shows when a double array goes into the base lexicon: the states get
// storage of their own and the block that init made for the root goes.
TEST(TokenizerAllocationBudgetTest, CreatesBaseThenUserAndDestroysUserThenBase) {
  RecordingAllocator rec;
  void* user_root = nullptr;
  std::vector<void*> base_blocks;
  {
    auto tok = Tokenizer::init(rec.handle());
    ASSERT_TRUE(tok);
    ASSERT_EQ(rec.events.size(), 2u);
    ASSERT_TRUE(rec.events[0].allocated && rec.events[1].allocated);
    void* first = rec.events[0].ptr;
    user_root = rec.events[1].ptr;

    const DatValue values[8] = {};
    const uint32_t zeros[8] = {};
    rec.events.clear();
    ASSERT_TRUE(tok->loadDatDict(values, {}, zeros, zeros));
    bool first_released = false;
    for (const auto& e : rec.events) {
      if (e.allocated) {
        base_blocks.push_back(e.ptr);
      } else {
        EXPECT_EQ(e.ptr, first);  // never the user's block
        first_released = true;
      }
    }
    EXPECT_TRUE(first_released);
    ASSERT_EQ(base_blocks.size(), 2u);  // the states' units and part-of-speech room
    rec.events.clear();
  }
  // Destruction releases the user's block before any of the base's.
  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_FALSE(rec.events[0].allocated);
  EXPECT_EQ(rec.events[0].ptr, user_root);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(rec.events[i].allocated);
    EXPECT_NE(std::find(base_blocks.begin(), base_blocks.end(), rec.events[i].ptr),
              base_blocks.end());
  }
}

TEST(TokenizerAllocationBudgetTest, InitSweepLeavesNothingAllocated) {
  for (uint64_t k = 1;; ++k) {
    FailingAllocator fa;
    fa.failAt(k);
    auto tok = Tokenizer::init(fa.handle());
    if (tok) {
      EXPECT_EQ(k, 3u);  // one root per lexicon
      EXPECT_TRUE(tok->isDictEmpty());
      break;
    }
    EXPECT_EQ(tok.error(), Error::OutOfMemory);
    EXPECT_EQ(fa.liveBlocks(), 0) << k;
  }
}

TEST(TokenizerTest, IsDictEmptyUntilTheBaseLexiconGrows) {
  FailingAllocator fa;
  {
    auto tok = Tokenizer::init(fa.handle());
    ASSERT_TRUE(tok);
    EXPECT_TRUE(tok->isDictEmpty());
    ASSERT_TRUE(tok->addWord(asBytes("ab"), 1, 1.0f, 0));
    EXPECT_TRUE(tok->isDictEmpty());  // the user lexicon does not count
    ASSERT_TRUE(tok->addBaseWord(asBytes(""), 2, 5.0f, 3));
    EXPECT_TRUE(tok->isDictEmpty());  // nor do the root's own values
    EXPECT_EQ(tok->base.wordId(0), 2u);
    EXPECT_EQ(tok->addBaseWord(asBytes("\xC0\x80"), 3, 1.0f, 0).error(), Error::InvalidUtf8);
    EXPECT_TRUE(tok->isDictEmpty());
    ASSERT_TRUE(tok->addBaseWord(asBytes("a"), 3, 1.0f, 0));
    EXPECT_FALSE(tok->isDictEmpty());
    ASSERT_TRUE(tok->addWord(asBytes("b"), 4, 1.0f, 0));
    EXPECT_FALSE(tok->isDictEmpty());
  }
  {
    auto tok = Tokenizer::init(fa.handle());
    ASSERT_TRUE(tok);
    ASSERT_TRUE(tok->loadDatDict({}, {}, {}, {}));  // even zero states
    EXPECT_FALSE(tok->isDictEmpty());
  }
  {
    auto tok = Tokenizer::init(fa.handle());
    ASSERT_TRUE(tok);
    const DatValue values[2] = {{0, 0.0f}, {7, 2.0f}};
    const uint32_t alphabet[1] = {0x4E00};
    const uint32_t base[2] = {0, 0};
    const uint32_t check[2] = {0, 1};
    ASSERT_TRUE(tok->loadDatDict(values, alphabet, base, check));
    EXPECT_FALSE(tok->isDictEmpty());
    EXPECT_EQ(find(tok->base, U"\u4E00"), 7u);
    EXPECT_EQ(find(tok->user, U"\u4E00"), std::nullopt);
    ASSERT_TRUE(tok->addWord(asBytes("\xE4\xB8\x80"), 8, 1.0f, 0));
  }
  // Lexicons holding words and a double array free everything.
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(TokenizerTest, LexiconsAreIndependent) {
  FailingAllocator fa;
  auto tok = Tokenizer::init(fa.handle());
  ASSERT_TRUE(tok);
  ASSERT_TRUE(tok->addBaseWord(asBytes("\xE4\xB8\x80\xE4\xBA\x8C"), 10, 1.0f, 1));
  ASSERT_TRUE(tok->addWord(asBytes("\xE4\xB8\x80\xE4\xBA\x8C"), 20, 2.0f, 2));
  ASSERT_TRUE(tok->addWord(asBytes("\xE4\xB8\x80\xE4\xBA\x8C"), 21, 3.0f, 4));  // replaces
  const auto b = tok->base.child(*tok->base.child(0, 0x4E00), 0x4E8C);
  const auto u = tok->user.child(*tok->user.child(0, 0x4E00), 0x4E8C);
  ASSERT_TRUE(b && u);
  EXPECT_EQ(tok->base.wordId(*b), 10u);
  EXPECT_EQ(tok->base.score(*b), 1.0f);
  EXPECT_EQ(tok->base.posId(*b), 1);
  EXPECT_EQ(tok->user.wordId(*u), 21u);
  EXPECT_EQ(tok->user.score(*u), 3.0f);
  EXPECT_EQ(tok->user.posId(*u), 4);
  EXPECT_EQ(tok->user.nodeCount(), 3u);
}

TEST(TokenizerTest, MalformedWordIsRefusedAndChangesNoWord) {
  FailingAllocator fa;
  auto tok = Tokenizer::init(fa.handle());
  ASSERT_TRUE(tok);
  ASSERT_TRUE(tok->addWord(asBytes("ab"), 1, 1.0f, 1));
  ASSERT_TRUE(tok->addWord(asBytes("a"), 2, 2.0f, 2));
  for (std::string_view bad : {"ab\xED\xA0\x80", "a\xFF", "\x80", "abc\xE4\xB8"}) {
    EXPECT_EQ(tok->addWord(asBytes(bad), 9, 9.0f, 9).error(), Error::InvalidUtf8);
    EXPECT_EQ(tok->addBaseWord(asBytes(bad), 9, 9.0f, 9).error(), Error::InvalidUtf8);
  }
  EXPECT_EQ(find(tok->user, U"ab"), 1u);
  EXPECT_EQ(find(tok->user, U"a"), 2u);
  EXPECT_EQ(find(tok->user, U"abc"), std::nullopt);  // its node stays, without a word
  EXPECT_EQ(tok->user.posId(*tok->user.child(0, 'a')), 2);
  EXPECT_EQ(find(tok->base, U"a"), std::nullopt);
  EXPECT_FALSE(tok->isDictEmpty());  // the base keeps the nodes made before the bad byte
}

}  // namespace
}  // namespace qn::tokenizer
