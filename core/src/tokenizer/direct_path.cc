#include "tokenizer/direct_path.h"

#include <cstdint>

#include "base/check.h"
#include "decoder/viterbi.h"
#include "lattice/lattice.h"
#include "lexicon/trie_walk.h"
#include "matcher/matcher.h"
#include "matcher/rule_matcher.h"
#include "tokenizer/mode_output.h"

namespace qn::tokenizer {
namespace {

// Positions of texts up to this long keep their nodes on the stack.
constexpr size_t stack_positions = 128;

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

// One matcher's edges, in start order, read position by position. The user
// lexicon and the term runs mostly match nothing, so a list is looked at
// only while it has edges left.
class ListCursor {
 public:
  explicit ListCursor(std::span<const types::QnEdge> list)
      : first_(list.data()), next_(list.data()), end_(list.data() + list.size()) {}

  // Calls take(edge, index) for each edge of the list from p; `reached`
  // says whether they are wanted (the cursor passes them either way).
  template <class Take>
  void from(uint32_t p, uint32_t n, bool reached, Take&& take) {
    // In locals: as far as the compiler knows, a back edge the relaxations
    // store could be one of these very pointers, which would then be
    // loaded again after every relaxation.
    const types::QnEdge* next = next_;
    const types::QnEdge* const end = end_;
    const types::QnEdge* const first = first_;
    for (; next != end && next->start == p; ++next) {
      QN_CHECK(next->end > p && next->end <= n);
      if (reached) take(*next, static_cast<uint32_t>(next - first));
    }
    next_ = next;
  }
  bool done() const { return next_ == end_; }
  // The edge take() was handed with this index.
  const types::QnEdge& at(uint32_t index) const { return first_[index]; }

 private:
  const types::QnEdge* first_;
  const types::QnEdge* next_;
  const types::QnEdge* end_;
};

// The user lexicon's and the term runs' edges, each list in start order.
// Declared in allocation order, so that they are freed newest first.
struct SmallMatches {
  explicit SmallMatches(Allocator a) : user_words(a), runs(a) {}

  Result<void> collect(std::span<const types::QnChar> chars, const trie::TempTrie& user) {
    ListSink user_sink{user_words};
    QN_TRY(matcher::matchAllSource(chars, user, types::EdgeSource::user_lexicon, user_sink));
    ListSink run_sink{runs};
    return rule_matcher::matchAll(chars, run_sink);
  }

  List<types::QnEdge> user_words;
  List<types::QnEdge> runs;
};

// The edges of the three matchers, each list in start order.
struct Matches {
  explicit Matches(Allocator a) : words(a), small(a) {}

  Result<void> collect(std::span<const types::QnChar> chars, const trie::TempTrie& base,
                       const trie::TempTrie& user) {
    // A large lexicon matches about one and a half words per character.
    if (!chars.empty()) QN_TRY(words.reserve(chars.size() * 2));
    ListSink word_sink{words};
    QN_TRY(matcher::matchAll(chars, base, word_sink));
    return small.collect(chars, user);
  }

  List<types::QnEdge> words;
  SmallMatches small;
};

// The fallback edge into position p + 1, of the character at p: the lattice
// files a character's fallback edge under its index.
types::QnEdge fallbackInto(std::span<const types::QnChar> chars, uint32_t p) {
  QN_CHECK(chars[p].index == p);
  return lattice::fallbackEdge(chars[p]);
}

// The edges of the matchers' lists, each position's base-lexicon words,
// then its user-lexicon words, then its term run, then its fallback edge:
// the order of the lattice's bucket. A back edge points into a list, or is
// the marker of a fallback edge, which is made again from its character.
class ListSource {
 public:
  using Back = const types::QnEdge*;
  static constexpr size_t stack_positions = tokenizer::stack_positions;

  ListSource(std::span<const types::QnChar> chars, const Matches& m)
      : chars_(chars),
        n_(static_cast<uint32_t>(chars.size())),
        words_(m.words.span()),
        user_words_(m.small.user_words.span()),
        runs_(m.small.runs.span()) {}

  template <class Relax>
  void relaxFrom(uint32_t p, float best, Relax& relax) {
    const bool reached = best != viterbi::unreached;
    auto take = [&](const types::QnEdge& e, uint32_t) { relax(e.end, best + e.score, &e); };
    words_.from(p, n_, reached, take);
    if (!user_words_.done()) user_words_.from(p, n_, reached, take);
    if (!runs_.done()) runs_.from(p, n_, reached, take);
    if (reached) relax(p + 1, best + lattice::unknown_score, &fallback_marker);
  }
  uint32_t startOf(Back back, uint32_t end) const {
    return back == &fallback_marker ? end - 1 : back->start;
  }
  void copyEdge(Back back, uint32_t end, types::QnEdge& out) const {
    if (back == &fallback_marker) {
      out = fallbackInto(chars_, end - 1);
    } else {
      out = *back;
    }
  }
  bool done() const { return words_.done() && user_words_.done() && runs_.done(); }

 private:
  // Stands for the fallback edge into a position.
  static constexpr types::QnEdge fallback_marker{};

  std::span<const types::QnChar> chars_;
  uint32_t n_;
  ListCursor words_;
  ListCursor user_words_;
  ListCursor runs_;
};

// The same edges in the same order over a base lexicon that is a double
// array alone (every binary system dictionary), whose words are not kept in
// a list at all: the walk from a position runs when that position's turn
// comes, and meets the words in the order the list would hold them. A back
// edge is its start and what it is: a base word by its state, a user word
// or term run by its index in its list, or the fallback edge; the edge is
// made again from that.
class UnitSource {
 public:
  enum class Took : uint32_t { nothing, base_word, user_word, run, fallback };
  static constexpr uint32_t took_bits = 3;
  // States and list indexes below this fit beside the kind in one u32.
  static constexpr uint64_t max_index = uint64_t{1} << (32 - took_bits);
  struct Back {
    uint32_t from;
    uint32_t ref;  // the state or list index << took_bits | Took
  };
  static constexpr size_t stack_positions = tokenizer::stack_positions;

  UnitSource(std::span<const types::QnChar> chars, trie::UnitWalk& walk, const SmallMatches& m)
      : chars_(chars),
        n_(static_cast<uint32_t>(chars.size())),
        walk_(walk),
        user_words_(m.user_words.span()),
        runs_(m.runs.span()) {}

  template <class Relax>
  void relaxFrom(uint32_t p, float best, Relax& relax) {
    const bool reached = best != viterbi::unreached;
    walk_.advance(p);
    if (reached) {
      auto found = [&](uint32_t end, uint32_t state, uint32_t, float score) {
        relax(end, best + score, back(p, Took::base_word, state));
      };
      (void)walk_.wordsFrom(p, found);
    }
    if (!user_words_.done()) {
      user_words_.from(p, n_, reached, [&](const types::QnEdge& e, uint32_t index) {
        relax(e.end, best + e.score, back(p, Took::user_word, index));
      });
    }
    if (!runs_.done()) {
      runs_.from(p, n_, reached, [&](const types::QnEdge& e, uint32_t index) {
        relax(e.end, best + e.score, back(p, Took::run, index));
      });
    }
    if (reached) relax(p + 1, best + lattice::unknown_score, back(p, Took::fallback, 0));
  }
  uint32_t startOf(Back b, uint32_t) const { return b.from; }
  void copyEdge(Back b, uint32_t end, types::QnEdge& out) const {
    const uint32_t index = b.ref >> took_bits;
    switch (static_cast<Took>(b.ref & ((1u << took_bits) - 1))) {
      case Took::base_word:
        // The edge the matcher emits for this word.
        out = types::QnEdge{
            .start = b.from,
            .end = end,
            .byte_start = chars_[b.from].byte_start,
            .byte_end = chars_[end - 1].byte_end,
            .word_id = walk_.wordId(index),
            .score = walk_.score(index),
            .pos_id = walk_.posId(index),
            .source = types::EdgeSource::base_lexicon,
            .tag = 0,
        };
        return;
      case Took::user_word:
        out = user_words_.at(index);
        return;
      case Took::run:
        out = runs_.at(index);
        return;
      case Took::fallback:
        out = fallbackInto(chars_, b.from);
        return;
      case Took::nothing:
        break;
    }
    QN_CHECK(false);
  }
  bool done() const { return user_words_.done() && runs_.done(); }

 private:
  static Back back(uint32_t from, Took took, uint32_t index) {
    return Back{from, index << took_bits | static_cast<uint32_t>(took)};
  }

  std::span<const types::QnChar> chars_;
  uint32_t n_;
  trie::UnitWalk& walk_;
  ListCursor user_words_;
  ListCursor runs_;
};

// The best path over one of the sources above, which the forward pass uses
// up: only a failure to get the decoder's room leaves edges unread.
template <class Source>
Result<List<types::QnEdge>> pathOver(Allocator allocator, uint32_t n, Source& source) {
  auto path = viterbi::bestPath(allocator, n, source);
  QN_CHECK(source.done() || (!path && path.error() == Error::OutOfMemory));
  return path;
}

// directBestPath from the matchers' lists, for any base lexicon.
Result<List<types::QnEdge>> bestPathOverLists(Allocator allocator,
                                              std::span<const types::QnChar> chars,
                                              const trie::TempTrie& base,
                                              const trie::TempTrie& user) {
  const uint32_t n = check::narrow<uint32_t>(chars.size());
  Matches m(allocator);
  QN_TRY(m.collect(chars, base, user));
  ListSource source(chars, m);
  return pathOver(allocator, n, source);
}

}  // namespace

Result<List<types::QnEdge>> directSearchTokens(Allocator allocator,
                                               std::span<const types::QnChar> chars,
                                               const trie::TempTrie& base,
                                               const trie::TempTrie& user) {
  Matches m(allocator);
  QN_TRY(m.collect(chars, base, user));
  const std::span<const types::QnEdge> lists[] = {m.words.span(), m.small.user_words.span(),
                                                  m.small.runs.span()};
  return searchTokensOf(allocator, lists, chars);
}

Result<List<types::QnEdge>> directBestPath(Allocator allocator,
                                           std::span<const types::QnChar> chars,
                                           const trie::TempTrie& base, const trie::TempTrie& user) {
  if (!trie::UnitWalk::fits(base) || chars.size() >= UnitSource::max_index) {
    return bestPathOverLists(allocator, chars, base, user);
  }
  trie::UnitWalk walk(base, chars);
  // States must fit the back edge's packed reference.
  if (walk.stateCount() >= UnitSource::max_index) {
    return bestPathOverLists(allocator, chars, base, user);
  }
  SmallMatches m(allocator);
  QN_TRY(m.collect(chars, user));
  // So must the lists' indexes (a user lexicon with words nested hundreds
  // deep, over a very long text).
  if (m.user_words.size() >= UnitSource::max_index || m.runs.size() >= UnitSource::max_index) {
    return bestPathOverLists(allocator, chars, base, user);
  }
  UnitSource source(chars, walk, m);
  return pathOver(allocator, check::narrow<uint32_t>(chars.size()), source);
}

}  // namespace qn::tokenizer
