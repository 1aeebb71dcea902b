// Allocation failures at the C boundary, export by export and road by road.
//
// Each sweep runs a call with the k-th allocation failing, for k = 1, 2, ...
// until the call runs without a failed allocation, once with that one
// allocation failing and once with every allocation from the k-th on failing
// (so that no clean-up path may itself depend on memory). After every failed
// call the status must be the one the call gives for its road, the library
// must hold exactly what it held before, and the engine must still do what
// it did before the failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugins/test_plugin_fixture.h"
#include "quennel.h"
#include "quennel_ffi/engine.h"
#include "quennel_ffi/segmenter.h"
#include "robustness/robustness_fixture.h"
#include "support/dict_writer.h"
#include "support/engine_support.h"
#include "support/failing_allocator.h"

namespace qn::robustness {
namespace {

using testing::FailingAllocator;
using testing::ScopedProcessAllocator;
using testing::ScopedSegmentArena;

// Runs op() with the k-th allocation failing (every one from the k-th on,
// when sticky) for k = 1, 2, ... and hands each failed call's k and status to
// check(). Returns the number of failed calls; the first call that needed no
// failed allocation must return 0.
template <class Op, class Check>
uint64_t sweep(FailingAllocator& fa, bool sticky, Op op, Check check) {
  const bool failed_before = ::testing::Test::HasFailure();
  for (uint64_t k = 1;; ++k) {
    if (k > 20000) {
      ADD_FAILURE() << "the call never succeeded";
      return k;
    }
    SCOPED_TRACE(::testing::Message() << "k=" << k << (sticky ? " sticky" : ""));
    const uint64_t failures = fa.failures();
    fa.failAt(k, sticky);
    const int status = op();
    const bool failed = fa.failures() != failures;
    fa.neverFail();
    if (!failed) {
      EXPECT_EQ(status, QN_STATUS_OK);
      return k - 1;
    }
    check(k, status);
    // One broken k is enough to report; the rest would repeat it.
    if (!failed_before && ::testing::Test::HasFailure()) return k;
  }
}

// Token counts after which a whole segment (or text) has been delivered.
std::vector<size_t> wholeUnitEnds(const std::vector<QnToken>& tokens,
                                  const std::vector<uint32_t>& unit_of_token, size_t units) {
  std::vector<size_t> ends = {0};
  size_t n = 0;
  for (size_t u = 0; u < units; ++u) {
    while (n < tokens.size() && unit_of_token[n] == u)
      ++n;
    ends.push_back(n);
  }
  return ends;
}

// The segment index of every token of a qn_tokenize result over text.
std::vector<uint32_t> segmentOfTokens(const std::string& text, const std::vector<QnToken>& tokens,
                                      size_t& segments) {
  std::vector<uint32_t> starts;
  std::vector<types::QnChar> chars(ffi::max_segment_codepoints);
  auto it = ffi::SegmentIter::init(asBytes(text));
  for (;;) {
    auto s = it.next(chars.data());
    if (!s || !*s) break;
    starts.push_back((*s)->char_start);
  }
  segments = starts.size();
  std::vector<uint32_t> out;
  for (const QnToken& t : tokens) {
    uint32_t seg = 0;
    while (seg + 1 < starts.size() && starts[seg + 1] <= t.char_start)
      ++seg;
    out.push_back(seg);
  }
  return out;
}

// `got` is the first tokens of `full`, ending after a whole unit.
void expectWholePrefix(const Outcome& got, const Outcome& full, const std::vector<size_t>& ends) {
  ASSERT_LE(got.tokens.size(), full.tokens.size());
  Outcome prefix;
  prefix.status = got.status;
  prefix.tokens.assign(full.tokens.begin(), full.tokens.begin() + got.tokens.size());
  if (!full.text_index.empty())
    prefix.text_index.assign(full.text_index.begin(), full.text_index.begin() + got.tokens.size());
  EXPECT_TRUE(got == prefix) << "delivered tokens differ from the full result";
  EXPECT_NE(std::find(ends.begin(), ends.end(), got.tokens.size()), ends.end())
      << "part of a segment or text was delivered (" << got.tokens.size() << " tokens)";
}

class AllocSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_.emplace(fa_);
    const EngineConfig config = dicts_.config();
    ASSERT_EQ(qn_engine_new(&config, &engine_), QN_STATUS_OK);
    ASSERT_EQ(qn_add_word(engine_,
                          "\xE6\xB0\x91"
                          "ab",
                          5, 0, 3.0f, 2),
              QN_STATUS_OK);  // 民ab
  }
  void TearDown() override {
    qn_engine_free(engine_);
    EXPECT_EQ(fa_.liveBlocks(), 0);
    scope_.reset();
  }

  // A text of several segments, some of them full of words.
  std::string text() const {
    return makeText(1, 40) + "\xE3\x80\x82" + makeText(2, 30) + "\n" + std::string(600, 'q') + "!" +
           makeText(3, 20);
  }

  Dictionaries dicts_;
  ScopedSegmentArena heap_only_{0};
  FailingAllocator fa_;
  std::optional<ScopedProcessAllocator> scope_;
  QnEngine* engine_ = nullptr;
};

TEST_F(AllocSweepTest, TokenizeInEveryModeDeliversWholeSegmentsAndKeepsTheEngine) {
  const std::string t = text();
  for (uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    const Outcome full = tokenize(engine_, t, mode);
    ASSERT_EQ(full.status, QN_STATUS_OK);
    size_t segments = 0;
    const auto segment_of = segmentOfTokens(t, full.tokens, segments);
    const auto ends = wholeUnitEnds(full.tokens, segment_of, segments);
    ASSERT_GE(segments, 4u);
    const int64_t baseline = fa_.liveBlocks();
    for (bool sticky : {false, true}) {
      const uint64_t failed = sweep(
          fa_, sticky,
          [&] {
            Outcome got = tokenize(engine_, t, mode);
            if (got.status != QN_STATUS_OK) {
              EXPECT_EQ(got.status, QN_STATUS_OUT_OF_MEMORY);
              expectWholePrefix(got, full, ends);
            }
            return got.status;
          },
          [&](uint64_t, int) {
            EXPECT_EQ(fa_.liveBlocks(), baseline);
            EXPECT_TRUE(tokenize(engine_, t, mode) == full);
          });
      // At least every segment's output fails.
      EXPECT_GT(failed, segments);
    }
  }
}

TEST_F(AllocSweepTest, BatchWithOneAndSeveralWorkersDeliversWholeTexts) {
  std::vector<std::string> texts;
  for (uint64_t i = 0; i < 6; ++i)
    texts.push_back(makeText(10 + i, 25));
  texts[3] = "";
  for (uint32_t mode : {0u, 2u}) {
    for (uint32_t workers : {1u, 4u}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << ", " << workers << " workers");
      const Outcome full = tokenizeBatch(engine_, texts, mode, workers);
      ASSERT_EQ(full.status, QN_STATUS_OK);
      const auto ends = wholeUnitEnds(full.tokens, full.text_index, texts.size());
      const int64_t baseline = fa_.liveBlocks();
      for (bool sticky : {false, true}) {
        sweep(
            fa_, sticky,
            [&] {
              Outcome got = tokenizeBatch(engine_, texts, mode, workers);
              if (got.status != QN_STATUS_OK) {
                EXPECT_EQ(got.status, QN_STATUS_OUT_OF_MEMORY);
                expectWholePrefix(got, full, ends);
              }
              return got.status;
            },
            [&](uint64_t, int) {
              EXPECT_EQ(fa_.liveBlocks(), baseline);
              EXPECT_TRUE(tokenizeBatch(engine_, texts, mode, workers) == full);
            });
      }
    }
  }
}

TEST_F(AllocSweepTest, ReloadAndAddWordFailOnlyThemselves) {
  // A binary user dictionary (its entry list, on the skip road) and a text one.
  const std::string binary_user = tempPath("reload_user.qndict");
  testing::writeFile(binary_user, testing::buildBinaryDict({{"zz", 1, 1.0f}},
                                                           {{"\xE5\x8F\x91\xE7\x8E\xB0", 1, 2.0f},
                                                            {"c#", 0, 1.0f},
                                                            {"\xE5\xB8\x82", 3, 0.5f}})
                                      .bytes);
  // Words the engine does not hold yet, so that the load must allocate.
  const std::string text_user = tempPath("reload_user.txt");
  testing::writeFile(text_user,
                     "\xE6\x96\xB0\xE8\xAF\x8D 2\n"              // 新词
                     "\xE4\xB8\xAD\xE5\x9B\xBD\xE9\x98\x9F 3\n"  // 中国队
                     "q_q 1\n");
  struct Road {
    const char* name;
    std::function<int(QnEngine*)> call;
    int failed_status;
  };
  const std::vector<Road> roads = {
      {"binary reload", [&](QnEngine* e) { return qn_reload_user_dict(e, binary_user.c_str()); },
       QN_STATUS_IO_ERROR},
      {"text reload", [&](QnEngine* e) { return qn_reload_user_dict(e, text_user.c_str()); },
       QN_STATUS_IO_ERROR},
      // Through a double-array state into new nodes, and along dynamic nodes;
      // long enough that the room for nodes and links must grow.
      {"add word",
       [&](QnEngine* e) {
         return qn_add_word(e, "\xE4\xB8\xAD\xE5\x9B\xBDxyz0123456789abcdefghijklmnopqrstuvw", 42,
                            0, 1.0f, 1);
       },
       QN_STATUS_OUT_OF_MEMORY},
  };
  const std::string t = text();
  const EngineConfig config = dicts_.config();
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    for (bool sticky : {false, true}) {
      // A new engine for every sweep: words that a failed call inserted stay,
      // so a second sweep on the same engine would have less to allocate.
      QnEngine* e = nullptr;
      ASSERT_EQ(qn_engine_new(&config, &e), QN_STATUS_OK);
      const uint64_t failed = sweep(
          fa_, sticky, [&] { return road.call(e); },
          [&](uint64_t, int status) {
            EXPECT_EQ(status, road.failed_status);
            // Still usable: it tokenizes and takes words.
            EXPECT_EQ(tokenize(e, t, 0).status, QN_STATUS_OK);
            EXPECT_EQ(qn_add_word(e, "w", 1, 77, 1.0f, 0), QN_STATUS_OK);
          });
      EXPECT_GT(failed, 0u);
      qn_engine_free(e);
    }
  }
}

// Engine creation with one dictionary of each kind, both ways round: 2 while
// the engine itself is made, 4 once a dictionary loads, and never a handle.
TEST(EngineCreationSweepTest, MixedDictionariesFailWithTwoThenFour) {
  const Dictionaries dicts;
  const std::string text_system = tempPath("mixed_system.txt");
  testing::writeFile(text_system, "\xE4\xB8\xAD\xE5\x9B\xBD 2\nab 1\n");
  const std::string binary_user = tempPath("mixed_user.qndict");
  testing::writeFile(
      binary_user,
      testing::buildBinaryDict({}, {{"\xE4\xBA\xBA", 0, 1.0f}, {"cd", 2, 2.0f}}).bytes);
  FailingAllocator fa;
  ScopedProcessAllocator scope(fa);
  QnEngine* bare = nullptr;
  const uint64_t before = fa.attempts();
  ASSERT_EQ(qn_engine_new(nullptr, &bare), QN_STATUS_OK);
  const uint64_t creation = fa.attempts() - before;
  qn_engine_free(bare);

  const EngineConfig configs[] = {
      {dicts.system_path.c_str(), dicts.user_path.c_str()},
      {text_system.c_str(), binary_user.c_str()},
      {dicts.system_path.c_str(), binary_user.c_str()},
  };
  for (const EngineConfig& config : configs) {
    SCOPED_TRACE(config.system_dict_path);
    for (bool sticky : {false, true}) {
      QnEngine* handle = nullptr;
      sweep(
          fa, sticky,
          [&] {
            handle = reinterpret_cast<QnEngine*>(&fa);  // overwritten on every road
            return qn_engine_new(&config, &handle);
          },
          [&](uint64_t k, int status) {
            EXPECT_EQ(status, k <= creation ? QN_STATUS_OUT_OF_MEMORY : QN_STATUS_IO_ERROR);
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(fa.liveBlocks(), 0);
          });
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(tokenize(handle, "\xE4\xB8\xAD\xE5\x9B\xBD\xE4\xBA\xBA cd", 0).status,
                QN_STATUS_OK);
      qn_engine_free(handle);
      EXPECT_EQ(fa.liveBlocks(), 0);
    }
  }
}

// Plugins: loading one more onto an engine that has two, then tokenizing and
// batching with all of them. A failure while a plugin's candidate is added is
// a plugin error (5), any other one out of memory (2).
TEST_F(AllocSweepTest, PluginLoadAndTokenizeWithPlugins) {
  using testing::pluginPath;
  // The plugins write to their logs until the engine is freed, so the logs
  // and configurations live in deques (which keep their elements in place)
  // and the engine goes first.
  TestPluginLog log_a{}, log_b{};
  std::deque<TestPluginLog> logs;
  std::deque<TestPluginConfig> configs;
  struct FreeEngineFirst {
    QnEngine*& engine;
    ~FreeEngineFirst() {
      qn_engine_free(engine);
      engine = nullptr;
    }
  } free_engine_first{engine_};
  // Enough candidates on the first character that adding them must allocate.
  std::vector<TestCandidate> candidates = {testing::toEnd(0, 0, -1.0f, 8)};
  for (uint16_t i = 0; i < 24; ++i)
    candidates.push_back(testing::span(0, 1, 0.1f * i, i));
  TestPluginConfig config_a = testing::workingConfig(&log_a, 1);
  config_a.candidates = candidates.data();
  config_a.candidate_count = candidates.size();
  TestPluginConfig config_b = testing::workingConfig(&log_b, 2);
  config_b.candidates = candidates.data();
  config_b.candidate_count = 1;
  ASSERT_EQ(qn_load_plugin(engine_, pluginPath("test_plugin").c_str(), &config_a), QN_STATUS_OK);
  ASSERT_EQ(qn_load_plugin(engine_, pluginPath("test_plugin_b").c_str(), &config_b), QN_STATUS_OK);
  const std::string t = text();
  const Outcome plain0 = tokenize(engine_, t, 0);
  ASSERT_EQ(plain0.status, QN_STATUS_OK);

  // More plugins (the first library again, each with a state of its own),
  // until the plugin list has had to grow.
  uint64_t failed = 0;
  for (size_t loaded = 2; loaded < 6; ++loaded) {
    failed += sweep(
        fa_, false,
        [&] {
          logs.emplace_back();
          configs.push_back(testing::workingConfig(&logs.back(), 3));
          return qn_load_plugin(engine_, pluginPath("test_plugin").c_str(), &configs.back());
        },
        [&](uint64_t, int status) {
          EXPECT_EQ(status, QN_STATUS_OUT_OF_MEMORY);
          EXPECT_EQ(ffi::fromHandle(engine_)->plugins.size(), loaded);
          // The refused plugin was freed again.
          EXPECT_EQ(testing::entries(logs.back()),
                    (std::vector<int>{TEST_PLUGIN_INIT, TEST_PLUGIN_GET_INFO, TEST_PLUGIN_FREE}));
          EXPECT_TRUE(tokenize(engine_, t, 0) == plain0);
        });
    ASSERT_EQ(ffi::fromHandle(engine_)->plugins.size(), loaded + 1);
  }
  EXPECT_GT(failed, 0u);

  for (uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    const Outcome full = tokenize(engine_, t, mode);
    ASSERT_EQ(full.status, QN_STATUS_OK);
    size_t segments = 0;
    const auto segment_of = segmentOfTokens(t, full.tokens, segments);
    const auto ends = wholeUnitEnds(full.tokens, segment_of, segments);
    const int64_t baseline = fa_.liveBlocks();
    bool saw_plugin_error = false;
    for (bool sticky : {false, true}) {
      sweep(
          fa_, sticky,
          [&] {
            Outcome got = tokenize(engine_, t, mode);
            if (got.status != QN_STATUS_OK) {
              EXPECT_TRUE(got.status == QN_STATUS_OUT_OF_MEMORY ||
                          got.status == QN_STATUS_PLUGIN_ERROR)
                  << got.status;
              if (got.status == QN_STATUS_PLUGIN_ERROR) saw_plugin_error = true;
              expectWholePrefix(got, full, ends);
            }
            return got.status;
          },
          [&](uint64_t, int) {
            EXPECT_EQ(fa_.liveBlocks(), baseline);
            EXPECT_TRUE(tokenize(engine_, t, mode) == full);
          });
    }
    EXPECT_TRUE(saw_plugin_error);
  }

  // The batch runs on the calling thread while plugins are loaded.
  const std::vector<std::string> texts = {makeText(20, 10), makeText(21, 15), makeText(22, 5)};
  const Outcome full = tokenizeBatch(engine_, texts, 2, 8);
  ASSERT_EQ(full.status, QN_STATUS_OK);
  const auto ends = wholeUnitEnds(full.tokens, full.text_index, texts.size());
  const int64_t baseline = fa_.liveBlocks();
  for (bool sticky : {false, true}) {
    sweep(
        fa_, sticky,
        [&] {
          Outcome got = tokenizeBatch(engine_, texts, 2, 8);
          if (got.status != QN_STATUS_OK) {
            EXPECT_TRUE(got.status == QN_STATUS_OUT_OF_MEMORY ||
                        got.status == QN_STATUS_PLUGIN_ERROR)
                << got.status;
            expectWholePrefix(got, full, ends);
          }
          return got.status;
        },
        [&](uint64_t, int) { EXPECT_EQ(fa_.liveBlocks(), baseline); });
  }
}

}  // namespace
}  // namespace qn::robustness
