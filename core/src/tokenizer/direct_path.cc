#include "tokenizer/direct_path.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/check.h"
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

types::QnEdge fallbackEdge(const types::QnChar& c) {
  return types::QnEdge{
      .start = c.index,
      .end = c.index + 1,
      .byte_start = c.byte_start,
      .byte_end = c.byte_end,
      .word_id = 0,
      .score = lattice::unknown_score,
      .pos_id = 0,
      .source = types::EdgeSource::unknown,
      .tag = 0,
  };
}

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

Result<List<types::QnEdge>> directBestPath(Allocator allocator,
                                           std::span<const types::QnChar> chars,
                                           const trie::TempTrie& base, const trie::TempTrie& user) {
  const uint32_t n = check::narrow<uint32_t>(chars.size());
  Matches m(allocator);
  QN_TRY(m.collect(chars, base, user));
  List<types::QnEdge>& words = m.words;
  List<types::QnEdge>& user_words = m.user_words;
  List<types::QnEdge>& runs = m.runs;

  const size_t positions = static_cast<size_t>(n) + 1;
  viterbi::Node stack_nodes[stack_positions];
  viterbi::Node* nodes = stack_nodes;
  if (positions > stack_positions) {
    nodes = allocator.allocateArray<viterbi::Node>(positions);
    if (nodes == nullptr) return fail(Error::OutOfMemory);
  }
  auto release_nodes = [&] {
    if (nodes != stack_nodes) allocator.releaseArray(nodes, positions);
  };
  constexpr float unreached = -std::numeric_limits<float>::infinity();
  std::fill_n(nodes, positions, viterbi::Node{nullptr, unreached});
  nodes[0].best = 0.0f;

  // The decoder's relaxation, branch-free as there (see viterbi.cc).
  auto relax = [&](const types::QnEdge* edge, uint32_t end, float candidate) {
    viterbi::Node& target = nodes[end];
    const bool better = candidate > target.best;
    const uintptr_t take = uintptr_t{0} - static_cast<uintptr_t>(better);
    target.best = better ? candidate : target.best;
    target.back =
        reinterpret_cast<const types::QnEdge*>((reinterpret_cast<uintptr_t>(target.back) & ~take) |
                                               (reinterpret_cast<uintptr_t>(edge) & take));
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
    release_nodes();
    return fail(Error::OutOfMemory);
  }
  types::QnEdge* out = path.extendWithinCapacity(count);
  uint32_t pos = n;
  for (size_t k = count; k > 0; --k) {
    const types::QnEdge* back = nodes[pos].back;
    if (back == &fallback_marker) {
      // The lattice files a character's fallback edge under its index.
      QN_CHECK(chars[pos - 1].index == pos - 1);
      out[k - 1] = fallbackEdge(chars[pos - 1]);
    } else {
      out[k - 1] = *back;
    }
    pos = startOf(back, pos);
  }
  release_nodes();
  if (pos > 0) {
    path.release();
    return fail(Error::NoPath);
  }
  return path;
}

}  // namespace qn::tokenizer
