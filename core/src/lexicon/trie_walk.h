// Walks of a lexicon trie along a text, one start at a time.
//
// The walk from start s follows the text's characters from s through the
// trie and reports every node on the way that ends a word, shorter words
// first; it ends at the first character without a way on. The matcher walks
// from every start in turn; the best path without a lattice walks from a
// start when that start's turn comes. Both use the same walker, one per
// representation of the trie:
//
//   UnitWalk  a double array alone (every binary system dictionary)
//   LinkWalk  dynamic nodes alone (text dictionaries, user lexicons)
//   NodeWalk  anything else: a double array continued by dynamic nodes
//
// Each walker has, for the text it was made over:
//   void advance(uint32_t s)  called for every start in ascending order,
//       also for starts whose words are not wanted, before any wordsFrom(s);
//       it is where the walker looks ahead and asks for the lines later
//       starts will read.
//   Result<void> wordsFrom(uint32_t s, Found& found)  calls
//       found(end, node, word_id, score) for each word from s, where the
//       word spans characters s .. end - 1; found returns void or
//       Result<void>, and its first failure stops the walk and is returned.
//   uint16_t posId(uint32_t node)  the part-of-speech id of a word's node.
// The root never counts as a word: a walk takes its first step first.
//
// A walker only reads the trie and the characters, which must outlive it
// and stay unchanged, and allocates nothing; it keeps the code ids of the
// first coded_chars characters on the stack.
#ifndef QUENNEL_CORE_SRC_LEXICON_TRIE_WALK_H_
#define QUENNEL_CORE_SRC_LEXICON_TRIE_WALK_H_

#include <cstdint>
#include <span>
#include <type_traits>

#include "base/check.h"
#include "base/error.h"
#include "lexicon/trie.h"
#include "types.h"

namespace qn::trie {

// The code ids of this many leading characters are looked up once per walker
// and kept on the stack, which covers every sentence segment; characters
// beyond it look theirs up at every step.
inline constexpr uint32_t coded_chars = 512;

namespace detail {

// found(...) as a Result<void>, for callbacks that cannot fail as well.
template <class Found>
Result<void> report(Found& found, uint32_t end, uint32_t node, uint32_t word_id, float score) {
  if constexpr (std::is_void_v<decltype(found(end, node, word_id, score))>) {
    found(end, node, word_id, score);
    return {};
  } else {
    return found(end, node, word_id, score);
  }
}

}  // namespace detail

// The walk of a trie that is a double array alone, every unit a whole state.
//
// The root's units are few and stay in the cache; the first unit a walk
// waits for is its second step's. That one is prefetched `ahead` starts
// early, which costs a few instructions per start where walking several
// starts at once cost more than the waits it hid.
class UnitWalk {
 public:
  // Whether the trie can be walked so.
  static bool fits(const TempTrie& trie) {
    return !trie.hasAnyLinks() && !trie.wholeDatUnits().empty();
  }

  // Precondition: fits(trie).
  UnitWalk(const TempTrie& trie, std::span<const types::QnChar> chars)
      : trie_(trie), chars_(chars.data()), n_(check::narrow<uint32_t>(chars.size())) {
    const std::span<const DatUnit> units = trie.wholeDatUnits();
    QN_CHECK(!units.empty());
    units_ = units.data();
    size_ = units.size();
    root_base_ = units_[0].base;
    coded_ = n_ < coded_chars ? n_ : coded_chars;
    // A code point outside the alphabet, and the end of a text whose every
    // character has its code here, get a code that takes every state past
    // the units, so that a step needs no test of its own for either.
    for (uint32_t i = 0; i < coded_; ++i) {
      const uint32_t k = trie.codeId(chars_[i].codepoint);
      codes_[i] = k != 0 ? k : no_code;
    }
    codes_[coded_] = no_code;
  }
  UnitWalk(const UnitWalk&) = delete;
  UnitWalk& operator=(const UnitWalk&) = delete;

  // Inlined by force: a function that only reads and prefetches counts as
  // pure to GCC, which then drops a call whose result nobody uses, and the
  // prefetch with it.
  [[gnu::always_inline]] void advance(uint32_t s) {
    // Code ids are at hand only for the first `coded_` characters.
    if (s + ahead + 1 < coded_) {
      uint64_t t;
      if (TempTrie::unitStep(units_, size_, 0, root_base_, codes_[s + ahead], t)) {
        const uint64_t next = uint64_t{units_[t].base} + codes_[s + ahead + 1];
        if (next < size_) __builtin_prefetch(units_ + next);
      }
    }
  }

  template <class Found>
  Result<void> wordsFrom(uint32_t s, Found& found) const {
    // Two loops, so that the common one (a text whose characters all have
    // their codes at hand) tests nothing but the step.
    if (coded_ == n_) return walkFrom<true>(s, found);
    return walkFrom<false>(s, found);
  }

  uint16_t posId(uint32_t node) const { return trie_.posId(node); }
  uint32_t wordId(uint32_t node) const { return units_[node].word_id; }
  float score(uint32_t node) const { return units_[node].score; }
  // The number of states: every node a word ends at is below it.
  uint64_t stateCount() const { return size_; }

 private:
  template <bool all_coded, class Found>
  Result<void> walkFrom(uint32_t s, Found& found) const {
    // In locals: what `found` stores could be these very fields as far as
    // the compiler knows, which would load them again at every step.
    const DatUnit* const units = units_;
    const uint64_t size = size_;
    const uint32_t* const codes = codes_;
    const uint32_t n = n_;
    const uint32_t coded = coded_;
    uint32_t node = 0;
    uint32_t base = root_base_;
    for (uint32_t i = s;; ++i) {
      uint64_t code;
      if constexpr (all_coded) {
        // codes[n] is no_code, so the text's end needs no test either.
        code = codes[i];
      } else {
        if (i == n) break;
        const uint32_t k = i < coded ? codes[i] : trie_.codeId(chars_[i].codepoint);
        code = k == 0 ? no_code : k;
      }
      uint64_t t;
      if (!TempTrie::unitStep(units, size, node, base, code, t)) break;
      node = static_cast<uint32_t>(t);
      // A copy: the next step's BASE is then at hand whatever `found` does.
      const DatUnit u = units[node];
      base = u.base;
      if (u.word_id == 0) continue;
      QN_TRY(detail::report(found, i + 1, node, u.word_id, u.score));
    }
    return {};
  }

  static constexpr uint32_t ahead = 8;
  // The code that no step can take: BASE + no_code is at least 2^32 - 1,
  // past every array of units. It stands for characters outside the
  // alphabet and for the end of the text.
  static constexpr uint32_t no_code = UINT32_MAX;

  const TempTrie& trie_;
  const types::QnChar* chars_;
  uint32_t n_;
  uint32_t coded_;
  const DatUnit* units_;
  uint64_t size_;
  uint32_t root_base_;
  uint32_t codes_[coded_chars + 1];
};

// The walk of a trie of dynamic nodes alone.
//
// Most walks end within two steps. The first reads the root's own table,
// small enough to stay in the cache; each later one probes the table of the
// node reached, whose place the slot of the step before gives, and that
// table is often not in the cache. So the walk runs ahead of itself: 2 *
// `ahead` starts before a start is walked its first step is taken and the
// line of its second step's probe is asked for; `ahead` starts before, the
// second step is taken and the line of the third's is asked for, as are the
// values of the words found on the way. Starts are walked one after the
// other, so what is found, and in which order, is exactly a plain walk's.
class LinkWalk {
 public:
  // Whether the trie can be walked so.
  static bool fits(const TempTrie& trie) {
    return !trie.hasDoubleArray() && trie.linkCount(0) != 0;
  }

  // Precondition: fits(trie).
  LinkWalk(const TempTrie& trie, std::span<const types::QnChar> chars)
      : chars_(chars.data()), n_(check::narrow<uint32_t>(chars.size())) {
    QN_CHECK(trie.link_total_ != 0);
    slots_ = trie.slots_;
    const TempTrie::Head* root = trie.headOf(0);
    root_table_ = root == nullptr ? 0 : root->table;
    root_blocks_ = trie.root_blocks_;
    root_pages_ = trie.root_pages_.data();
    values_ = trie.values_.data();
    first_ = trie.dat_states_;
    for (uint32_t s = 0; s < n_ && s < 2 * ahead; ++s)
      first(s);
    for (uint32_t s = 0; s < n_ && s < ahead; ++s)
      second(s);
  }
  LinkWalk(const LinkWalk&) = delete;
  LinkWalk& operator=(const LinkWalk&) = delete;

  void advance(uint32_t s) {
    if (s + 2 * ahead < n_) first(s + 2 * ahead);
    if (s + ahead < n_) second(s + ahead);
  }

  template <class Found>
  Result<void> wordsFrom(uint32_t s, Found& found) const {
    const Pending& p = pending_[s % ring];
    if (p.node[0] == 0) return {};
    if (TempTrie::targetHasWord(p.target[0])) QN_TRY(word(found, s + 1, p.node[0]));
    if (p.node[1] == 0) return {};
    if (TempTrie::targetHasWord(p.target[1])) QN_TRY(word(found, s + 2, p.node[1]));
    TempTrie::TableRef table = TempTrie::targetTable(p.target[1]);
    for (uint32_t i = s + 2; i < n_ && table != 0;) {
      const TempTrie::LinkSlot* l = TempTrie::findLink(slots_, table, chars_[i].codepoint);
      if (l == nullptr) break;
      ++i;
      if (l->hasWord()) QN_TRY(word(found, i, l->node));
      table = l->table();
    }
    return {};
  }

  uint16_t posId(uint32_t node) const { return value(node).pos_id; }

 private:
  static constexpr uint32_t ahead = 8;
  static constexpr uint32_t ring = 32;  // a power of two above 2 * ahead
  static_assert(ring > 2 * ahead && (ring & (ring - 1)) == 0);

  // The first two steps of a start: the node reached (0 for none, or not
  // taken yet) and what the link said of it (whether a word ends there, and
  // its table).
  struct Pending {
    uint32_t node[2];
    TempTrie::Target target[2];
  };

  // The values of a node a link leads to: every such node is a dynamic one.
  const TempTrie::Value& value(uint32_t node) const { return values_[node - first_].value; }
  // Both inlined by force, as UnitWalk::advance is.
  [[gnu::always_inline]] void prefetchValue(uint32_t node) const {
    __builtin_prefetch(values_ + (node - first_));
  }
  // Asks for the line where the probe for the code point starts.
  [[gnu::always_inline]] void prefetchProbe(TempTrie::TableRef table, uint32_t codepoint) const {
    __builtin_prefetch(slots_ + TempTrie::refOffset(table) +
                       TempTrie::homeOf(codepoint, TempTrie::refBits(table)));
  }

  TempTrie::RootLink rootLink(uint32_t codepoint) const {
    if (codepoint < TempTrie::code_table_limit && root_blocks_ != nullptr) {
      return root_pages_[TempTrie::pagedIndex(root_blocks_, codepoint)];
    }
    const TempTrie::LinkSlot* s = TempTrie::findLink(slots_, root_table_, codepoint);
    if (s == nullptr) return TempTrie::RootLink{0, 0};
    return TempTrie::RootLink{s->node, s->target};
  }

  void first(uint32_t s) {
    Pending& p = pending_[s % ring];
    const TempTrie::RootLink r = rootLink(chars_[s].codepoint);
    p.node[0] = r.node;
    p.target[0] = r.target;
    p.node[1] = 0;
    if (r.node == 0) return;
    if (TempTrie::targetHasWord(r.target)) prefetchValue(r.node);
    const TempTrie::TableRef table = TempTrie::targetTable(r.target);
    if (s + 1 < n_ && table != 0) prefetchProbe(table, chars_[s + 1].codepoint);
  }

  void second(uint32_t s) {
    Pending& p = pending_[s % ring];
    const TempTrie::TableRef table = TempTrie::targetTable(p.target[0]);
    if (p.node[0] == 0 || table == 0 || s + 1 >= n_) return;
    const TempTrie::LinkSlot* l = TempTrie::findLink(slots_, table, chars_[s + 1].codepoint);
    if (l == nullptr) return;
    p.node[1] = l->node;
    p.target[1] = l->target;
    if (l->hasWord()) prefetchValue(l->node);
    if (s + 2 < n_ && l->table() != 0) prefetchProbe(l->table(), chars_[s + 2].codepoint);
  }

  template <class Found>
  Result<void> word(Found& found, uint32_t end, uint32_t node) const {
    const TempTrie::Value& v = value(node);
    return detail::report(found, end, node, v.word_id, v.score);
  }

  const types::QnChar* chars_;
  uint32_t n_;
  // The links and the dynamic nodes' values as plain pointers, so that the
  // walk does not read the trie's fields again after every word it reports.
  const TempTrie::LinkSlot* slots_;
  TempTrie::TableRef root_table_;
  const uint32_t* root_blocks_;
  const TempTrie::RootLink* root_pages_;
  const TempTrie::Dynamic* values_;
  size_t first_;  // the first dynamic node
  Pending pending_[ring];
};

// The walk of any trie, one lookup per step: the double array first, then
// the node's own links.
class NodeWalk {
 public:
  NodeWalk(const TempTrie& trie, std::span<const types::QnChar> chars)
      : trie_(trie), chars_(chars.data()), n_(check::narrow<uint32_t>(chars.size())) {
    // Every character is the first step of the walk from its own position,
    // so each code id is needed at least once.
    coded_ = n_ < coded_chars ? n_ : coded_chars;
    for (uint32_t i = 0; i < coded_; ++i)
      codes_[i] = trie.codeId(chars_[i].codepoint);
  }
  NodeWalk(const NodeWalk&) = delete;
  NodeWalk& operator=(const NodeWalk&) = delete;

  void advance(uint32_t) {}

  template <class Found>
  Result<void> wordsFrom(uint32_t s, Found& found) const {
    uint32_t node = 0;
    for (uint32_t i = s; i < n_; ++i) {
      const uint32_t cp = chars_[i].codepoint;
      node = trie_.childByCode(node, cp, i < coded_ ? codes_[i] : trie_.codeId(cp));
      if (node == 0) break;
      const uint32_t word_id = trie_.wordId(node);
      if (word_id == 0) continue;
      QN_TRY(detail::report(found, i + 1, node, word_id, trie_.score(node)));
    }
    return {};
  }

  uint16_t posId(uint32_t node) const { return trie_.posId(node); }

 private:
  const TempTrie& trie_;
  const types::QnChar* chars_;
  uint32_t n_;
  uint32_t coded_;
  uint32_t codes_[coded_chars];
};

}  // namespace qn::trie

#endif  // QUENNEL_CORE_SRC_LEXICON_TRIE_WALK_H_
