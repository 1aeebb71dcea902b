/*
 * Checks the status codes and the life of an engine, from qn_engine_new to qn_engine_free. The
 * tests call the C functions and use fromHandle to reach the Engine behind the opaque handle,
 * whose counter, plugins and tokenizer they inspect. Where memory matters, a FailingAllocator is
 * installed for the scope of the test, and its live blocks must be back at zero once an engine is
 * freed or its creation has failed.
 */
#include "quennel_ffi/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quennel.h"
#include "support/engine_support.h"
#include "support/failing_allocator.h"
#include "support/text_support.h"

namespace qn::ffi {
namespace {

using qn::testing::collectTokens;
using qn::testing::TempFile;

// Never dereferenced. It tells a slot that the call left alone from one that it set to null.
QnEngine* const sentinel = reinterpret_cast<QnEngine*>(0x1);

TEST(StatusMessageTest, SevenTextsAndUnknownForTheRest) {
  struct Case {
    int status;
    const char* text;
  };
  // Known codes are 0 to 5 and 255. The other rows sit just outside those ranges, at -1, 6, 254
  // and 256.
  const Case cases[] = {
      {0, "ok"},
      {1, "invalid utf-8"},
      {2, "out of memory"},
      {3, "invalid config"},
      {4, "io error"},
      {5, "plugin error"},
      {255, "internal error"},
      {-1, "unknown status"},
      {6, "unknown status"},
      {254, "unknown status"},
      {256, "unknown status"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(qn_status_message(c.status), c.text) << c.status;
  // Static: the same text every time.
  EXPECT_EQ(qn_status_message(3), qn_status_message(3));
}

// Compared with plain numbers, so that renumbering the codes, which C callers may rely on, makes
// the test fail.
TEST(StatusFromErrorTest, MapsEveryError) {
  EXPECT_EQ(statusFromError(Error::OutOfMemory), 2);
  EXPECT_EQ(statusFromError(Error::InvalidUtf8), 1);
  EXPECT_EQ(statusFromError(Error::Plugin), 5);
  // Errors without a code of their own become 255, file errors included. The I/O status for a
  // dictionary that cannot be loaded therefore does not come from this mapping.
  for (Error e : {Error::NoPath, Error::Io, Error::FileNotFound, Error::InvalidState}) {
    EXPECT_EQ(statusFromError(e), 255) << static_cast<int>(e);
  }
}

TEST(EngineNewTest, NullConfigGivesAnEmptyEngine) {
  const EngineConfig no_paths{nullptr, nullptr};
  // The cast gives both list elements one type; a bare nullptr beside &no_paths would leave the
  // list's element type undeducible.
  for (const EngineConfig* config : {static_cast<const EngineConfig*>(nullptr), &no_paths}) {
    QnEngine* handle = sentinel;
    ASSERT_EQ(qn_engine_new(config, &handle), QN_STATUS_OK);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(handle, sentinel);
    const Engine& engine = *fromHandle(handle);
    EXPECT_TRUE(engine.plugins.empty());
    EXPECT_EQ(engine.next_word_id, 1u);
    EXPECT_TRUE(engine.tokenizer.isDictEmpty());
    qn_engine_free(handle);
  }
}

TEST(EngineNewTest, NullSlotIsRefusedWithoutReadingTheConfig) {
  // Opening either path would give an I/O error, so the invalid config status shows that the slot
  // is checked first.
  const EngineConfig missing{"/nonexistent/system.dict", "/nonexistent/user.dict"};
  EXPECT_EQ(qn_engine_new(nullptr, nullptr), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(qn_engine_new(&missing, nullptr), QN_STATUS_INVALID_CONFIG);
  // A config pointer that must not be read at all.
  EXPECT_EQ(qn_engine_new(reinterpret_cast<const EngineConfig*>(0x10), nullptr),
            QN_STATUS_INVALID_CONFIG);
}

TEST(EngineNewTest, DictionaryThatCannotBeLoadedFailsWithIoAndLeavesNull) {
  // Set to fail nothing here; it serves to count the blocks still held after each failed creation.
  testing::FailingAllocator fa;
  testing::ScopedProcessAllocator scope(fa);
  const EngineConfig configs[] = {
      {"/nonexistent/system.dict", nullptr},
      {nullptr, "/nonexistent/user.dict"},
      {"/nonexistent/system.dict", "/nonexistent/user.dict"},
  };
  for (const EngineConfig& config : configs) {
    QnEngine* handle = sentinel;
    EXPECT_EQ(qn_engine_new(&config, &handle), QN_STATUS_IO_ERROR);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(fa.liveBlocks(), 0);
  }
}

TEST(EngineNewTest, EveryAllocationFailureGivesOutOfMemoryAndLeavesNothing) {
  testing::FailingAllocator fa;
  testing::ScopedProcessAllocator scope(fa);
  // Any value other than OK will do, so that the loop is entered.
  int rc = QN_STATUS_OUT_OF_MEMORY;
  uint64_t k = 1;
  // If creation makes n allocations, rounds 1 to n each fail at a different one, and round n + 1
  // succeeds and ends the loop.
  for (; rc != QN_STATUS_OK; ++k) {
    ASSERT_LT(k, 1000u);
    QnEngine* handle = sentinel;
    fa.failAt(k);
    rc = qn_engine_new(nullptr, &handle);
    fa.neverFail();
    if (rc == QN_STATUS_OK) {
      ASSERT_NE(handle, nullptr);
      qn_engine_free(handle);
    } else {
      EXPECT_EQ(rc, QN_STATUS_OUT_OF_MEMORY) << "k=" << k;
      EXPECT_EQ(handle, nullptr) << "k=" << k;
    }
    // Covers both outcomes: after a success the engine was freed just above, after a failure the
    // call itself must have released everything.
    EXPECT_EQ(fa.liveBlocks(), 0) << "k=" << k;
  }
  // The engine record and both lexicons allocate at least once each.
  EXPECT_GE(k, 4u);
}

TEST(EngineFreeTest, NullIsIgnoredAndAnEngineLeavesNothing) {
  qn_engine_free(nullptr);
  testing::FailingAllocator fa;
  testing::ScopedProcessAllocator scope(fa);
  QnEngine* handle = nullptr;
  ASSERT_EQ(qn_engine_new(nullptr, &handle), QN_STATUS_OK);
  Engine& engine = *fromHandle(handle);
  // One word in each lexicon, so that the free has to release the contents of both.
  ASSERT_TRUE(engine.tokenizer.addWord(asBytes("ab"), 1, 1.0f, 0));
  ASSERT_TRUE(engine.tokenizer.addBaseWord(asBytes("cd"), 2, 1.0f, 0));
  // Without this, the zero checks below would also pass if the engine's memory never went through
  // this allocator.
  EXPECT_GT(fa.liveBlocks(), 0);
  qn_engine_free(handle);
  EXPECT_EQ(fa.liveBlocks(), 0);
  EXPECT_EQ(fa.liveBytes(), 0);
}

TEST(EngineNewTest, LoadsTheSystemDictionaryThenTheUserDictionary) {
  const TempFile system("\xE4\xB8\x80\xE4\xB8\x80 5.0\n");  // two U+4E00
  const TempFile user("ab 4.0\n");                          // above the term run's 3.0
  const EngineConfig config{system.path(), user.path()};
  QnEngine* handle = nullptr;
  ASSERT_EQ(qn_engine_new(&config, &handle), QN_STATUS_OK);
  // Split in two because "\x80ab" would be read as one long hex escape.
  const std::string text =
      "\xE4\xB8\x80\xE4\xB8\x80"
      "ab";
  std::vector<QnToken> tokens;
  // The vector's address is passed through to collectTokens, which fills it.
  ASSERT_EQ(qn_tokenize(handle, text.data(), text.size(), 0, collectTokens, &tokens), QN_STATUS_OK);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].source, QN_SOURCE_BASE_LEXICON);
  EXPECT_EQ(tokens[0].word_id, 1u);  // the system dictionary takes the first ids
  EXPECT_EQ(tokens[1].source, QN_SOURCE_USER_LEXICON);
  EXPECT_EQ(tokens[1].word_id, 2u);
  // Two dictionary words spent ids 1 and 2; tokenizing spends none.
  EXPECT_EQ(fromHandle(handle)->next_word_id, 3u);
  qn_engine_free(handle);
}

// Out of memory while a dictionary loads is still a failed load (4); before
// that it is 2. Either way the slot is NULL and nothing stays allocated.
TEST(EngineNewTest, EveryAllocationFailureWithDictionariesLeavesNothing) {
  const TempFile system("\xE4\xB8\x80\xE4\xB8\x80 5.0\nxyz\n");
  const TempFile user("ab 2.0\ncd\n");
  const EngineConfig config{system.path(), user.path()};
  // Some failures fell into the dictionary loads, and so gave 4.
  EXPECT_GT(testing::sweepEngineCreation(config), testing::engineCreationAllocations());
}

// Engines are independent: words of one are not seen by another.
TEST(EngineNewTest, EnginesShareNothing) {
  QnEngine* a = nullptr;
  QnEngine* b = nullptr;
  ASSERT_EQ(qn_engine_new(nullptr, &a), QN_STATUS_OK);
  ASSERT_EQ(qn_engine_new(nullptr, &b), QN_STATUS_OK);
  // Added to the base lexicon because isDictEmpty does not react to user words.
  ASSERT_TRUE(fromHandle(a)->tokenizer.addBaseWord(asBytes("ab"), 1, 1.0f, 0));
  EXPECT_FALSE(fromHandle(a)->tokenizer.isDictEmpty());
  EXPECT_TRUE(fromHandle(b)->tokenizer.isDictEmpty());
  qn_engine_free(a);
  qn_engine_free(b);
}

}  // namespace
}  // namespace qn::ffi
