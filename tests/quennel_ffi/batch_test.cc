#include "quennel_ffi/batch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quennel.h"
#include "quennel_ffi/engine.h"
#include "support/failing_allocator.h"
#include "support/text_support.h"

namespace qn::ffi {
namespace {

using qn::testing::collectTokens;
using qn::testing::sameTokens;

using qn::testing::full_stop;
using qn::testing::ideograph;

// ---- a replaceable thread start that counts, fails on request and records
// which workers finished ----

struct StartLog {
  std::atomic<int> starts{0};
  std::atomic<int> finished{0};
  int fail_at = 0;  // 1-based start that fails; 0 = none
};
StartLog* g_log = nullptr;

struct Trampoline {
  void* (*body)(void*);
  void* arg;
};

void* runAndCount(void* p) {
  Trampoline t = *static_cast<Trampoline*>(p);
  delete static_cast<Trampoline*>(p);
  void* r = t.body(t.arg);
  g_log->finished.fetch_add(1);
  return r;
}

int countingStart(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  const int n = g_log->starts.fetch_add(1) + 1;
  if (n == g_log->fail_at) return EAGAIN;
  size_t stack = 0;
  pthread_attr_getstacksize(attr, &stack);
  EXPECT_EQ(stack, worker_stack_size);
  auto* t = new Trampoline{body, arg};
  const int rc = pthread_create(thread, attr, runAndCount, t);
  if (rc != 0) delete t;
  return rc;
}

class ScopedThreadStart {
 public:
  explicit ScopedThreadStart(StartLog& log) : saved_(thread_start) {
    g_log = &log;
    thread_start = countingStart;
  }
  ~ScopedThreadStart() {
    thread_start = saved_;
    g_log = nullptr;
  }

 private:
  ThreadStart saved_;
};

// ---- delivery ----

struct Got {
  uint32_t index;
  QnToken token;
};

struct Delivery {
  std::vector<Got> got;
  const char* const* texts = nullptr;
  const size_t* lens = nullptr;
  std::thread::id caller = std::this_thread::get_id();
  bool args_ok = true;
};

void collectBatch(uint32_t index, const QnToken* token, const char* text, size_t text_len,
                  void* user_data) {
  auto* d = static_cast<Delivery*>(user_data);
  if (text != d->texts[index] || text_len != d->lens[index] ||
      std::this_thread::get_id() != d->caller) {
    d->args_ok = false;
  }
  d->got.push_back({index, *token});
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override { makeEngine(); }
  void TearDown() override { freeEngine(); }

  // An engine made under a test allocator must go before that allocator.
  void freeEngine() {
    qn_engine_free(handle_);
    handle_ = nullptr;
  }

  void makeEngine() {
    ASSERT_EQ(qn_engine_new(nullptr, &handle_), QN_STATUS_OK);
    Engine& e = *fromHandle(handle_);
    ASSERT_TRUE(e.tokenizer.addWord(asBytes("ab"), 3, 4.0f, 1));
    ASSERT_TRUE(e.tokenizer.addBaseWord(asBytes(ideograph + ideograph), 4, 5.0f, 2));
  }

  // Texts of one to several segments, of different lengths.
  static std::vector<std::string> sampleTexts(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      std::string t;
      for (size_t j = 0; j <= i % 4; ++j) {
        t += (j % 2 == 0) ? "ab ab" + ideograph + ideograph + ideograph
                          : full_stop + "x" + std::to_string(i) + "!";
      }
      out.push_back(t);
    }
    return out;
  }

  // What qn_tokenize delivers for each text, with its status.
  std::vector<std::vector<QnToken>> singly(const std::vector<std::string>& texts, uint32_t mode,
                                           std::vector<int>* statuses = nullptr) {
    std::vector<std::vector<QnToken>> out;
    for (const std::string& t : texts) {
      std::vector<QnToken> tokens;
      const int rc = qn_tokenize(handle_, t.data(), t.size(), mode, collectTokens, &tokens);
      if (statuses != nullptr) statuses->push_back(rc);
      out.push_back(tokens);
    }
    return out;
  }

  struct Run {
    int rc;
    Delivery d;
  };

  Run batch(const std::vector<const char*>& ptrs, const std::vector<size_t>& lens, uint32_t mode,
            uint32_t max_threads) {
    Run r;
    r.d.texts = ptrs.data();
    r.d.lens = lens.data();
    r.rc = qn_tokenize_batch(handle_, ptrs.data(), lens.data(), ptrs.size(), mode, max_threads,
                             collectBatch, &r.d);
    return r;
  }

  Run batch(const std::vector<std::string>& texts, uint32_t mode, uint32_t max_threads) {
    ptrs_.clear();
    lens_.clear();
    for (const std::string& t : texts) {
      ptrs_.push_back(t.data());
      lens_.push_back(t.size());
    }
    return batch(ptrs_, lens_, mode, max_threads);
  }

  // Delivered tokens, split by text index; checks that texts come in order
  // and are never interleaved.
  static std::vector<std::vector<QnToken>> byText(const Delivery& d, size_t count) {
    std::vector<std::vector<QnToken>> out(count);
    uint32_t last = 0;
    for (const Got& g : d.got) {
      EXPECT_GE(g.index, last) << "texts out of order";
      EXPECT_LT(g.index, count);
      if (g.index >= count) break;
      last = g.index;
      out[g.index].push_back(g.token);
    }
    return out;
  }

  QnEngine* handle_ = nullptr;
  std::vector<const char*> ptrs_;
  std::vector<size_t> lens_;
};

TEST_F(BatchTest, ArgumentsAreCheckedInOrder) {
  const char* texts[] = {"ab"};
  const size_t lens[] = {2};
  Delivery d;
  d.texts = texts;
  d.lens = lens;
  auto call = [&](QnEngine* e, const char* const* t, const size_t* l, size_t count, uint32_t mode,
                  BatchCallback cb) { return qn_tokenize_batch(e, t, l, count, mode, 0, cb, &d); };
  EXPECT_EQ(call(nullptr, texts, lens, 1, 0, collectBatch), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(call(handle_, nullptr, lens, 1, 0, collectBatch), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(call(handle_, texts, nullptr, 1, 0, collectBatch), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(call(handle_, texts, lens, 1, 0, nullptr), QN_STATUS_INVALID_CONFIG);
  // The pointers come before the count, the count before the mode.
  EXPECT_EQ(call(handle_, nullptr, lens, 0, 0, collectBatch), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(call(nullptr, texts, lens, 0, 7, collectBatch), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(call(handle_, texts, lens, 0, 7, collectBatch), QN_STATUS_OK);
  EXPECT_EQ(call(handle_, texts, lens, 1, 3, collectBatch), QN_STATUS_INVALID_CONFIG);
  // Text indexes are u32: more than 2^32 texts are refused before any is read.
  EXPECT_EQ(call(handle_, texts, lens, (size_t{1} << 32) + 1, 0, collectBatch),
            QN_STATUS_INVALID_CONFIG);
  EXPECT_TRUE(d.got.empty());
}

TEST(WorkerCountTest, Rules) {
  const size_t cpus = static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN));
  ASSERT_GE(cpus, 1u);
  EXPECT_EQ(logicalCpuCount(), cpus);
  struct Case {
    uint32_t max_threads;
    size_t count;
    size_t want;
  };
  const Case cases[] = {
      {0, 0, 1},
      {0, 1, 1},
      {64, 1, 1},
      {1, 100, 1},
      {64, 3, 3},
      {64, 100, 64},
      {4, 10, 4},
      {2, 2, 2},
      {0, 100, cpus < 100 ? cpus : 100},
      {0, 2, cpus < 2 ? cpus : 2},
      {UINT32_MAX, size_t{1} << 32, UINT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workerCount(c.max_threads, c.count), c.want)
        << "max_threads " << c.max_threads << " count " << c.count;
  }
}

TEST(SliceTest, TenTextsOverFourWorkers) {
  std::vector<size_t> starts;
  for (size_t i = 0; i <= 4; ++i)
    starts.push_back(sliceStart(10, 4, i));
  EXPECT_EQ(starts, (std::vector<size_t>{0, 2, 5, 7, 10}));
}

TEST(SliceTest, SlicesCoverEveryTextOnceAndDifferByAtMostOne) {
  for (size_t count = 1; count <= 40; ++count) {
    for (size_t workers = 1; workers <= count; ++workers) {
      size_t smallest = SIZE_MAX, largest = 0;
      EXPECT_EQ(sliceStart(count, workers, 0), 0u);
      EXPECT_EQ(sliceStart(count, workers, workers), count);
      for (size_t i = 0; i < workers; ++i) {
        const size_t size = sliceStart(count, workers, i + 1) - sliceStart(count, workers, i);
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
      }
      EXPECT_GE(smallest, 1u);
      EXPECT_LE(largest - smallest, 1u);
    }
  }
  // The product would overflow 32 bits; it is taken in 64.
  const size_t big = size_t{1} << 32;
  EXPECT_EQ(sliceStart(big, 3, 1), big / 3);
  EXPECT_EQ(sliceStart(big, 3, 3), big);
}

// ---- the token store ----

// A token that tells which append it came from.
QnToken numbered(uint32_t n) {
  QnToken t{};
  t.byte_start = n;
  t.word_id = ~n;
  return t;
}

// Appends in runs of the given sizes, then checks the chunk chain (first
// chunk 64, doubling up to the cap, a run never split, a run larger than the
// cap in a chunk of its own size) and that the tokens read back in order. A
// failed extension leaves the store as it was and frees nothing it had.
TEST(TokenStoreTest, RunsShareChunksThatDoubleUpToTheCapAndKeepTheirOrder) {
  struct Case {
    std::vector<size_t> runs;
    std::vector<size_t> capacities;  // of the chunks, in chain order
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {{1}, {64}, {1}},
      {{64}, {64}, {64}},
      {{64, 1}, {64, 128}, {64, 1}},
      {{60, 5}, {64, 128}, {60, 5}},  // the run of 5 is not split
      {{65}, {65}, {65}},
      {{64, 128, 256, 512, 1024, 2048, 2048, 1},
       {64, 128, 256, 512, 1024, 2048, 2048, 2048},
       {64, 128, 256, 512, 1024, 2048, 2048, 1}},
      {{10, chunk_tokens + 7, 3}, {64, chunk_tokens + 7, chunk_tokens}, {10, chunk_tokens + 7, 3}},
  };
  for (const Case& c : cases) {
    testing::FailingAllocator fa;
    const Allocator a = fa.handle();
    TokenStore store(a);
    uint32_t n = 0;
    for (size_t run : c.runs) {
      QnToken* room = store.extend(run);
      ASSERT_NE(room, nullptr);
      for (size_t i = 0; i < run; ++i)
        room[i] = numbered(n++);
    }
    std::vector<size_t> capacities, sizes;
    uint32_t next = 0;
    bool in_order = true;
    for (const TokenChunk* chunk = store.first(); chunk != nullptr; chunk = chunk->next) {
      capacities.push_back(chunk->capacity);
      sizes.push_back(chunk->size);
      for (size_t i = 0; i < chunk->size; ++i) {
        const QnToken want = numbered(next++);
        if (std::memcmp(&chunk->tokens()[i], &want, sizeof want) != 0) in_order = false;
      }
      if (chunk->next == nullptr) {
        EXPECT_EQ(chunk, store.last());
      }
    }
    EXPECT_EQ(capacities, c.capacities);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, n);

    // One more run than the last chunk holds, refused: nothing changes.
    const int64_t blocks = fa.liveBlocks();
    const TokenChunk* const last = store.last();
    const size_t last_size = last->size;
    fa.failAt(1);
    EXPECT_EQ(store.extend(last->capacity - last->size + 1), nullptr);
    fa.neverFail();
    EXPECT_EQ(store.last(), last);
    EXPECT_EQ(last->size, last_size);
    EXPECT_EQ(last->next, nullptr);
    EXPECT_EQ(fa.liveBlocks(), blocks);

    store.release();
    EXPECT_EQ(store.first(), nullptr);
    EXPECT_EQ(fa.liveBlocks(), 0);
  }
}

// A store frees its chunks when it is destroyed, and a moved store hands
// them on: each chunk is freed exactly once, by the store that holds it last.
TEST(TokenStoreTest, DestructionAndMovesFreeEveryChunkOnce) {
  testing::FailingAllocator fa;
  {
    TokenStore store(fa.handle());
    ASSERT_NE(store.extend(chunk_tokens + 1), nullptr);
    ASSERT_NE(store.extend(5), nullptr);
    EXPECT_EQ(fa.liveBlocks(), 2);
  }
  EXPECT_EQ(fa.liveBlocks(), 0);

  TokenStore kept(fa.handle());
  {
    TokenStore source(fa.handle());
    ASSERT_NE(source.extend(3), nullptr);
    const TokenChunk* const chunk = source.first();
    TokenStore moved(std::move(source));
    EXPECT_EQ(source.first(), nullptr);
    EXPECT_EQ(moved.first(), chunk);
    ASSERT_NE(kept.extend(1), nullptr);
    kept = std::move(moved);  // frees what kept held
    EXPECT_EQ(kept.first(), chunk);
    EXPECT_EQ(moved.first(), nullptr);
    EXPECT_EQ(fa.liveBlocks(), 1);
  }
  EXPECT_EQ(fa.liveBlocks(), 1);
  kept.release();
  EXPECT_EQ(fa.liveBlocks(), 0);
}

// Random batches against qn_tokenize text by text: texts of up to a few
// thousand tokens, so that each worker's tokens fill several chunks and texts
// and segments meet chunk ends anywhere; empty texts; and in some rounds a
// text that fails (malformed UTF-8 or NULL) somewhere, after which nothing of
// it or any later text arrives and the status is its own.
TEST_F(BatchTest, RandomBatchesDeliverWhatQnTokenizeGivesTextByText) {
  const std::string pieces[] = {
      "ab", " ",  ideograph, ideograph + ideograph, "x9",    full_stop,
      "!",  "\n", "c",       "\xE4\xB8\x81",        "ab ab", "\xF0\x9F\x8C\x80"};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  for (int round = 0; round < 12; ++round) {
    const uint32_t mode = round % 3 == 2 ? 2 : 0;
    std::vector<std::string> texts(1 + next(150));
    for (std::string& t : texts) {
      const uint64_t length = next(8) == 0 ? 0 : next(5) == 0 ? 1500 + next(2500) : next(200);
      for (uint64_t i = 0; i < length; ++i)
        t += pieces[next(sizeof pieces / sizeof pieces[0])];
    }
    // Rounds 0 to 3 have no failing text; then one of either kind.
    size_t failing = texts.size();
    bool null_text = false;
    if (round >= 4) {
      failing = next(texts.size());
      null_text = round % 2 == 0;
      if (!null_text) texts[failing].insert(texts[failing].size() / 2, "\xFF");
    }
    std::vector<int> statuses;
    const auto want = singly(texts, mode, &statuses);
    if (null_text) statuses[failing] = QN_STATUS_INVALID_CONFIG;
    // What must arrive: every text up to the first failed one.
    size_t first_failed = 0;
    while (first_failed < texts.size() && statuses[first_failed] == QN_STATUS_OK)
      ++first_failed;
    const int want_rc = first_failed < texts.size() ? statuses[first_failed] : QN_STATUS_OK;

    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    for (const std::string& t : texts) {
      ptrs.push_back(t.data());
      lens.push_back(t.size());
    }
    if (null_text) ptrs[failing] = nullptr;
    for (uint32_t max_threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", " << texts.size()
                                        << " texts, max_threads " << max_threads);
      Run r = batch(ptrs, lens, mode, max_threads);
      EXPECT_EQ(r.rc, want_rc);
      EXPECT_TRUE(r.d.args_ok);
      const auto got = byText(r.d, texts.size());
      for (size_t i = 0; i < texts.size(); ++i) {
        if (i < first_failed) {
          EXPECT_TRUE(sameTokens(got[i], want[i])) << "text " << i;
        } else {
          EXPECT_TRUE(got[i].empty()) << "text " << i;
        }
      }
    }
  }
}

TEST_F(BatchTest, TokensOfEveryTextEqualQnTokenize) {
  const auto texts = sampleTexts(23);
  for (uint32_t mode : {0u, 1u, 2u}) {
    const auto want = singly(texts, mode);
    for (uint32_t max_threads : {1u, 2u, 4u, 0u, 64u}) {
      Run r = batch(texts, mode, max_threads);
      ASSERT_EQ(r.rc, QN_STATUS_OK);
      EXPECT_TRUE(r.d.args_ok);
      const auto got = byText(r.d, texts.size());
      for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_TRUE(sameTokens(got[i], want[i]))
            << "mode " << mode << " max_threads " << max_threads << " text " << i;
      }
    }
  }
}

TEST_F(BatchTest, WorkerThreadsFollowTheCount) {
  struct Case {
    uint32_t max_threads;
    size_t texts;
    int starts;
  };
  const int cpus = static_cast<int>(logicalCpuCount());
  const Case cases[] = {
      {1, 10, 0}, {64, 1, 0}, {0, 1, 0}, {64, 3, 3}, {2, 10, 2}, {0, 100, std::min(cpus, 100)},
  };
  for (const Case& c : cases) {
    StartLog log;
    ScopedThreadStart seam(log);
    Run r = batch(sampleTexts(c.texts), 0, c.max_threads);
    EXPECT_EQ(r.rc, QN_STATUS_OK);
    EXPECT_EQ(log.starts.load(), c.starts) << c.max_threads << " / " << c.texts;
    EXPECT_EQ(log.finished.load(), c.starts);
    EXPECT_TRUE(r.d.args_ok);  // every callback on the calling thread
  }
}

TEST_F(BatchTest, StopsAtTheFirstFailedTextWithoutAnyOfItsTokens) {
  const std::string t0 = "ab" + ideograph + ideograph + "!ab";
  const std::string t2 = "ab!ab";
  const std::string bad_third = "ab!" + ideograph +
                                "?c\xFF"
                                "d";
  const auto want0 = singly({t0}, 0)[0];
  ASSERT_FALSE(want0.empty());

  for (uint32_t max_threads : {1u, 3u}) {
    // Valid, NULL, valid: text 0 in full, then 3.
    {
      std::vector<const char*> ptrs = {t0.data(), nullptr, t2.data()};
      std::vector<size_t> lens = {t0.size(), 5, t2.size()};
      Run r = batch(ptrs, lens, 0, max_threads);
      EXPECT_EQ(r.rc, QN_STATUS_INVALID_CONFIG);
      const auto got = byText(r.d, 3);
      EXPECT_TRUE(sameTokens(got[0], want0));
      EXPECT_TRUE(got[1].empty());
      EXPECT_TRUE(got[2].empty());
    }
    // Malformed UTF-8 in the third segment of text 1: none of its tokens,
    // though qn_tokenize delivers those of its first two segments.
    {
      std::vector<int> statuses;
      const auto single = singly({bad_third}, 0, &statuses)[0];
      ASSERT_EQ(statuses[0], QN_STATUS_INVALID_UTF8);
      ASSERT_FALSE(single.empty());
      Run r = batch({t0, bad_third, t2}, 0, max_threads);
      EXPECT_EQ(r.rc, QN_STATUS_INVALID_UTF8);
      const auto got = byText(r.d, 3);
      EXPECT_TRUE(sameTokens(got[0], want0));
      EXPECT_TRUE(got[1].empty());
      EXPECT_TRUE(got[2].empty());
    }
    // A text of 2^32 bytes fails alone, as it does in qn_tokenize.
    {
      std::vector<const char*> ptrs = {t0.data(), t2.data()};
      std::vector<size_t> lens = {t0.size(), size_t{1} << 32};
      Run r = batch(ptrs, lens, 0, max_threads);
      EXPECT_EQ(r.rc, QN_STATUS_INVALID_CONFIG);
      EXPECT_TRUE(sameTokens(byText(r.d, 2)[0], want0));
    }
  }
}

TEST_F(BatchTest, EmptyTextDeliversNothingAndDeliveryGoesOn) {
  const std::string a = "ab!ab";
  const std::string empty;
  std::vector<const char*> ptrs = {a.data(), "", a.data()};
  std::vector<size_t> lens = {a.size(), 0, a.size()};
  Run r = batch(ptrs, lens, 2, 3);
  ASSERT_EQ(r.rc, QN_STATUS_OK);
  const auto got = byText(r.d, 3);
  const auto want = singly({a}, 2)[0];
  EXPECT_TRUE(sameTokens(got[0], want));
  EXPECT_TRUE(got[1].empty());
  EXPECT_TRUE(sameTokens(got[2], want));
}

TEST_F(BatchTest, ThirdThreadThatCannotStartJoinsTheOthersAndDeliversNothing) {
  freeEngine();
  testing::FailingAllocator fa;
  testing::ScopedProcessAllocator scope(fa);
  makeEngine();
  const int64_t baseline = fa.liveBlocks();

  StartLog log;
  log.fail_at = 3;
  ScopedThreadStart seam(log);
  Run r = batch(sampleTexts(10), 0, 4);
  EXPECT_EQ(r.rc, QN_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(r.d.got.empty());
  EXPECT_EQ(log.starts.load(), 3);
  EXPECT_EQ(log.finished.load(), 2);  // both started workers were joined
  EXPECT_EQ(fa.liveBlocks(), baseline);
  freeEngine();
  EXPECT_EQ(fa.liveBlocks(), 0);
}

// Every block of a batch, with one worker and with several, comes from the
// allocator the engine was made with, whatever the process-wide handle holds
// at the time of the call.
TEST_F(BatchTest, AllocatesThroughTheEnginesAllocator) {
  freeEngine();
  testing::FailingAllocator made_with;
  {
    testing::ScopedProcessAllocator scope(made_with);
    makeEngine();
  }
  testing::FailingAllocator current;
  testing::ScopedProcessAllocator scope(current);
  const auto texts = sampleTexts(7);
  const int64_t baseline = made_with.liveBlocks();
  for (uint32_t max_threads : {1u, 3u}) {
    SCOPED_TRACE(max_threads);
    const uint64_t before = made_with.attempts();
    EXPECT_EQ(batch(texts, 0, max_threads).rc, QN_STATUS_OK);
    EXPECT_GT(made_with.attempts(), before);
    made_with.failAt(1, true);
    EXPECT_EQ(batch(texts, 0, max_threads).rc, QN_STATUS_OUT_OF_MEMORY);
    made_with.neverFail();
    EXPECT_EQ(made_with.liveBlocks(), baseline);
  }
  EXPECT_EQ(current.attempts(), 0u);
  freeEngine();
  EXPECT_EQ(made_with.liveBlocks(), 0);
}

// Every k-th allocation of a batch fails in turn, with one worker and with
// several: the call returns out of memory (or succeeds once k is past the
// last allocation), delivers only whole texts in order, and leaks nothing.
TEST_F(BatchTest, EveryAllocationFailureGivesOutOfMemoryAndLeaksNothing) {
  freeEngine();
  testing::FailingAllocator fa;
  testing::ScopedProcessAllocator scope(fa);
  makeEngine();
  const int64_t baseline = fa.liveBlocks();
  const auto texts = sampleTexts(7);
  const auto want = singly(texts, 0);

  for (uint32_t max_threads : {1u, 3u}) {
    bool partial_delivery = false;
    int rc = QN_STATUS_OUT_OF_MEMORY;
    for (uint64_t k = 1; rc != QN_STATUS_OK; ++k) {
      ASSERT_LT(k, 100000u);
      fa.failAt(k);
      Run r = batch(texts, 0, max_threads);
      fa.neverFail();
      rc = r.rc;
      ASSERT_EQ(fa.liveBlocks(), baseline) << "k=" << k;
      ASSERT_TRUE(rc == QN_STATUS_OK || rc == QN_STATUS_OUT_OF_MEMORY) << rc;
      const auto got = byText(r.d, texts.size());
      // Texts before the failed one arrive whole; nothing after.
      size_t whole = 0;
      while (whole < texts.size() && sameTokens(got[whole], want[whole]))
        ++whole;
      if (rc == QN_STATUS_OK) {
        EXPECT_EQ(whole, texts.size());
      } else {
        for (size_t i = whole; i < texts.size(); ++i)
          EXPECT_TRUE(got[i].empty()) << "k=" << k;
        if (!r.d.got.empty()) partial_delivery = true;
      }
    }
    EXPECT_TRUE(partial_delivery) << "no failure came after the first text";
  }
  freeEngine();
  EXPECT_EQ(fa.liveBlocks(), 0);
}

}  // namespace
}  // namespace qn::ffi
