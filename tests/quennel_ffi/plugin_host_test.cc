/*
 * Checks how an engine loads plugins from shared libraries, asks them for candidates while it
 * tokenizes, and closes them. The test libraries are steered by a TestPluginConfig and record
 * their calls in a TestPluginLog, from which the tests read order, state, thread and counts. A
 * loaded plugin goes on reading its config until it is freed, so config and log must outlive the
 * engine. The allocation tests add a FailingAllocator, and some set a probe that records a figure
 * of that allocator at the moment of a plugin call.
 */
#include "quennel_ffi/plugin_host.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/test_plugin.h"
#include "plugins/test_plugin_fixture.h"
#include "quennel.h"
#include "quennel_ffi/engine.h"
#include "support/engine_support.h"
#include "support/failing_allocator.h"
#include "support/text_support.h"

namespace qn::ffi {
namespace {

using qn::testing::callsOf;
using qn::testing::collectTokens;
using qn::testing::entries;
using qn::testing::FailingAllocator;
using qn::testing::isLoaded;
using qn::testing::onCall;
using qn::testing::pluginPath;
using qn::testing::ScopedProcessAllocator;
using qn::testing::span;
using qn::testing::TempFile;
using qn::testing::toEnd;
using qn::testing::workingConfig;

// Status and tokens are kept side by side because a failed status does not imply an empty list:
// tokens of segments finished before the failure have already been delivered.
struct Tokenized {
  int status;
  std::vector<QnToken> tokens;
};

Tokenized tokenize(QnEngine* engine, std::string_view text, uint32_t mode = QN_MODE_BEST_PATH) {
  Tokenized out;
  // The address of the vector travels through the interface as user data, and collectTokens fills
  // it while the call runs.
  out.status = qn_tokenize(engine, text.data(), text.size(), mode, collectTokens, &out.tokens);
  return out;
}

size_t pluginCount(QnEngine* engine) {
  return fromHandle(engine)->plugins.size();
}

// Gives each test an empty engine. TearDown frees it, and its plugins with it, while log_ and
// configs_ still exist. A test that frees the engine itself must set engine_ to nullptr, which
// qn_engine_free ignores.
class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qn_engine_new(nullptr, &engine_), QN_STATUS_OK); }
  void TearDown() override { qn_engine_free(engine_); }

  // Loads test_plugin (or `name`) with `config`, which must outlive the engine.
  void load(TestPluginConfig* config, const char* name = "test_plugin") {
    // A failure returns from this helper only, so the calling test would go on without the plugin.
    ASSERT_EQ(qn_load_plugin(engine_, pluginPath(name).c_str(), config), QN_STATUS_OK);
  }

  // A configuration that lives as long as the engine, which reads it until
  // its plugins are freed in TearDown.
  TestPluginConfig& newConfig(int id = 1) {
    return configs_.emplace_back(workingConfig(&log_, id));
  }

  TestPluginLog log_{};
  // The container must not move its elements, since plugins and tests hold references to them.
  // Appending to a deque keeps such references valid; a vector could reallocate.
  std::deque<TestPluginConfig> configs_;
  QnEngine* engine_ = nullptr;
};

// ---- loading ----

TEST_F(PluginHostTest, LoadChecksEngineThenPathBeforeOpeningAnything) {
  TestPluginConfig config = workingConfig(&log_);
  const std::string path = pluginPath("test_plugin");
  EXPECT_EQ(qn_load_plugin(nullptr, nullptr, &config), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(qn_load_plugin(nullptr, path.c_str(), &config), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(qn_load_plugin(engine_, nullptr, &config), QN_STATUS_INVALID_CONFIG);
  // An empty log and a library absent from the process show that the arguments are refused before
  // anything is opened.
  EXPECT_EQ(log_.count, 0u);
  EXPECT_FALSE(isLoaded(path));
  EXPECT_EQ(pluginCount(engine_), 0u);
}

TEST_F(PluginHostTest, EveryLoadFailureIsAPluginErrorAndLeavesTheEngineAsItWas) {
  const std::string text = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  // The word gives the runs before and after each failed load something to agree on: its id 9 must
  // still come out.
  ASSERT_EQ(qn_add_word(engine_, text.data(), text.size(), 9, 3.0f, 2), QN_STATUS_OK);
  const Tokenized before = tokenize(engine_, text);
  ASSERT_EQ(before.status, QN_STATUS_OK);

  struct Case {
    const char* name;
    const char* plugin;
    void (*configure)(TestPluginConfig&);
  };
  const auto unchanged = [](TestPluginConfig&) {};
  // The cases fail at three stages: the path opens no library, an entry point is missing, or what
  // init or get_info delivers is not accepted. All of them return the same status, so the log and
  // isLoaded have to tell the rest.
  const Case cases[] = {
      {"a path that names no library", "no_such_plugin", unchanged},
      {"a directory", "", unchanged},
      {"no init", "test_plugin_no_init", unchanged},
      {"no free", "test_plugin_no_free", unchanged},
      {"no get_info", "test_plugin_no_get_info", unchanged},
      {"no provide", "test_plugin_no_provide", unchanged},
      {"init fails", "test_plugin", [](TestPluginConfig& c) { c.init_result = 1; }},
      {"init leaves no state", "test_plugin", [](TestPluginConfig& c) { c.init_leaves_null = 1; }},
      {"get_info fails", "test_plugin", [](TestPluginConfig& c) { c.info_result = 3; }},
      {"get_info writes nothing", "test_plugin", [](TestPluginConfig& c) { c.info_untouched = 1; }},
      {"provider version 2", "test_plugin", [](TestPluginConfig& c) { c.provider_version = 2; }},
      {"abi version 2", "test_plugin", [](TestPluginConfig& c) { c.abi_version = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log and config may be local to the round because no plugin stays attached to read them.
    TestPluginLog log{};
    TestPluginConfig config = workingConfig(&log);
    c.configure(config);
    // An empty name selects the plugin directory itself, a path that exists but is no library.
    const std::string path =
        *c.plugin == '\0' ? std::string(QUENNEL_TEST_PLUGIN_DIR) : pluginPath(c.plugin);

    EXPECT_EQ(qn_load_plugin(engine_, path.c_str(), &config), QN_STATUS_PLUGIN_ERROR);

    EXPECT_EQ(pluginCount(engine_), 0u);
    EXPECT_FALSE(isLoaded(path));
    // A state that init produced was freed; one it did not produce was not.
    const bool initialised =
        log.count > 0 && config.init_result == 0 && config.init_leaves_null == 0;
    // With info_result = 3, init has already produced a state, so one free is due. With
    // init_result = 1, the log has an entry but there is no state to free, and a library that was
    // not opened logs nothing at all.
    EXPECT_EQ(callsOf(log, TEST_PLUGIN_FREE).size(), initialised ? 1u : 0u);
    const Tokenized after = tokenize(engine_, text);
    EXPECT_EQ(after.status, QN_STATUS_OK);
    ASSERT_EQ(after.tokens.size(), before.tokens.size());
    EXPECT_EQ(after.tokens[0].word_id, 9u);
    EXPECT_EQ(callsOf(log, TEST_PLUGIN_PROVIDE).size(), 0u);
  }
}

TEST(PluginHostAllocationTest, AFailedAppendClosesThePluginAndReportsOutOfMemory) {
  FailingAllocator fa;
  ScopedProcessAllocator scope(fa);
  QnEngine* engine = nullptr;
  ASSERT_EQ(qn_engine_new(nullptr, &engine), QN_STATUS_OK);
  const int64_t engine_blocks = fa.liveBlocks();
  TestPluginLog log{};
  TestPluginConfig config = workingConfig(&log);
  const std::string path = pluginPath("test_plugin");

  // The first allocation after the engine exists is the one for the plugin list. By then the
  // plugin has been opened and initialised, so the failure has to undo all of that.
  fa.failAt(1);
  EXPECT_EQ(qn_load_plugin(engine, path.c_str(), &config), QN_STATUS_OUT_OF_MEMORY);
  fa.neverFail();

  EXPECT_EQ(fa.failures(), 1u);
  // The state is freed before the library is unloaded; the other way round, the free function
  // would no longer be in memory.
  EXPECT_EQ(entries(log), (std::vector<int>{TEST_PLUGIN_INIT, TEST_PLUGIN_GET_INFO,
                                            TEST_PLUGIN_FREE, TEST_PLUGIN_UNLOAD}));
  EXPECT_FALSE(isLoaded(path));
  // Compared with the count taken before the load, since the engine itself is still alive.
  EXPECT_EQ(fa.liveBlocks(), engine_blocks);
  EXPECT_EQ(fromHandle(engine)->plugins.size(), 0u);

  // The engine stays usable: the next load attaches the plugin.
  EXPECT_EQ(qn_load_plugin(engine, path.c_str(), &config), QN_STATUS_OK);
  EXPECT_EQ(fromHandle(engine)->plugins.size(), 1u);
  qn_engine_free(engine);
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST_F(PluginHostTest, NullConfigReachesInitAndThePluginIsAsked) {
  const std::string path = pluginPath("test_plugin");
  ASSERT_EQ(qn_load_plugin(engine_, path.c_str(), nullptr), QN_STATUS_OK);
  EXPECT_EQ(tokenize(engine_, "ab").status, QN_STATUS_OK);

  // RTLD_NOLOAD returns the library only if the process already has it, so this reaches the copy
  // the engine uses and its data instead of loading another.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto get_log =
      reinterpret_cast<TestPluginNullConfigLogFn>(dlsym(handle, "test_plugin_null_config_log"));
  ASSERT_NE(get_log, nullptr);
  // With a null config the test has handed over no log, so it reads the one that the library
  // exports.
  const TestPluginLog& log = *get_log();
  EXPECT_EQ(entries(log),
            (std::vector<int>{TEST_PLUGIN_INIT, TEST_PLUGIN_GET_INFO, TEST_PLUGIN_PROVIDE}));
  EXPECT_EQ(log.calls[0].config, nullptr);
  // Gives back the reference that dlopen added. Without this the library would stay in the process
  // after the engine is freed, and isLoaded would be misled in later tests.
  dlclose(handle);
}

// ---- lifecycle ----

FailingAllocator* probed_allocator = nullptr;
// A plain function has no captures, so it finds the allocator through probed_allocator, which must
// be set before the plugin is first called.
long liveBlocksProbe(void*) {
  return static_cast<long>(probed_allocator->liveBlocks());
}

TEST(PluginHostLifecycleTest, TwoPluginsAreAskedAndClosedInLoadOrderBeforeTheLexiconsGo) {
  FailingAllocator fa;
  ScopedProcessAllocator scope(fa);
  probed_allocator = &fa;
  QnEngine* engine = nullptr;
  ASSERT_EQ(qn_engine_new(nullptr, &engine), QN_STATUS_OK);
  ASSERT_EQ(qn_add_word(engine, "ab", 2, 0, 1.0f, 0), QN_STATUS_OK);
  TestPluginLog log{};
  TestPluginConfig first = workingConfig(&log, 1);
  TestPluginConfig second = workingConfig(&log, 2);
  for (TestPluginConfig* c : {&first, &second}) {
    c->probe = liveBlocksProbe;
  }
  // Two different libraries are loaded so that each has an unload to record; one library loaded
  // twice would unload once.
  ASSERT_EQ(qn_load_plugin(engine, pluginPath("test_plugin").c_str(), &first), QN_STATUS_OK);
  ASSERT_EQ(qn_load_plugin(engine, pluginPath("test_plugin_b").c_str(), &second), QN_STATUS_OK);

  // Two segments: every plugin is asked once per segment, in load order.
  ASSERT_EQ(tokenize(engine, "ab\ncd").status, QN_STATUS_OK);
  const int64_t blocks_before_free = fa.liveBlocks();
  // The log belongs to the test and survives the engine, so the free and unload entries can be
  // read afterwards.
  qn_engine_free(engine);

  struct Expected {
    int entry;
    int id;
  };
  // The LF ends the first segment, which gives two rounds of questions with plugin 1 before plugin
  // 2 in each. On closing, plugin 1 is freed and unloaded before plugin 2 is freed.
  const Expected expected[] = {
      {TEST_PLUGIN_INIT, 1},    {TEST_PLUGIN_GET_INFO, 1},
      {TEST_PLUGIN_INIT, 2},    {TEST_PLUGIN_GET_INFO, 2},
      {TEST_PLUGIN_PROVIDE, 1}, {TEST_PLUGIN_PROVIDE_RETURN, 1},
      {TEST_PLUGIN_PROVIDE, 2}, {TEST_PLUGIN_PROVIDE_RETURN, 2},
      {TEST_PLUGIN_PROVIDE, 1}, {TEST_PLUGIN_PROVIDE_RETURN, 1},
      {TEST_PLUGIN_PROVIDE, 2}, {TEST_PLUGIN_PROVIDE_RETURN, 2},
      {TEST_PLUGIN_FREE, 1},    {TEST_PLUGIN_UNLOAD, 1},
      {TEST_PLUGIN_FREE, 2},    {TEST_PLUGIN_UNLOAD, 2},
  };
  ASSERT_EQ(log.count, std::size(expected));
  for (size_t i = 0; i < log.count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log.calls[i].entry, expected[i].entry);
    EXPECT_EQ(log.calls[i].id, expected[i].id);
    EXPECT_TRUE(pthread_equal(log.calls[i].thread, pthread_self()));
  }
  // Each plugin's calls get the state its init produced.
  for (int id : {1, 2}) {
    void* state = nullptr;
    for (size_t i = 0; i < log.count; ++i) {
      const TestPluginCall& call = log.calls[i];
      // The unload entry is left out because the state has already been freed by then. Init comes
      // first for each id, so it sets the value that the later entries are compared with.
      if (call.id != id || call.entry == TEST_PLUGIN_UNLOAD) continue;
      if (call.entry == TEST_PLUGIN_INIT) state = call.state;
      EXPECT_EQ(call.state, state);
    }
  }
  const auto provides = callsOf(log, TEST_PLUGIN_PROVIDE);
  // The plugins alternate, so entries 0 and 2 are both from plugin 1, for the first and the second
  // segment.
  EXPECT_EQ(provides[0].char_count, 3u);  // "ab\n"
  EXPECT_EQ(provides[2].char_count, 2u);  // "cd"
  EXPECT_EQ(provides[2].text_len, 2u);
  // Both frees saw the engine whole: the lexicons and the plugin list are
  // released only after the last plugin is closed.
  const auto frees = callsOf(log, TEST_PLUGIN_FREE);
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[0].probe, blocks_before_free);
  EXPECT_EQ(frees[1].probe, blocks_before_free);
  EXPECT_EQ(fa.liveBlocks(), 0);
  probed_allocator = nullptr;
}

TEST_F(PluginHostTest, TheSameLibraryLoadedTwiceHasTwoStatesBothAskedAndFreed) {
  TestPluginConfig& first = newConfig(1);
  TestPluginConfig& second = newConfig(2);
  load(&first);
  load(&second);
  ASSERT_EQ(tokenize(engine_, "ab").status, QN_STATUS_OK);
  // Freed here and not in TearDown, because the checks below need the free and unload entries.
  qn_engine_free(engine_);
  engine_ = nullptr;

  const auto inits = callsOf(log_, TEST_PLUGIN_INIT);
  const auto provides = callsOf(log_, TEST_PLUGIN_PROVIDE);
  const auto frees = callsOf(log_, TEST_PLUGIN_FREE);
  ASSERT_EQ(inits.size(), 2u);
  ASSERT_EQ(provides.size(), 2u);
  ASSERT_EQ(frees.size(), 2u);
  // Both plugins share one copy of the library in memory, so only the state pointer keeps them
  // apart.
  EXPECT_NE(inits[0].state, inits[1].state);
  EXPECT_EQ(provides[0].state, inits[0].state);
  EXPECT_EQ(provides[1].state, inits[1].state);
  EXPECT_EQ(frees[0].state, inits[0].state);
  EXPECT_EQ(frees[1].state, inits[1].state);
  // One unload, after the second free.
  EXPECT_EQ(callsOf(log_, TEST_PLUGIN_UNLOAD).size(), 1u);
  // The system counts the references to a library, so closing the first plugin only lowers the
  // count and the second close removes it.
  EXPECT_EQ(entries(log_).back(), TEST_PLUGIN_UNLOAD);
  EXPECT_FALSE(isLoaded(pluginPath("test_plugin")));
}

// ---- the candidate pass through qn_tokenize ----

TEST_F(PluginHostTest, APluginThatProposesNothingChangesNoOutput) {
  // 中文 as a word, then ASCII, a space and an unknown ideograph.
  const std::string text = "\xE4\xB8\xAD\xE6\x96\x87 ab1 \xE4\xB9\x99\xE3\x80\x82xy";
  ASSERT_EQ(qn_add_word(engine_, "\xE4\xB8\xAD\xE6\x96\x87", 6, 0, 2.0f, 1), QN_STATUS_OK);
  // Filled before the plugin is loaded. The loop below uses the mode as index, which works because
  // the modes are 0, 1 and 2 in this order.
  std::vector<Tokenized> without;
  for (uint32_t mode : {0u, 1u, 2u})
    without.push_back(tokenize(engine_, text, mode));

  TestPluginConfig& config = newConfig();
  load(&config);
  for (uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    const Tokenized with = tokenize(engine_, text, mode);
    ASSERT_EQ(with.status, without[mode].status);
    ASSERT_EQ(with.tokens.size(), without[mode].tokens.size());
    for (size_t i = 0; i < with.tokens.size(); ++i) {
      // The byte comparison stops at padding, so the content of the padding cannot make equal
      // tokens differ. The score is compared by value as well.
      EXPECT_EQ(std::memcmp(&with.tokens[i], &without[mode].tokens[i], offsetof(QnToken, padding)),
                0);
      EXPECT_EQ(with.tokens[i].score, without[mode].tokens[i].score);
    }
  }
  // The ideographic full stop ends the first segment and leaves "xy" as the second.
  EXPECT_EQ(callsOf(log_, TEST_PLUGIN_PROVIDE).size(), 6u);  // two segments, three modes
}

TEST_F(PluginHostTest, CandidateSpansDecideTheStatus) {
  struct Case {
    const char* name;
    TestCandidate candidate;
    int status;
  };
  TestCandidate null_ctx = span(0, 1);
  null_ctx.null_ctx = 1;
  TestCandidate null_candidate = span(0, 1);
  null_candidate.null_candidate = 1;
  // A span must satisfy start < end <= segment length, counted in characters. In "abcdef" both 2
  // to 2 and 5 to 3 lie within the six characters and are still refused. A NULL context has no
  // tokenizing to fail and leaves the status alone, whereas a NULL candidate fails the call.
  const Case cases[] = {
      {"the whole segment", toEnd(0), QN_STATUS_OK},
      {"end one past the segment", toEnd(0, 1), QN_STATUS_PLUGIN_ERROR},
      {"start = end", span(2, 2), QN_STATUS_PLUGIN_ERROR},
      {"start 5, end 3", span(5, 3), QN_STATUS_PLUGIN_ERROR},
      {"a NULL context", null_ctx, QN_STATUS_OK},
      {"a NULL candidate", null_candidate, QN_STATUS_PLUGIN_ERROR},
  };
  TestPluginConfig& config = newConfig();
  load(&config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plugin reads its config at each call, so one loaded plugin serves all the cases.
    config.candidates = &c.candidate;
    config.candidate_count = 1;
    const Tokenized out = tokenize(engine_, "abcdef");
    EXPECT_EQ(out.status, c.status);
    if (c.status != QN_STATUS_OK) {
      EXPECT_TRUE(out.tokens.empty());
    }
  }
  // The cases end with this function, but the plugin and its config live on until TearDown, so the
  // pointer into them is cleared.
  config.candidates = nullptr;
  config.candidate_count = 0;
}

TEST_F(PluginHostTest, ANonZeroResultAfterValidCandidatesDeliversNoTokenOfTheSegment) {
  const TestCandidate candidates[] = {span(0, 2, 50.0f, 7)};
  TestPluginConfig& config = newConfig();
  config.candidates = candidates;
  config.candidate_count = 1;
  // The candidate itself is valid; the result of the call alone makes the whole segment fail.
  config.provide_result = 1;
  load(&config);
  for (uint32_t mode : {0u, 2u}) {
    const Tokenized out = tokenize(engine_, "abcd", mode);
    EXPECT_EQ(out.status, QN_STATUS_PLUGIN_ERROR);
    EXPECT_TRUE(out.tokens.empty());
  }
}

TEST_F(PluginHostTest, AFailingFirstPluginKeepsTheSecondFromThatSegmentOnly) {
  const TestCandidate first_candidates[] = {span(0, 1, 20.0f, 1)};
  TestPluginConfig& first = newConfig(1);
  first.candidates = first_candidates;
  first.candidate_count = 1;
  first.provide_result = 1;
  first.fail_from_call = 2;  // the second segment
  TestPluginConfig& second = newConfig(2);
  load(&first);
  load(&second, "test_plugin_b");

  const Tokenized out = tokenize(engine_, "ab;cd;ef");

  EXPECT_EQ(out.status, QN_STATUS_PLUGIN_ERROR);
  ASSERT_FALSE(out.tokens.empty());
  // Tokens of the first segment were delivered before the second one failed, and they stay
  // delivered.
  for (const QnToken& t : out.tokens)
    EXPECT_LE(t.char_end, 3u);  // "ab;" only
  EXPECT_EQ(out.tokens[0].tag, 1u);
  EXPECT_EQ(out.tokens[0].source, QN_SOURCE_PLUGIN);
  const auto provides = callsOf(log_, TEST_PLUGIN_PROVIDE);
  // Both plugins are asked for "ab;" but only the first for "cd;", where its failure ends the
  // call. The segment "ef" is not reached.
  ASSERT_EQ(provides.size(), 3u);
  EXPECT_EQ(provides[0].id, 1);
  EXPECT_EQ(provides[1].id, 2);
  EXPECT_EQ(provides[2].id, 1);
}

TEST_F(PluginHostTest, CandidateOverMultibyteCharactersInALaterSegment) {
  // Segment 1: "ab。" (3 characters, 5 bytes). Segment 2: "x", 中 (3 bytes),
  // 😀 (4 bytes), "y".
  const std::string text = "ab\xE3\x80\x82x\xE4\xB8\xAD\xF0\x9F\x98\x80y";
  // onCall holds the candidate back until the second call, which is the one for the second
  // segment. Its offsets count characters from the start of that segment: 1 to 3 covers 中 and 😀
  // but not "x".
  const TestCandidate candidates[] = {onCall(span(1, 3, 30.0f, 5), 2)};
  TestPluginConfig& config = newConfig();
  config.candidates = candidates;
  config.candidate_count = 1;
  load(&config);

  const Tokenized out = tokenize(engine_, text);

  ASSERT_EQ(out.status, QN_STATUS_OK);
  std::vector<QnToken> tagged;
  for (const QnToken& t : out.tokens) {
    if (t.source == QN_SOURCE_PLUGIN) tagged.push_back(t);
  }
  ASSERT_EQ(tagged.size(), 1u);
  // Relative to its segment the edge spans bytes [1, 8): shifted by 5 bytes
  // and 3 characters.
  EXPECT_EQ(tagged[0].byte_start, 6u);
  EXPECT_EQ(tagged[0].byte_end, 13u);
  EXPECT_EQ(tagged[0].char_start, 4u);
  EXPECT_EQ(tagged[0].char_end, 6u);
  EXPECT_EQ(tagged[0].tag, 5u);
  EXPECT_EQ(tagged[0].score, 30.0f);
}

TEST_F(PluginHostTest, AWinningCandidateBecomesAPluginToken) {
  const std::string text = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  // The score is enough to beat the engine's own edges, so the candidate is the only token. No
  // lexicon entry stands behind it, hence word_id and pos_id are 0, while tag and score come out
  // as the plugin gave them.
  const TestCandidate candidates[] = {span(0, 2, 2.5f, 7)};
  TestPluginConfig& config = newConfig();
  config.candidates = candidates;
  config.candidate_count = 1;
  load(&config);
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    const Tokenized out = tokenize(engine_, text, mode);
    ASSERT_EQ(out.status, QN_STATUS_OK);
    ASSERT_EQ(out.tokens.size(), 1u);
    const QnToken& t = out.tokens[0];
    EXPECT_EQ(t.byte_start, 0u);
    EXPECT_EQ(t.byte_end, 6u);
    EXPECT_EQ(t.char_start, 0u);
    EXPECT_EQ(t.char_end, 2u);
    EXPECT_EQ(t.word_id, 0u);
    EXPECT_EQ(t.pos_id, 0u);
    EXPECT_EQ(t.source, QN_SOURCE_PLUGIN);
    EXPECT_EQ(t.tag, 7u);
    EXPECT_EQ(t.score, 2.5f);
  }
}

TEST(PluginHostTieTest, ACandidateThatTiesWithALexiconWordLosesToIt) {
  const std::string word = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  TempFile dict(word + " 2.5\n");
  struct Case {
    const char* name;
    bool base;  // the word is in the system dictionary, else a user word
    float plugin_score;
    uint16_t source;
  };
  // At 2.5 against 2.5 the lexicon word is kept, whichever lexicon holds it. The third score is
  // higher by 1/16, which a float represents exactly, and so small a lead is enough for the
  // candidate to win.
  const Case cases[] = {
      {"base word, equal score", true, 2.5f, QN_SOURCE_BASE_LEXICON},
      {"user word, equal score", false, 2.5f, QN_SOURCE_USER_LEXICON},
      {"base word, plugin higher", true, 2.5625f, QN_SOURCE_PLUGIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QnEngine* engine = nullptr;
    // For the user word the path is NULL, so the base lexicon stays empty and cannot answer in its
    // place.
    const EngineConfig engine_config{c.base ? dict.path() : nullptr, nullptr};
    ASSERT_EQ(qn_engine_new(&engine_config, &engine), QN_STATUS_OK);
    if (!c.base) {
      ASSERT_EQ(qn_add_word(engine, word.data(), word.size(), 0, 2.5f, 0), QN_STATUS_OK);
    }
    TestPluginLog log{};
    const TestCandidate candidates[] = {span(0, 2, c.plugin_score, 3)};
    TestPluginConfig config = workingConfig(&log);
    config.candidates = candidates;
    config.candidate_count = 1;
    ASSERT_EQ(qn_load_plugin(engine, pluginPath("test_plugin").c_str(), &config), QN_STATUS_OK);

    const Tokenized out = tokenize(engine, word);

    ASSERT_EQ(out.status, QN_STATUS_OK);
    ASSERT_EQ(out.tokens.size(), 1u);
    EXPECT_EQ(out.tokens[0].source, c.source);
    // Both ways of adding the word draw the first id of a new engine, so 1 is right for either
    // lexicon. A plugin token carries 0.
    EXPECT_EQ(out.tokens[0].word_id, c.source == QN_SOURCE_PLUGIN ? 0u : 1u);
    EXPECT_EQ(out.tokens[0].tag, c.source == QN_SOURCE_PLUGIN ? 3u : 0u);
    // Must happen within the round, because the plugin still uses the config and log declared in
    // it.
    qn_engine_free(engine);
  }
}

TEST_F(PluginHostTest, SearchOutputListsTheTaggedCandidateAndItsUntaggedNgrams) {
  const std::string text = "\xE7\x94\xB2\xE4\xB9\x99\xE4\xB8\x99\xE4\xB8\x81";  // 甲乙丙丁
  const TestCandidate candidates[] = {span(0, 4, 3.0f, 9)};
  TestPluginConfig& config = newConfig();
  config.candidates = candidates;
  config.candidate_count = 1;
  load(&config);

  const Tokenized out = tokenize(engine_, text, QN_MODE_SEARCH);

  ASSERT_EQ(out.status, QN_STATUS_OK);
  struct Expected {
    uint32_t start, end;
    uint16_t source, tag;
    float score;
  };
  // No lexicon word and no fallback edge: the candidate and its n-grams only.
  const Expected expected[] = {
      {0, 2, QN_SOURCE_RULE, 0, 2.0f},   {0, 3, QN_SOURCE_RULE, 0, 2.0f},
      {0, 4, QN_SOURCE_PLUGIN, 9, 3.0f}, {1, 3, QN_SOURCE_RULE, 0, 2.0f},
      {1, 4, QN_SOURCE_RULE, 0, 2.0f},   {2, 4, QN_SOURCE_RULE, 0, 2.0f},
  };
  // The n-grams have two or three characters: 0-2, 1-3 and 2-4, then 0-3 and 1-4. Sorted by start
  // and then by end, the candidate 0-4 comes third. It alone keeps tag 9 and score 3.0; the
  // n-grams get tag 0 and score 2.0.
  ASSERT_EQ(out.tokens.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const QnToken& t = out.tokens[i];
    EXPECT_EQ(t.char_start, expected[i].start);
    EXPECT_EQ(t.char_end, expected[i].end);
    // Each of these ideographs takes three bytes, so byte offsets are three times the character
    // offsets.
    EXPECT_EQ(t.byte_start, expected[i].start * 3);
    EXPECT_EQ(t.byte_end, expected[i].end * 3);
    EXPECT_EQ(t.source, expected[i].source);
    EXPECT_EQ(t.tag, expected[i].tag);
    EXPECT_EQ(t.score, expected[i].score);
    EXPECT_EQ(t.word_id, 0u);
  }
}

// ---- batch ----

void ignoreBatchToken(uint32_t, const QnToken*, const char*, size_t, void*) {}

TEST_F(PluginHostTest, ABatchWithAPluginAsksItOnlyOnTheCallingThread) {
  TestPluginConfig& config = newConfig();
  load(&config);
  std::vector<const char*> texts(24, "ab");
  std::vector<size_t> lens(texts.size(), 2);
  // Limits of 4 and 64 would leave room for workers with 24 texts, yet with a plugin loaded each
  // call must still come from the thread that started the batch.
  for (uint32_t max_threads : {0u, 1u, 4u, 64u}) {
    SCOPED_TRACE(max_threads);
    // Starts the log afresh, so that the number of calls below belongs to this batch alone.
    log_.count = 0;
    EXPECT_EQ(qn_tokenize_batch(engine_, texts.data(), lens.data(), texts.size(), QN_MODE_SEARCH,
                                max_threads, ignoreBatchToken, nullptr),
              QN_STATUS_OK);
    const auto provides = callsOf(log_, TEST_PLUGIN_PROVIDE);
    // Each text is a single segment and so costs one call, 24 in all.
    EXPECT_EQ(provides.size(), texts.size());
    for (const TestPluginCall& call : provides) {
      EXPECT_TRUE(pthread_equal(call.thread, pthread_self()));
    }
  }
}

// ---- allocation failure while a candidate is added ----

FailingAllocator* counted_allocator = nullptr;
// Records how many allocations had been attempted when the plugin entry was logged. The difference
// between two such figures gives the attempts made between the entries.
long attemptsProbe(void*) {
  return static_cast<long>(counted_allocator->attempts());
}

TEST(PluginHostAllocationTest, AFailedCandidateAllocationIsAPluginErrorAndLeaksNothing) {
  // Allocations made for a segment have to reach the failing allocator, or the sweep below could
  // not hit them.
  testing::ScopedSegmentArena heap_only(0);
  FailingAllocator fa;
  ScopedProcessAllocator scope(fa);
  counted_allocator = &fa;
  QnEngine* engine = nullptr;
  ASSERT_EQ(qn_engine_new(nullptr, &engine), QN_STATUS_OK);
  std::vector<TestCandidate> candidates;
  // The starts run through 0 to 3 and stay below the end 4, so each span is valid in "abcd".
  for (uint16_t i = 0; i < 40; ++i)
    candidates.push_back(span(i % 4u, 4, 1.0f, i));
  TestPluginLog log{};
  TestPluginConfig config = workingConfig(&log);
  config.candidates = candidates.data();
  config.candidate_count = candidates.size();
  config.probe = attemptsProbe;
  ASSERT_EQ(qn_load_plugin(engine, pluginPath("test_plugin").c_str(), &config), QN_STATUS_OK);
  const int64_t engine_blocks = fa.liveBlocks();
  const std::string text = "abcd";

  // A clean run tells which allocation attempts happen inside the plugin's
  // call: exactly those are candidate additions.
  const uint64_t clean_start = fa.attempts();
  ASSERT_EQ(tokenize(engine, text).status, QN_STATUS_OK);
  const uint64_t clean_total = fa.attempts() - clean_start;
  const auto provide = callsOf(log, TEST_PLUGIN_PROVIDE);
  const auto returned = callsOf(log, TEST_PLUGIN_PROVIDE_RETURN);
  ASSERT_EQ(provide.size(), 1u);
  ASSERT_EQ(returned.size(), 1u);
  // The probe on entry counts the attempts already made, so the first one inside is the next,
  // hence the + 1. With clean_start = 100, 105 on entry and 108 on return, attempts 6 to 8 are
  // inside.
  const uint64_t first_inside = static_cast<uint64_t>(provide[0].probe) - clean_start + 1;
  const uint64_t last_inside = static_cast<uint64_t>(returned[0].probe) - clean_start;
  ASSERT_LE(first_inside, last_inside);  // the candidates did allocate

  // This relies on each run making the same attempts in the same order as the clean run, so that k
  // means the same allocation.
  for (uint64_t k = 1; k <= clean_total; ++k) {
    SCOPED_TRACE(k);
    fa.failAt(k);
    const Tokenized out = tokenize(engine, text);
    fa.neverFail();
    const bool inside = k >= first_inside && k <= last_inside;
    // The same cause gives two statuses: a failure while the plugin adds candidates counts as a
    // failure of the plugin, and one before or after its call as out of memory.
    EXPECT_EQ(out.status, inside ? QN_STATUS_PLUGIN_ERROR : QN_STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(out.tokens.empty());
    EXPECT_EQ(fa.liveBlocks(), engine_blocks);
  }
  qn_engine_free(engine);
  EXPECT_EQ(fa.liveBlocks(), 0);
  // Cleared only after the engine is freed, because the probe runs in the plugin's free call too
  // and still needs the allocator.
  counted_allocator = nullptr;
}

}  // namespace
}  // namespace qn::ffi
