// TempTrie: the lexicon trie.
//
// A trie maps a word, taken as a sequence of code points, to a word id (u32,
// 0 = no word ends here), a score (f32) and a part-of-speech id (u16).
//
// Two halves share one index space of u32 nodes, the root at 0:
//
//  1. Dynamic nodes, made by insert(). Each keeps its outgoing links in a list
//     in the order they were added; a step scans that list linearly.
//  2. An optional double array, installed by loadDat() from a binary
//     dictionary. loadDat() replaces every node by one node per state, so node
//     i is state i and carries state i's value. A code point's code id is its
//     1-based position in the ascending alphabet; state s moves by code id k
//     to t = BASE[s] + k, valid only when s < |BASE|, t < |CHECK| and
//     CHECK[t] == s + 1. CHECK 0 marks a free slot and never matches.
//
// Code ids come from a two-level table built by loadDat() when the alphabet
// is strictly ascending: the first level maps each block of 256 code points
// below 0x110000 to the offset of that block's page of code ids (blocks the
// alphabet leaves unused share one page of zeros). The alphabet stays the
// record: the table gives exactly the binary search's answers, and code
// points above the table, or an alphabet that is not strictly ascending, use
// the search itself.
//
// Lookups try the double array first, then the node's own links, so a word
// inserted after loadDat() follows the double array as far as it goes and
// continues among dynamic nodes (indexes >= the number of states).
//
// Storage: the double array is one list of 16-byte units, each holding a
// state's BASE, its CHECK and its value (word id and score), so a step of a
// walk touches one cache line where separate arrays touch three; a matcher
// over a large dictionary spends most of its time waiting for those lines.
// datBase() and datCheck() are views of the units' columns. Part-of-speech
// ids of states are 0 from the load, and get a list of their own only when a
// word inserted later ends on a state with a non-zero one. Dynamic nodes
// (the root before any load, and every node inserted after one) keep their
// values in `values`, node dat_states + i at values[i]. `links` holds the
// link lists of nodes 0 .. links.size() - 1 only, later nodes having none; a
// node gets a link list when its first link is added, the list of lists
// growing before the link is appended.
//
// A node with more than wide_links links (the root of a real dictionary has
// more than ten thousand) is not scanned: its links are also entered in one
// open-addressing table keyed by (node, code point), shared by all such
// nodes. The link lists stay the record, in insertion order; since a node
// never has two links for one code point, the table finds the link the scan
// would. The table grows before the link that needs the room is appended.
//
// Invariants:
//  - Every link target is an existing node (the node is appended first).
//  - A node never has two ways out for one code point.
//  - No lookup ever returns the root.
//
// Thread safety: lookups and value reads write nothing and may run
// concurrently; insert(), loadDat() and destruction need the trie to
// themselves, and nothing here enforces that.
#ifndef QUENNEL_CORE_SRC_LEXICON_TRIE_H_
#define QUENNEL_CORE_SRC_LEXICON_TRIE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/check.h"
#include "base/error.h"
#include "base/list.h"

namespace qn::trie {

// The value of one double-array state; same layout as the binary
// dictionary's value section.
struct DatValue {
  uint32_t word_id;
  float score;
};

// One slot of the double array as the trie stores it.
struct DatUnit {
  uint32_t base;
  uint32_t check;
  uint32_t word_id;
  float score;
};

// One column (BASE or CHECK) of the units, read like the array it was
// loaded from.
class DatColumn {
 public:
  class Iterator {
   public:
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const DatUnit* unit, uint32_t DatUnit::*field) : unit_(unit), field_(field) {}
    uint32_t operator*() const { return unit_->*field_; }
    Iterator& operator++() {
      ++unit_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++unit_;
      return old;
    }
    bool operator==(const Iterator& o) const { return unit_ == o.unit_; }

   private:
    const DatUnit* unit_ = nullptr;
    uint32_t DatUnit::*field_ = nullptr;
  };

  DatColumn(const DatUnit* units, size_t size, uint32_t DatUnit::*field)
      : units_(units), size_(size), field_(field) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t operator[](size_t i) const {
    QN_CHECK(i < size_);
    return units_[i].*field_;
  }
  Iterator begin() const { return Iterator(units_, field_); }
  Iterator end() const { return Iterator(units_ + size_, field_); }

 private:
  const DatUnit* units_;
  size_t size_;
  uint32_t DatUnit::*field_;
};

// Binary search of an ascending alphabet: the 1-based code id of c, or none.
std::optional<uint32_t> findCodeId(std::span<const uint32_t> alphabet, uint32_t c);

class TempTrie {
 public:
  struct Value {
    uint32_t word_id;
    float score;
    uint16_t pos_id;
  };
  struct Child {
    uint32_t codepoint;
    uint32_t node;
  };

  static Result<TempTrie> init(Allocator allocator);
  TempTrie(TempTrie&& o) noexcept;
  TempTrie& operator=(TempTrie&&) = delete;
  TempTrie(const TempTrie&) = delete;
  ~TempTrie() { deinit(); }

  // Inserts word (UTF-8) with the three values, replacing them when the word
  // is present. InvalidUtf8 or OutOfMemory leave the nodes made so far with
  // word id 0; values are written only after the whole word was walked.
  Result<void> insert(Bytes word, uint32_t word_id, float score, uint16_t pos_id);
  Result<uint32_t> childOrCreate(uint32_t node, uint32_t codepoint);

  std::optional<uint32_t> child(uint32_t node, uint32_t codepoint) const;
  std::optional<uint32_t> datChild(uint32_t state, uint32_t codepoint) const;

  // The same lookup split for the matcher's inner loop, which looks the code
  // id of each character up once and reuses it for every walk through that
  // character. A result of 0 means none: no lookup ever leads to the root.
  bool hasDoubleArray() const { return dat_base_size != 0; }
  // findCodeId over the alphabet, 0 when the code point has no code id.
  uint32_t codeId(uint32_t codepoint) const {
    if (code_table != nullptr && codepoint < code_table_limit) {
      return code_table[code_table[codepoint >> code_page_bits] +
                        (codepoint & (code_page_size - 1))];
    }
    return searchCodeId(codepoint);
  }
  // Whether any node has links.
  bool hasAnyLinks() const { return !links.empty(); }
  // child(node, codepoint), given code = codeId(codepoint); a code of 0 skips
  // the double array, as a code point outside the alphabet does.
  uint32_t childByCode(uint32_t node, uint32_t codepoint, uint32_t code) const {
    if (const uint32_t t = datStep(node, code)) return t;
    return linkChild(node, codepoint);
  }
  // The double-array transition of a state by a code id, 0 when none.
  uint32_t datStep(uint32_t state, uint32_t code) const {
    if (code == 0 || state >= dat_base_size) return 0;
    // In 64 bits, so that a damaged BASE cannot wrap around to a
    // valid-looking slot.
    const DatUnit* units = dat_units.data();
    const uint64_t t = static_cast<uint64_t>(units[state].base) + code;
    if (t > UINT32_MAX || t >= dat_check_size) return 0;
    if (units[t].check != static_cast<uint64_t>(state) + 1) return 0;
    return static_cast<uint32_t>(t);
  }
  // The first of the node's own links for the code point, in insertion order.
  uint32_t linkChild(uint32_t node, uint32_t codepoint) const {
    if (node >= links.size()) return 0;
    const Links& list = links.data()[node];
    if (list.size() > wide_links) return wideChild(node, codepoint);
    for (const Child& c : list) {
      if (c.codepoint == codepoint) return c.node;
    }
    return 0;
  }

  // Replaces all nodes by one per state and copies the arrays. The caller
  // keeps its arrays. values, base and check have one entry per state.
  // Runs at most once per trie: any later call is refused (InvalidState).
  Result<void> loadDat(std::span<const DatValue> values, std::span<const uint32_t> alphabet,
                       std::span<const uint32_t> base, std::span<const uint32_t> check);
  Result<void> loadDatNodes(std::span<const DatValue> states);

  // Whether codeId() uses the table (for tests).
  bool hasCodeTable() const { return code_table != nullptr; }

  bool isEmpty() const;

  // Values of an existing node (one that child() returned, or 0 while the
  // root exists).
  uint32_t wordId(uint32_t node) const {
    return node < dat_states ? dat_units.data()[node].word_id : values[node - dat_states].word_id;
  }
  float score(uint32_t node) const {
    return node < dat_states ? dat_units.data()[node].score : values[node - dat_states].score;
  }
  uint16_t posId(uint32_t node) const {
    if (node < dat_states) return dat_pos.empty() ? 0 : dat_pos.data()[node];
    return values[node - dat_states].pos_id;
  }

  std::span<const uint32_t> datCodepoints() const { return dat_codepoints.span(); }
  DatColumn datBase() const { return DatColumn(dat_units.data(), dat_base_size, &DatUnit::base); }
  DatColumn datCheck() const {
    return DatColumn(dat_units.data(), dat_check_size, &DatUnit::check);
  }
  // The units when every one of them is a whole state: BASE, CHECK and the
  // values all have one entry per unit (always so for a loaded dictionary).
  // Empty otherwise, and without a double array.
  std::span<const DatUnit> wholeDatUnits() const {
    if (dat_base_size == 0 || dat_base_size != dat_check_size || dat_base_size != dat_states) {
      return {};
    }
    return dat_units.span();
  }

  size_t nodeCount() const { return dat_states + values.size(); }
  size_t linkCount(uint32_t node) const { return node < links.size() ? links[node].size() : 0; }

 private:
  using Links = RawList<Child, uint32_t>;
  // A link of a wide node in the table; node 0 marks a free slot, since no
  // link leads to the root.
  struct WideSlot {
    uint32_t from;
    uint32_t codepoint;
    uint32_t node;
  };
  static constexpr size_t wide_links = 16;

  static constexpr uint32_t code_page_bits = 8;
  static constexpr uint32_t code_page_size = uint32_t{1} << code_page_bits;
  static constexpr uint32_t code_table_limit = 0x110000;
  static constexpr uint32_t code_blocks = code_table_limit >> code_page_bits;

  uint32_t searchCodeId(uint32_t codepoint) const;
  // The states' nodes, after the old nodes are gone.
  // Units for `units` slots (at least one per state), the states' values in
  // the first ones and zeros elsewhere.
  Result<void> fillDatNodes(std::span<const DatValue> states, size_t units);
  // The table's size for the alphabet, 0 when it gets none (not strictly
  // ascending, or nothing below the table's limit).
  static size_t codeTableSize(std::span<const uint32_t> alphabet);
  static void fillCodeTable(uint32_t* table, std::span<const uint32_t> alphabet);
  void releaseCodeTable();

  size_t wideSlotOf(uint32_t from, uint32_t codepoint) const {
    const uint64_t key = (static_cast<uint64_t>(from) << 32) | codepoint;
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - wide_bits));
  }
  uint32_t wideChild(uint32_t from, uint32_t codepoint) const {
    const size_t mask = wide_capacity - 1;
    for (size_t i = wideSlotOf(from, codepoint);; i = (i + 1) & mask) {
      const WideSlot& slot = wide[i];
      if (slot.node == 0) return 0;
      if (slot.from == from && slot.codepoint == codepoint) return slot.node;
    }
  }
  // Room for `count` links in the table at a load of one half at most.
  Result<void> reserveWide(size_t count);
  void insertWide(uint32_t from, Child link);
  void releaseWide();

  explicit TempTrie(Allocator a);
  // Appends a link to a node's links, first making the node a link list.
  Result<void> appendLink(uint32_t node, Child link);
  void releaseLinks();
  void releaseDat();
  void deinit();
  // Writes a node's values; OutOfMemory (nothing written) when a state
  // needs its list of part-of-speech ids and it cannot be made.
  Result<void> setValue(uint32_t node, Value value);

  Allocator allocator;
  // Dynamic nodes only: node dat_states + i is values[i].
  List<Value> values;
  List<Links> links;
  WideSlot* wide = nullptr;  // wide_capacity slots, a power of two, or none
  size_t wide_capacity = 0;
  size_t wide_bits = 0;  // log2 of wide_capacity
  size_t wide_count = 0;
  List<uint32_t> dat_codepoints;
  // max(|values|, |BASE|, |CHECK|) units of the last load, each column
  // holding its own array's entries and zeros past its end.
  List<DatUnit> dat_units;
  size_t dat_states = 0;  // nodes 0 .. dat_states - 1 are states
  size_t dat_base_size = 0;
  size_t dat_check_size = 0;
  List<uint16_t> dat_pos;  // one per state, or empty while all are 0
  uint32_t* code_table = nullptr;  // code_table_size entries, or none
  size_t code_table_size = 0;
  bool dat_loaded = false;  // loadDat() was called, whatever its outcome
};

}  // namespace qn::trie

#endif  // QUENNEL_CORE_SRC_LEXICON_TRIE_H_
