/*
 * Checks three layers of the plugin host: load() and close(), the onCandidate callback that turns
 * a candidate into a lattice edge, and addCandidates, which runs one provide call over a text. The
 * test plugin takes its behaviour from a TestPluginConfig it reads by pointer and reports back by
 * appending to the TestPluginLog named there. The tests compare that log, the lattice edges and
 * whether the library is still mapped. Config and log must therefore live until the plugin is
 * closed, since freeing and unloading are logged too.
 */
#include "plugin/loader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lattice/lattice.h"
#include "plugins/test_plugin.h"
#include "plugins/test_plugin_fixture.h"
#include "quennel_ffi/allocator.h"
#include "support/failing_allocator.h"
#include "support/text_support.h"

namespace qn::loader {
namespace {

using qn::testing::callsOf;
using qn::testing::entries;
using qn::testing::FailingAllocator;
using qn::testing::isLoaded;
using qn::testing::pluginPath;
using qn::testing::scanText;
using qn::testing::span;
using qn::testing::toEnd;
using qn::testing::workingConfig;

// Lattice::init may hand back the lattice or a Result of it.
template <class Made>
lattice::Lattice takeLattice(Made&& made) {
  // The condition depends on Made, so the branch not taken is discarded without being
  // instantiated. This works only inside a template; in an ordinary function both branches would
  // have to compile for the one type.
  if constexpr (requires { made.has_value(); }) {
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  } else {
    return std::move(made);
  }
}

lattice::Lattice makeLattice(Allocator allocator, size_t char_count) {
  return takeLattice(lattice::Lattice::init(allocator, static_cast<uint32_t>(char_count)));
}

// ---- loading ----

struct LoadFailure {
  const char* name;
  const char* plugin;
  // A plain function pointer, which the captureless lambdas in the table convert to. It edits a
  // working configuration, so a row breaks one thing and leaves the rest valid.
  void (*configure)(TestPluginConfig&);
  Error error;
  std::vector<int> log;  // what the plugin saw, unloading included
};

TEST(LoadTest, EveryFailureReportsItsErrorAndLeavesNothingOpen) {
  const auto unchanged = [](TestPluginConfig&) {};
  // An init that fails, or that stores no state, gives the host nothing to free: neither get_info
  // nor free may follow, only the unloading.
  const std::vector<int> init_only = {TEST_PLUGIN_INIT, TEST_PLUGIN_UNLOAD};
  // Once init has produced a state, a later failure must still free it, and before the library is
  // unmapped.
  const std::vector<int> freed = {TEST_PLUGIN_INIT, TEST_PLUGIN_GET_INFO, TEST_PLUGIN_FREE,
                                  TEST_PLUGIN_UNLOAD};
  const LoadFailure cases[] = {
      {"no such library", "no_such_plugin", unchanged, Error::FileNotFound, {}},
      // Nothing logged: init is never called when any entry point is missing.
      {"no init", "test_plugin_no_init", unchanged, Error::Plugin, {}},
      {"no free", "test_plugin_no_free", unchanged, Error::Plugin, {}},
      {"no get_info", "test_plugin_no_get_info", unchanged, Error::Plugin, {}},
      {"no provide", "test_plugin_no_provide", unchanged, Error::Plugin, {}},
      {"init returns 1", "test_plugin", [](TestPluginConfig& c) { c.init_result = 1; },
       Error::Plugin, init_only},
      {"init returns -7", "test_plugin", [](TestPluginConfig& c) { c.init_result = -7; },
       Error::Plugin, init_only},
      {"init leaves the slot NULL", "test_plugin",
       [](TestPluginConfig& c) { c.init_leaves_null = 1; }, Error::Plugin, init_only},
      {"get_info returns 1", "test_plugin", [](TestPluginConfig& c) { c.info_result = 1; },
       Error::Plugin, freed},
      {"get_info writes nothing", "test_plugin", [](TestPluginConfig& c) { c.info_untouched = 1; },
       Error::Plugin, freed},
      {"provider version 2", "test_plugin", [](TestPluginConfig& c) { c.provider_version = 2; },
       Error::Plugin, freed},
      {"abi version 2", "test_plugin", [](TestPluginConfig& c) { c.abi_version = 2; },
       Error::Plugin, freed},
      {"abi version 0", "test_plugin", [](TestPluginConfig& c) { c.abi_version = 0; },
       Error::Plugin, freed},
  };
  for (const LoadFailure& row : cases) {
    SCOPED_TRACE(row.name);
    // A new log for each row, so calls[0] below is this row's init and the comparison sees no
    // entries from earlier rows.
    TestPluginLog log{};
    TestPluginConfig config = workingConfig(&log);
    row.configure(config);
    const std::string path = pluginPath(row.plugin);

    auto loaded = load(path.c_str(), &config);

    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), row.error);
    EXPECT_EQ(entries(log), row.log);
    EXPECT_FALSE(isLoaded(path));
    // free, when called, gets the state init produced, on this thread.
    for (const TestPluginCall& call : callsOf(log, TEST_PLUGIN_FREE)) {
      EXPECT_EQ(call.state, log.calls[0].state);
      EXPECT_TRUE(pthread_equal(call.thread, pthread_self()));
    }
  }
}

// The success path: two calls while loading, two more while closing, in a fixed order and with the
// same state throughout.
TEST(LoadTest, InitAndGetInfoRunOnTheLoadingThreadAndCloseFreesBeforeUnloading) {
  TestPluginLog log{};
  TestPluginConfig config = workingConfig(&log);
  const std::string path = pluginPath("test_plugin");

  auto loaded = load(path.c_str(), &config);

  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(entries(log), (std::vector<int>{TEST_PLUGIN_INIT, TEST_PLUGIN_GET_INFO}));
  // Refers into the fixed array inside log, so it stays valid while close() appends further calls
  // and can still be compared afterwards.
  const TestPluginCall& init = log.calls[0];
  EXPECT_EQ(init.config, &config);
  EXPECT_NE(init.state, nullptr);
  EXPECT_EQ(loaded->state, init.state);
  EXPECT_EQ(log.calls[1].state, init.state);
  for (size_t i = 0; i < log.count; ++i) {
    EXPECT_TRUE(pthread_equal(log.calls[i].thread, pthread_self()));
  }
  EXPECT_TRUE(isLoaded(path));

  loaded->close();

  EXPECT_EQ(entries(log), (std::vector<int>{TEST_PLUGIN_INIT, TEST_PLUGIN_GET_INFO,
                                            TEST_PLUGIN_FREE, TEST_PLUGIN_UNLOAD}));
  EXPECT_EQ(log.calls[2].state, init.state);
  EXPECT_FALSE(isLoaded(path));
}

TEST(LoadTest, NullConfigReachesInitUnchanged) {
  const std::string path = pluginPath("test_plugin");
  auto loaded = load(path.c_str(), nullptr);
  ASSERT_TRUE(loaded.has_value());

  // The plugin keeps its log for a NULL configuration in the library itself.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  // RTLD_NOLOAD finds the library only because load() has it mapped already. The handle counts as
  // one more open.
  ASSERT_NE(handle, nullptr);
  auto get_log =
      reinterpret_cast<TestPluginNullConfigLogFn>(dlsym(handle, "test_plugin_null_config_log"));
  ASSERT_NE(get_log, nullptr);
  const TestPluginLog& log = *get_log();
  ASSERT_EQ(entries(log), (std::vector<int>{TEST_PLUGIN_INIT, TEST_PLUGIN_GET_INFO}));
  EXPECT_EQ(log.calls[0].config, nullptr);
  // Must come before close(): this extra open would otherwise keep the library mapped and the
  // isLoaded check below would fail. The log lives in the library, so it must not be read after
  // the unloading.
  dlclose(handle);

  loaded->close();
  EXPECT_FALSE(isLoaded(path));
}

// Both configurations share one log, so the order of frees and the single unloading can be read
// from one sequence. The ids differ, but the states are what tell the two instances apart.
TEST(LoadTest, SameLibraryTwiceGivesTwoStatesEachFreedAndOneUnload) {
  TestPluginLog log{};
  TestPluginConfig first = workingConfig(&log, 1);
  TestPluginConfig second = workingConfig(&log, 2);
  const std::string path = pluginPath("test_plugin");

  auto a = load(path.c_str(), &first);
  auto b = load(path.c_str(), &second);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(a->state, b->state);
  // Both state pointers are saved before closing, to be matched against the logged frees: a's
  // first, then b's.
  void* const state_a = a->state;
  void* const state_b = b->state;

  a->close();
  EXPECT_TRUE(isLoaded(path));  // the platform counts the opens
  b->close();
  EXPECT_FALSE(isLoaded(path));

  const auto frees = callsOf(log, TEST_PLUGIN_FREE);
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(frees[0].state, state_a);
  EXPECT_EQ(frees[1].state, state_b);
  EXPECT_EQ(entries(log).back(), TEST_PLUGIN_UNLOAD);
  EXPECT_EQ(callsOf(log, TEST_PLUGIN_UNLOAD).size(), 1u);
}

TEST(LoadTest, EntryPointsMustBeAlignedAsFunctions) {
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(function_alignment, 1u);
#elif defined(__aarch64__)
  EXPECT_EQ(function_alignment, 4u);
#endif
  EXPECT_TRUE(isFunctionAligned(reinterpret_cast<void*>(&onCandidate)));
  // With an alignment of 1 each address qualifies, so there is no misaligned case to try. With 4,
  // an aligned address plus one is never a multiple of 4.
  if (function_alignment > 1) {
    EXPECT_FALSE(
        isFunctionAligned(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&onCandidate) + 1)));
  }
}

// ---- the candidate callback ----

// "a中😀b": one-, three-, four- and one-byte characters.
constexpr std::string_view mixed_text =
    "a\xE4\xB8\xAD\xF0\x9F\x98\x80"
    "b";

// Member order matters: chars is declared first and so is initialised first, and the lattice is
// then sized from chars.size().
struct SinkFixture {
  explicit SinkFixture(std::string_view text)
      : chars(scanText(text)), lattice(makeLattice(ffi::heapAllocator(), chars.size())) {}
  // Each call starts with a cleared failed flag but points at the same lattice, so the fixture
  // must outlive the sinks it hands out.
  CandidateSink sink() { return CandidateSink{chars, &lattice, false}; }

  std::vector<types::QnChar> chars;
  lattice::Lattice lattice;
};

PluginCandidate candidate(uint32_t start, uint32_t end, float score = 1.0f, uint16_t tag = 0) {
  return PluginCandidate{start, end, score, 0xFFFF, tag};
}

TEST(OnCandidateTest, AcceptsExactlyTheSpansInsideTheText) {
  struct Case {
    uint32_t start, end;
    bool accepted;
    uint32_t byte_start, byte_end;
  };
  // Spans are half-open character ranges, accepted when start < end and end <= 4. The characters
  // start at bytes 0, 1, 4 and 8 and the text ends at byte 9, so [1, 3) covers bytes 1 to 8. The
  // UINT32_MAX rows try the extremes of the type.
  const Case cases[] = {
      {0, 4, true, 0, 9},  // the whole text
      {1, 3, true, 1, 8},  // a three-byte and a four-byte character
      {3, 4, true, 8, 9},           {0, 1, true, 0, 1},
      {0, 5, false, 0, 0},  // end one past the last character
      {2, 2, false, 0, 0},          {3, 1, false, 0, 0},
      {5, 3, false, 0, 0},          {4, 4, false, 0, 0},
      {4, 5, false, 0, 0},          {0, UINT32_MAX, false, 0, 0},
      {UINT32_MAX, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.start << ", " << c.end << ")");
    SinkFixture f(mixed_text);
    CandidateSink sink = f.sink();
    const PluginCandidate cand = candidate(c.start, c.end, 2.5f, 7);

    onCandidate(&cand, &sink);

    EXPECT_EQ(sink.failed, !c.accepted);
    // The fixture is new for each case, so a rejected span must leave the lattice empty, not
    // merely set the flag.
    ASSERT_EQ(f.lattice.edges().size(), c.accepted ? 1u : 0u);
    if (!c.accepted) continue;
    const types::QnEdge& e = f.lattice.edges()[0];
    EXPECT_EQ(e.start, c.start);
    EXPECT_EQ(e.end, c.end);
    EXPECT_EQ(e.byte_start, c.byte_start);
    EXPECT_EQ(e.byte_end, c.byte_end);
    EXPECT_EQ(e.word_id, 0u);
    EXPECT_EQ(e.score, 2.5f);
    EXPECT_EQ(e.pos_id, 0u);
    EXPECT_EQ(e.source, types::EdgeSource::plugin);
    EXPECT_EQ(e.tag, 7u);
  }
}

TEST(OnCandidateTest, PassesEveryScoreThroughUnchanged) {
  const float scores[] = {0.0f,
                          -0.0f,
                          -3.75f,
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(),
                          std::bit_cast<float>(0x7FA00001u),  // a NaN with a payload
                          std::numeric_limits<float>::denorm_min()};
  SinkFixture f(mixed_text);
  CandidateSink sink = f.sink();
  for (float score : scores) {
    // The same span is added for each score; the size check below shows that duplicates are kept
    // as separate edges.
    const PluginCandidate cand = candidate(0, 2, score, 0xFFFF);
    onCandidate(&cand, &sink);
  }
  EXPECT_FALSE(sink.failed);
  ASSERT_EQ(f.lattice.edges().size(), std::size(scores));
  for (size_t i = 0; i < std::size(scores); ++i) {
    // Compares bit patterns because a NaN is unequal to itself, and 0.0f equals -0.0f, so a float
    // comparison would fail on the first and miss a lost sign on the second.
    EXPECT_EQ(std::bit_cast<uint32_t>(f.lattice.edges()[i].score),
              std::bit_cast<uint32_t>(scores[i]));
    EXPECT_EQ(f.lattice.edges()[i].tag, 0xFFFFu);
  }
}

TEST(OnCandidateTest, NullContextIsIgnoredAndNullCandidateFails) {
  SinkFixture f(mixed_text);
  const PluginCandidate bad = candidate(2, 2);
  // Without a context there is no sink to mark, so the call has to return without touching
  // anything, whether the candidate is bad or NULL.
  onCandidate(&bad, nullptr);
  onCandidate(nullptr, nullptr);

  CandidateSink sink = f.sink();
  onCandidate(nullptr, &sink);
  EXPECT_TRUE(sink.failed);
  EXPECT_TRUE(f.lattice.edges().empty());
}

// The failed flag is sticky but does not stop the sink: a later valid candidate neither clears it
// nor is dropped because of it. Here [1, 9) is rejected since 9 exceeds the 4 characters.
TEST(OnCandidateTest, ValidCandidatesAfterARejectedOneAreStillAdded) {
  SinkFixture f(mixed_text);
  CandidateSink sink = f.sink();
  const PluginCandidate first = candidate(0, 1, 1.0f, 1);
  const PluginCandidate bad = candidate(1, 9);
  const PluginCandidate later = candidate(1, 2, 1.0f, 2);
  onCandidate(&first, &sink);
  onCandidate(&bad, &sink);
  onCandidate(&later, &sink);
  EXPECT_TRUE(sink.failed);
  ASSERT_EQ(f.lattice.edges().size(), 2u);
  EXPECT_EQ(f.lattice.edges()[0].tag, 1u);
  EXPECT_EQ(f.lattice.edges()[1].tag, 2u);
}

// ---- one plugin's pass ----

class AddCandidatesTest : public ::testing::Test {
 protected:
  void loadWith(std::vector<TestCandidate> candidates) {
    // The vector is moved into the fixture before its data pointer is taken, because the plugin
    // reads the candidates through config_ on later provide calls.
    candidates_ = std::move(candidates);
    config_.candidates = candidates_.data();
    config_.candidate_count = candidates_.size();
    auto loaded = load(pluginPath("test_plugin").c_str(), &config_);
    ASSERT_TRUE(loaded.has_value());
    // plugin_ is the copy that gets closed. loaded_ is set only after a successful load, so
    // TearDown never closes an empty LoadedPlugin.
    plugin_ = *loaded;
    loaded_ = true;
  }
  // Runs before the fixture's members are destroyed, so log_ and config_ still exist while close()
  // logs the free and the unloading.
  void TearDown() override {
    if (loaded_) plugin_.close();
  }

  // text must be the one f was built from, since f.chars holds the characters scanned from it.
  Result<void> pass(SinkFixture& f, std::string_view text) {
    return plugin_.addCandidates(asBytes(text), f.chars, f.lattice);
  }

  TestPluginLog log_{};
  TestPluginConfig config_ = workingConfig(&log_);
  std::vector<TestCandidate> candidates_;
  LoadedPlugin plugin_{};
  bool loaded_ = false;
};

TEST_F(AddCandidatesTest, HandsOverTheTextAndAddsCandidatesInDeliveryOrder) {
  // The starts are 1, 0, 0, so an order sorted by position would differ from the delivery order
  // expected below. toEnd(0, 0) ends at 0 + 4 characters, which is byte 9.
  loadWith({span(1, 3, 2.5f, 7), toEnd(0, 0, -1.0f, 8), span(0, 1, 0.5f, 9)});
  SinkFixture f(mixed_text);

  ASSERT_TRUE(pass(f, mixed_text).has_value());

  const auto provides = callsOf(log_, TEST_PLUGIN_PROVIDE);
  ASSERT_EQ(provides.size(), 1u);
  EXPECT_EQ(provides[0].state, plugin_.state);
  EXPECT_EQ(provides[0].char_count, 4u);
  EXPECT_EQ(provides[0].text_len, mixed_text.size());
  EXPECT_TRUE(pthread_equal(provides[0].thread, pthread_self()));
  ASSERT_EQ(f.lattice.edges().size(), 3u);
  EXPECT_EQ(f.lattice.edges()[0].tag, 7u);
  EXPECT_EQ(f.lattice.edges()[1].tag, 8u);
  EXPECT_EQ(f.lattice.edges()[1].end, 4u);
  EXPECT_EQ(f.lattice.edges()[1].byte_end, 9u);
  EXPECT_EQ(f.lattice.edges()[2].tag, 9u);
}

TEST_F(AddCandidatesTest, ProposingNothingSucceedsAndAddsNothing) {
  loadWith({});
  SinkFixture f(mixed_text);
  EXPECT_TRUE(pass(f, mixed_text).has_value());
  EXPECT_TRUE(f.lattice.edges().empty());
}

TEST_F(AddCandidatesTest, AnyNonZeroResultFailsThePass) {
  loadWith({span(0, 2, 1.0f, 1)});
  for (int result : {1, -1, 255}) {
    SCOPED_TRACE(result);
    // Changing the configuration after loading takes effect because the plugin reads it through
    // the pointer. The one candidate is valid, so the failure comes from the result alone.
    config_.provide_result = result;
    SinkFixture f(mixed_text);
    auto r = pass(f, mixed_text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::Plugin);
  }
}

TEST_F(AddCandidatesTest, InvalidOrNullCandidatesFailThePassAfterThePluginReturns) {
  struct Case {
    const char* name;
    TestCandidate bad;
    bool fails;
  };
  TestCandidate null_candidate = span(0, 1);
  null_candidate.null_candidate = 1;
  TestCandidate null_ctx = span(0, 1);
  null_ctx.null_ctx = 1;
  // toEnd(0, 1) gives an end of 4 + 1 = 5, one past the text. A NULL context does not fail the
  // pass: the callback has no sink in which to record the problem.
  const Case cases[] = {
      {"start = end", span(2, 2), true},         {"start > end", span(3, 1), true},
      {"end past the count", toEnd(0, 1), true}, {"NULL candidate", null_candidate, true},
      {"NULL context", null_ctx, false},
  };
  // Loads once; each row then points config_ at its own array.
  loadWith({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid candidate on each side of the bad one.
    const TestCandidate three[] = {span(0, 1, 1.0f, 1), c.bad, span(1, 2, 1.0f, 2)};
    config_.candidates = three;
    config_.candidate_count = 3;
    SinkFixture f(mixed_text);

    auto r = pass(f, mixed_text);

    EXPECT_EQ(r.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(r.error(), Error::Plugin);
    }
    // The plugin ran to the end: the host only decides after it returned.
    EXPECT_EQ(entries(log_).back(), TEST_PLUGIN_PROVIDE_RETURN);
    ASSERT_EQ(f.lattice.edges().size(), 2u);
    EXPECT_EQ(f.lattice.edges()[0].tag, 1u);
    EXPECT_EQ(f.lattice.edges()[1].tag, 2u);
  }
  // The last row's array has gone out of scope, so the pointer to it is cleared before TearDown
  // closes the plugin.
  config_.candidates = nullptr;
  config_.candidate_count = 0;
}

TEST_F(AddCandidatesTest, AllocationFailureWhileAddingIsAPluginFailureAndLeaksNothing) {
  std::vector<TestCandidate> many;
  for (uint16_t i = 0; i < 40; ++i) {
    // Cycles through [0, 1), [1, 2) and [2, 3), all inside the 4 characters, so no candidate can
    // fail for its span.
    many.push_back(span(i % 3u, i % 3u + 1, 1.0f, i));
  }
  // Passes a copy, which leaves many intact for the size check below.
  loadWith(many);
  const std::vector<types::QnChar> chars = scanText(mixed_text);
  bool succeeded = false;
  // Tries a larger k each round until a pass completes without hitting a failure. The limit of
  // 1000 keeps the loop finite if that never happens.
  for (uint64_t k = 1; !succeeded && k < 1000; ++k) {
    SCOPED_TRACE(k);
    FailingAllocator fa;
    {
      // Lives in an inner scope so that it is destroyed before the live blocks are counted, while
      // fa outlives it.
      lattice::Lattice lattice = makeLattice(fa.handle(), chars.size());
      const size_t before = lattice.edges().size();
      // Armed only now, so that building the lattice is not what fails.
      fa.failAt(k);
      auto r = plugin_.addCandidates(asBytes(mixed_text), chars, lattice);
      fa.neverFail();
      if (r.has_value()) {
        succeeded = true;
        EXPECT_EQ(fa.failures(), 0u);
        EXPECT_EQ(lattice.edges().size(), before + many.size());
      } else {
        EXPECT_EQ(r.error(), Error::Plugin);
        EXPECT_EQ(fa.failures(), 1u);
      }
    }
    EXPECT_EQ(fa.liveBlocks(), 0);
  }
  // Shows that the sweep reached a k beyond the last allocation, instead of running out of rounds.
  EXPECT_TRUE(succeeded);
}

}  // namespace
}  // namespace qn::loader
