#include "tokenizer/direct_path.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/check.h"
#include "base/owned_array.h"
#include "decoder/viterbi.h"
#include "lattice/lattice.h"
#include "matcher/matcher.h"
#include "matcher/rule_matcher.h"
#include "tokenizer/mode_output.h"

namespace qn::tokenizer {
namespace {

// Positions of texts up to this long keep their nodes on the stack (2 KiB).
constexpr size_t stack_positions = 128;

// Stands for the fallback edge into a position: the one of the character
// before it, which is made from the character when the path is copied.
const types::QnEdge fallback_marker{};

// Appends each edge to a list; room is made before the edge is stored, so
// the edge never has to be taken by address.
struct ListSink {
  List<types::QnEdge>& out;
  Result<void> emit(types::QnEdge edge) {
    QN_TRY(out.reserveOneMore());
    *out.extendWithinCapacity(1) = edge;
    return {};
  }
};

// The edges of the three matchers, each list in start order. Declared in
// allocation order, so that they are freed newest first.
struct Matches {
  explicit Matches(Allocator a) : words(a), user_words(a), runs(a) {}

  Result<void> collect(std::span<const types::QnChar> chars, const trie::TempTrie& base,
                       const trie::TempTrie& user) {
    // A large lexicon matches about one and a half words per character.
    if (!chars.empty()) QN_TRY(words.reserve(chars.size() * 2));
    ListSink word_sink{words};
    QN_TRY(matcher::matchAll(chars, base, word_sink));
    ListSink user_sink{user_words};
    QN_TRY(matcher::matchAllSource(chars, user, types::EdgeSource::user_lexicon, user_sink));
    ListSink run_sink{runs};
    return rule_matcher::matchAll(chars, run_sink);
  }

  List<types::QnEdge> words;
  List<types::QnEdge> user_words;
  List<types::QnEdge> runs;
};

}  // namespace

Result<List<types::QnEdge>> directSearchTokens(Allocator allocator,
                                               std::span<const types::QnChar> chars,
                                               const trie::TempTrie& base,
                                               const trie::TempTrie& user) {
  Matches m(allocator);
  QN_TRY(m.collect(chars, base, user));
  const std::span<const types::QnEdge> lists[] = {m.words.span(), m.user_words.span(),
                                                  m.runs.span()};
  return searchTokensOf(allocator, lists, chars);
}

namespace {

// What the best path into a position last took, for the road over a double
// array: the edge is made again from it when the path is copied.
enum class Took : uint32_t { nothing, base_word, user_word, run, fallback };

constexpr uint32_t took_bits = 3;
// States and list indexes below this fit beside the kind in one u32.
constexpr size_t max_ref_index = size_t{1} << (32 - took_bits);

struct Step {
  float best;
  uint32_t from;  // the edge's start
  uint32_t ref;   // the base word's state, or the list index, << took_bits | Took
};

// directBestPath from the matchers' lists, for any base lexicon.
Result<List<types::QnEdge>> bestPathOverLists(Allocator allocator,
                                              std::span<const types::QnChar> chars,
                                              const trie::TempTrie& base,
                                              const trie::TempTrie& user);

// directBestPath over a base lexicon that is a double array alone (every
// binary system dictionary): its words are not kept in a list at all. The
// walk from each position runs when that position's turn comes and relaxes
// each word as the walk meets it, which is the order the list would hold
// them in; the few user words and term runs still come from lists.
Result<List<types::QnEdge>> bestPathOverUnits(Allocator allocator,
                                              std::span<const types::QnChar> chars,
                                              const trie::TempTrie& base,
                                              const trie::TempTrie& user) {
  const uint32_t n = check::narrow<uint32_t>(chars.size());
  List<types::QnEdge> user_words(allocator);
  ListSink user_sink{user_words};
  QN_TRY(matcher::matchAllSource(chars, user, types::EdgeSource::user_lexicon, user_sink));
  List<types::QnEdge> runs(allocator);
  ListSink run_sink{runs};
  QN_TRY(rule_matcher::matchAll(chars, run_sink));
  // Their indexes must fit the step's packed reference too (a user lexicon
  // with words nested hundreds deep, over a very long text).
  if (user_words.size() >= max_ref_index || runs.size() >= max_ref_index) {
    return bestPathOverLists(allocator, chars, base, user);
  }

  const size_t positions = static_cast<size_t>(n) + 1;
  OwnedArray<Step, stack_positions> step_room(allocator, positions);
  if (!step_room.ok()) return fail(Error::OutOfMemory);
  Step* steps = step_room.data();
  constexpr float unreached = -std::numeric_limits<float>::infinity();
  std::fill_n(steps, positions, Step{unreached, 0, 0});  // Took::nothing
  steps[0].best = 0.0f;

  // viterbi::relax on the packed step.
  auto relax = [&](uint32_t end, float candidate, uint32_t from, Took took, uint32_t index) {
    Step& target = steps[end];
    const bool better = candidate > target.best;
    const uint32_t take = uint32_t{0} - static_cast<uint32_t>(better);
    const uint32_t ref = index << took_bits | static_cast<uint32_t>(took);
    target.best = better ? candidate : target.best;
    target.from = (target.from & ~take) | (from & take);
    target.ref = (target.ref & ~take) | (ref & take);
  };

  const std::span<const trie::DatUnit> unit_span = base.wholeDatUnits();
  const trie::DatUnit* units = unit_span.data();
  const uint64_t size = unit_span.size();
  const uint32_t root_base = units[0].base;
  const types::QnChar* c = chars.data();
  // A code point outside the alphabet gets a code that takes every state
  // past the units, and so does the end of a text whose characters all
  // have their codes here: a step then needs no test of its own for
  // either.
  constexpr uint32_t no_code = UINT32_MAX;
  uint32_t codes[matcher::coded_chars + 1];
  const uint32_t coded = n < matcher::coded_chars ? n : matcher::coded_chars;
  for (uint32_t i = 0; i < coded; ++i) {
    const uint32_t k = base.codeId(c[i].codepoint);
    codes[i] = k != 0 ? k : no_code;
  }
  codes[coded] = no_code;
  const bool all_coded = coded == n;
  constexpr uint32_t ahead = 8;  // as the matcher's walk prefetches

  const types::QnEdge* user_word = user_words.begin();
  const types::QnEdge* const user_end = user_words.end();
  const types::QnEdge* run = runs.begin();
  const types::QnEdge* const runs_end = runs.end();
  auto relaxFrom = [&](const types::QnEdge*& next, const types::QnEdge* first,
                       const types::QnEdge* end, Took took, uint32_t p, float base_score,
                       bool reached) {
    for (; next != end && next->start == p; ++next) {
      QN_CHECK(next->end > p && next->end <= n);
      if (reached) {
        relax(next->end, base_score + next->score, p, took, static_cast<uint32_t>(next - first));
      }
    }
  };
  for (uint32_t p = 0; p < n; ++p) {
    const float base_score = steps[p].best;
    const bool reached = base_score != unreached;
    if (p + ahead + 1 < coded) {
      const uint64_t t = uint64_t{root_base} + codes[p + ahead];
      if (t < size && units[t].check == 1) {
        const uint64_t next = uint64_t{units[t].base} + codes[p + ahead + 1];
        if (next < size) __builtin_prefetch(units + next);
      }
    }
    if (reached && all_coded) {
      uint32_t node = 0;
      for (uint32_t i = p;; ++i) {
        const uint64_t t = uint64_t{units[node].base} + codes[i];
        if (t >= size || units[t].check != node + 1) break;
        node = static_cast<uint32_t>(t);
        if (units[node].word_id == 0) continue;
        relax(i + 1, base_score + units[node].score, p, Took::base_word, node);
      }
    } else if (reached) {
      uint32_t node = 0;
      for (uint32_t i = p; i < n; ++i) {
        const uint32_t k = i < coded ? codes[i] : base.codeId(c[i].codepoint);
        const uint64_t t = uint64_t{units[node].base} + k;
        if (k == 0 || t >= size || units[t].check != node + 1) break;
        node = static_cast<uint32_t>(t);
        if (units[node].word_id == 0) continue;
        relax(i + 1, base_score + units[node].score, p, Took::base_word, node);
      }
    }
    if (user_word != user_end) {
      relaxFrom(user_word, user_words.begin(), user_end, Took::user_word, p, base_score, reached);
    }
    if (run != runs_end) relaxFrom(run, runs.begin(), runs_end, Took::run, p, base_score, reached);
    if (reached) relax(p + 1, base_score + lattice::unknown_score, p, Took::fallback, 0);
  }
  QN_CHECK(user_word == user_end && run == runs_end);

  auto tookOf = [](const Step& s) { return static_cast<Took>(s.ref & ((1u << took_bits) - 1)); };
  size_t count = 0;
  for (uint32_t pos = n; pos > 0 && tookOf(steps[pos]) != Took::nothing; pos = steps[pos].from)
    ++count;
  List<types::QnEdge> path(allocator);
  if (count > 0 && !path.reserve(count)) {
    return fail(Error::OutOfMemory);
  }
  types::QnEdge* out = path.extendWithinCapacity(count);
  uint32_t pos = n;
  for (size_t k = count; k > 0; --k) {
    const Step& step = steps[pos];
    const uint32_t index = step.ref >> took_bits;
    const uint32_t from = step.from;
    switch (tookOf(step)) {
      case Took::base_word:
        // The edge the matcher emits for this word.
        out[k - 1] = types::QnEdge{
            .start = from,
            .end = pos,
            .byte_start = c[from].byte_start,
            .byte_end = c[pos - 1].byte_end,
            .word_id = units[index].word_id,
            .score = units[index].score,
            .pos_id = base.posId(index),
            .source = types::EdgeSource::base_lexicon,
            .tag = 0,
        };
        break;
      case Took::user_word:
        out[k - 1] = user_words[index];
        break;
      case Took::run:
        out[k - 1] = runs[index];
        break;
      case Took::fallback:
        // The lattice files a character's fallback edge under its index.
        QN_CHECK(chars[from].index == from);
        out[k - 1] = lattice::fallbackEdge(chars[from]);
        break;
      case Took::nothing:
        QN_CHECK(false);
    }
    pos = from;
  }
  if (pos > 0) {
    path.release();
    return fail(Error::NoPath);
  }
  return path;
}

}  // namespace

Result<List<types::QnEdge>> directBestPath(Allocator allocator,
                                           std::span<const types::QnChar> chars,
                                           const trie::TempTrie& base, const trie::TempTrie& user) {
  // States must fit the step's packed reference.
  if (!base.hasAnyLinks() && !base.wholeDatUnits().empty() &&
      base.wholeDatUnits().size() < max_ref_index && chars.size() < max_ref_index) {
    return bestPathOverUnits(allocator, chars, base, user);
  }
  return bestPathOverLists(allocator, chars, base, user);
}

namespace {

Result<List<types::QnEdge>> bestPathOverLists(Allocator allocator,
                                              std::span<const types::QnChar> chars,
                                              const trie::TempTrie& base,
                                              const trie::TempTrie& user) {
  const uint32_t n = check::narrow<uint32_t>(chars.size());
  Matches m(allocator);
  QN_TRY(m.collect(chars, base, user));
  List<types::QnEdge>& words = m.words;
  List<types::QnEdge>& user_words = m.user_words;
  List<types::QnEdge>& runs = m.runs;

  const size_t positions = static_cast<size_t>(n) + 1;
  OwnedArray<viterbi::Node, stack_positions> node_room(allocator, positions);
  if (!node_room.ok()) return fail(Error::OutOfMemory);
  viterbi::Node* nodes = node_room.data();
  constexpr float unreached = -std::numeric_limits<float>::infinity();
  std::fill_n(nodes, positions, viterbi::Node{nullptr, unreached});
  nodes[0].best = 0.0f;

  auto relax = [&](const types::QnEdge* edge, uint32_t end, float candidate) {
    viterbi::relax(nodes[end], edge, candidate);
  };
  // Each list is in start order; a position takes the edges of its start
  // from each in turn, in the order of the lattice's bucket. The user
  // lexicon and the term runs mostly match nothing, so their lists are
  // looked at only while they have edges left.
  const types::QnEdge* word = words.begin();
  const types::QnEdge* const words_end = words.end();
  const types::QnEdge* user_word = user_words.begin();
  const types::QnEdge* const user_end = user_words.end();
  const types::QnEdge* run = runs.begin();
  const types::QnEdge* const runs_end = runs.end();
  auto relaxFrom = [&](const types::QnEdge*& next, const types::QnEdge* end, uint32_t p,
                       float base_score, bool reached) {
    for (; next != end && next->start == p; ++next) {
      QN_CHECK(next->end > p && next->end <= n);
      if (reached) relax(next, next->end, base_score + next->score);
    }
  };
  for (uint32_t p = 0; p < n; ++p) {
    const float base_score = nodes[p].best;
    const bool reached = base_score != unreached;
    relaxFrom(word, words_end, p, base_score, reached);
    if (user_word != user_end) relaxFrom(user_word, user_end, p, base_score, reached);
    if (run != runs_end) relaxFrom(run, runs_end, p, base_score, reached);
    if (reached) relax(&fallback_marker, p + 1, base_score + lattice::unknown_score);
  }
  QN_CHECK(word == words_end && user_word == user_end && run == runs_end);

  // As the decoder does: count, take the exact room, copy back to front.
  auto startOf = [&](const types::QnEdge* back, uint32_t pos) {
    return back == &fallback_marker ? pos - 1 : back->start;
  };
  size_t count = 0;
  for (uint32_t pos = n; pos > 0 && nodes[pos].back != nullptr; pos = startOf(nodes[pos].back, pos))
    ++count;
  List<types::QnEdge> path(allocator);
  if (count > 0 && !path.reserve(count)) {
    return fail(Error::OutOfMemory);
  }
  types::QnEdge* out = path.extendWithinCapacity(count);
  uint32_t pos = n;
  for (size_t k = count; k > 0; --k) {
    const types::QnEdge* back = nodes[pos].back;
    if (back == &fallback_marker) {
      // The lattice files a character's fallback edge under its index.
      QN_CHECK(chars[pos - 1].index == pos - 1);
      out[k - 1] = lattice::fallbackEdge(chars[pos - 1]);
    } else {
      out[k - 1] = *back;
    }
    pos = startOf(back, pos);
  }
  if (pos > 0) {
    path.release();
    return fail(Error::NoPath);
  }
  return path;
}

}  // namespace

}  // namespace qn::tokenizer
