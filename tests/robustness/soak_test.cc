// Sixteen threads tokenizing different texts on one engine without plugins,
// through qn_tokenize in every mode and through qn_tokenize_batch with
// workers of its own; every result must equal the one-thread result.
//
// QUENNEL_SOAK_CALLS sets the number of calls per thread (default 300); the
// ThreadSanitizer run in .ci/run passes fewer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quennel.h"
#include "robustness/robustness_fixture.h"

namespace qn::robustness {
namespace {

size_t callsPerThread() {
  const char* v = std::getenv("QUENNEL_SOAK_CALLS");
  if (v == nullptr || *v == '\0') return 300;
  return static_cast<size_t>(std::strtoull(v, nullptr, 10));
}

TEST(SoakTest, SixteenThreadsOnOneEngineMatchOneThread) {
  constexpr size_t thread_count = 16;
  constexpr size_t texts_per_thread = 6;
  const Dictionaries dicts;
  const EngineConfig config = dicts.config();
  QnEngine* engine = nullptr;
  ASSERT_EQ(qn_engine_new(&config, &engine), QN_STATUS_OK);
  ASSERT_EQ(qn_add_word(engine, "\xE5\x8F\x91\xE5\xB1\x95\xE4\xB8\xAD", 9, 0, 6.0f, 3),
            QN_STATUS_OK);  // 发展中

  // Every thread has texts of its own, some long enough for several segments
  // and one malformed, so that failing calls run beside working ones.
  std::vector<std::vector<std::string>> texts(thread_count);
  for (size_t t = 0; t < thread_count; ++t) {
    for (size_t i = 0; i < texts_per_thread; ++i)
      texts[t].push_back(makeText(100 * t + i, 10 + 60 * i));
    texts[t][texts_per_thread - 1].insert(texts[t][texts_per_thread - 1].size() / 2, "\xC0\x80");
  }
  // One thread's answers, computed before any other thread runs.
  std::vector<std::vector<Outcome>> single(thread_count);
  std::vector<Outcome> single_batch(thread_count);
  for (size_t t = 0; t < thread_count; ++t) {
    for (const std::string& text : texts[t])
      for (uint32_t mode : {0u, 1u, 2u})
        single[t].push_back(tokenize(engine, text, mode));
    single_batch[t] = tokenizeBatch(engine, texts[t], 2, 1);
  }
  ASSERT_EQ(single[0].back().status, QN_STATUS_INVALID_UTF8);
  ASSERT_EQ(single[0].front().status, QN_STATUS_OK);
  ASSERT_FALSE(single[0][3].tokens.empty());

  const size_t calls = callsPerThread();
  std::atomic<size_t> mismatches{0};
  std::atomic<size_t> done{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (size_t c = 0; c < calls; ++c) {
        // Every eighth call is a batch of all the thread's texts on two
        // workers of its own; the others walk the texts and modes.
        if (c % 8 == 7) {
          if (!(tokenizeBatch(engine, texts[t], 2, 2) == single_batch[t])) ++mismatches;
        } else {
          const size_t i = (c + t) % single[t].size();
          if (!(tokenize(engine, texts[t][i / 3], static_cast<uint32_t>(i % 3)) == single[t][i]))
            ++mismatches;
        }
        ++done;
      }
    });
  }
  for (std::thread& th : threads)
    th.join();
  EXPECT_EQ(done.load(), thread_count * calls);
  EXPECT_EQ(mismatches.load(), 0u);
  qn_engine_free(engine);
}

}  // namespace
}  // namespace qn::robustness
