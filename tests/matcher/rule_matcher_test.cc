/*
 * Checks the rule matcher through matchAll, which turns scanned characters into edges for a sink,
 * and through two character predicates. Text goes through scanText first, and an EdgeVector then
 * keeps the emitted edges or refuses a chosen emit, so spans, byte offsets and error handling are
 * checked without a lattice.
 */
#include "matcher/rule_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "support/text_support.h"
#include "types.h"

namespace qn::rule_matcher {
namespace {

using testing::EdgeVector;
using testing::scanText;
using types::EdgeSource;
using types::QnChar;
using types::QnEdge;

using Span = std::tuple<uint32_t, uint32_t>;

TEST(RuleMatcherTest, TermRuns) {
  struct Case {
    std::string_view text;
    // Half-open and counted in characters, not bytes: the two ideographs in "日本abc" take six
    // bytes, yet the run is {2, 5}.
    std::vector<Span> runs;
  };
  // Symbols alone make no run, but join one that holds a letter or digit: "-.-." gives nothing,
  // "-.-.5" gives {0, 5}.
  const Case cases[] = {
      {"", {}},
      {"ab++", {{0, 4}}},
      {"-.-.", {}},
      {"-.-.5", {{0, 5}}},
      {"#+-./_", {}},
      {"#+-./_x", {{0, 7}}},
      {"a,b", {{0, 1}, {2, 3}}},
      {"a b", {{0, 1}, {2, 3}}},
      {".abc", {{0, 4}}},
      {"x", {{0, 1}}},
      {"C++ v1.2", {{0, 3}, {4, 8}}},
      {"日本abc", {{2, 5}}},
      {"ab日c", {{0, 2}, {3, 4}}},
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\x91", {}},  // full-width A, B, 1
      {"ab\xEF\xBC\xA1"
       "cd",
       {{0, 2}, {3, 5}}},  // a full-width letter ends a run
      {"a!b?c:d", {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
  };
  for (const Case& c : cases) {
    const auto chars = scanText(c.text);
    EdgeVector sink;
    ASSERT_TRUE(matchAll(chars, sink).has_value()) << c.text;
    std::vector<Span> got;
    for (const QnEdge& e : sink.edges) {
      got.emplace_back(e.start, e.end);
      EXPECT_EQ(e.byte_start, chars[e.start].byte_start) << c.text;
      EXPECT_EQ(e.byte_end, chars[e.end - 1].byte_end) << c.text;
      EXPECT_EQ(e.word_id, 0u);
      EXPECT_EQ(e.score, 3.0f);
      EXPECT_EQ(e.pos_id, 0);
      EXPECT_EQ(e.source, EdgeSource::rule);
      EXPECT_EQ(e.tag, 0);
    }
    EXPECT_EQ(got, c.runs) << c.text;
  }
}

TEST(RuleMatcherTest, TermCharactersOverAscii) {
  const std::string_view six = "#+-./_";
  for (uint32_t cp = 0; cp < 0x80; ++cp) {
    // The count constructor yields one byte even for cp 0, where a C string would be empty and
    // at(0) would throw.
    const std::string text(1, static_cast<char>(cp));
    const QnChar c = scanText(text).at(0);
    const bool alnum =
        (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    EXPECT_EQ(isAlnum(c), alnum) << cp;
    EXPECT_EQ(isAsciiTermChar(c), alnum || six.find(static_cast<char>(cp)) != six.npos) << cp;
  }
}

TEST(RuleMatcherTest, SinkFailureOnKthEdgeStopsAfterExactlyKEmits) {
  const auto chars = scanText("a b c d");
  // The text has four runs, so k covers a refusal at each of them.
  for (int k = 1; k <= 4; ++k) {
    EdgeVector sink;
    sink.fail_at = k;
    sink.error = Error::Plugin;
    auto r = matchAll(chars, sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::Plugin);
    EXPECT_EQ(sink.emits, k);
  }
}

}  // namespace
}  // namespace qn::rule_matcher
