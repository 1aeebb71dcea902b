// TempTrie: the lexicon trie.
//
// A trie maps a word, taken as a sequence of code points, to a word id (u32,
// 0 = no word ends here), a score (f32) and a part-of-speech id (u16).
//
// Two halves share one index space of u32 nodes, the root at 0:
//
//  1. Dynamic nodes, made by insert(), joined by links (node, code point) ->
//     node, each made together with the node it leads to.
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
// ids of states are 0 from the load; the load makes room for one per state,
// so that writing a word's values never allocates, but the list is filled
// and read only once a word inserted later ends on a state with a non-zero
// one, and until then no walk touches it. Dynamic nodes
// (the root before any load, and every node inserted after one) keep their
// values in `values_`, node dat_states_ + i at values_[i].
//
// Links: a node's links are the slots of its own small open-addressing
// table, 2^k slots at some offset of one shared list of slots (`slots_`),
// found from the code point's hash. A slot holds the code point, the node it
// leads to, whether a word ends there and the place of that node's own
// table, so a walk goes from slot to slot without reading the nodes but for
// the values of the words it finds, and the links of a node (most of all
// the root's children, where most walks go next) sit together in a few
// cache lines. Each node's header (its table, its link count and the slot of
// the link that leads to it) is kept with its values, or for states in
// `state_heads_`, which covers states 0 .. size - 1 only. Slots are counted
// in 64 bits: a trie may use more than 2^32 of them.
// A table that fills is moved to one twice its size (the room is made
// before the link is entered, and before anything is moved) and its old
// place is kept for the next table of that size. A node's links in the order
// they were added are its table's slots in the order of the nodes they lead
// to, since each link is made together with its node. Since a node never has
// two links for one code point, the table finds exactly the link a scan of
// the node's links in insertion order would. The root's links below 0x110000
// are also entered in a table of their own, two levels by code point like
// the code ids', since every walk starts there.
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

  // The same lookup split for the walks (trie_walk.h), which look the code
  // id of each character up once and reuse it for every walk through that
  // character. A result of 0 means none: no lookup ever leads to the root.
  bool hasDoubleArray() const { return dat_base_size_ != 0; }
  // findCodeId over the alphabet, 0 when the code point has no code id.
  uint32_t codeId(uint32_t codepoint) const {
    if (code_table_ != nullptr && codepoint < code_table_limit) {
      return code_table_[pagedIndex(code_table_, codepoint)];
    }
    return searchCodeId(codepoint);
  }
  // Whether any node has links.
  bool hasAnyLinks() const { return link_total_ != 0; }
  // child(node, codepoint), given code = codeId(codepoint); a code of 0 skips
  // the double array, as a code point outside the alphabet does.
  uint32_t childByCode(uint32_t node, uint32_t codepoint, uint32_t code) const {
    if (const uint32_t t = datStep(node, code)) return t;
    return linkChild(node, codepoint);
  }
  // The double-array transition of a state by a code id, 0 when none.
  uint32_t datStep(uint32_t state, uint32_t code) const {
    if (code == 0 || state >= dat_base_size_) return 0;
    uint64_t t;
    const DatUnit* units = dat_units_.data();
    if (!unitStep(units, dat_check_size_, state, units[state].base, code, t) || t > UINT32_MAX) {
      return 0;
    }
    return static_cast<uint32_t>(t);
  }
  // The first of the node's own links for the code point, in insertion order.
  uint32_t linkChild(uint32_t node, uint32_t codepoint) const {
    if (node == 0 && codepoint < code_table_limit && root_blocks_ != nullptr) {
      return root_pages_.data()[pagedIndex(root_blocks_, codepoint)].node;
    }
    const Head* h = headOf(node);
    if (h == nullptr) return 0;
    const LinkSlot* s = findLink(slots_, h->table, codepoint);
    return s == nullptr ? 0 : s->node;
  }

  // Replaces all nodes by one per state and copies the arrays. The caller
  // keeps its arrays. values, base and check have one entry per state.
  // Runs at most once per trie: any later call is refused (InvalidState).
  Result<void> loadDat(std::span<const DatValue> values, std::span<const uint32_t> alphabet,
                       std::span<const uint32_t> base, std::span<const uint32_t> check);
  // loadDat for a caller that made the units itself, each a whole state:
  // the trie takes them (no copy) and copies the alphabet. The same refusal
  // and the same failure states as loadDat: when the code table cannot be
  // had the trie has no node and the caller keeps its units; when the
  // alphabet's copy fails the nodes hold the states and there is no double
  // array.
  Result<void> loadDatUnits(List<DatUnit>&& units, std::span<const uint32_t> alphabet);

  // Whether codeId() uses the table (for tests).
  bool hasCodeTable() const { return code_table_ != nullptr; }

  bool isEmpty() const;

  // Values of an existing node (one that child() returned, or 0 while the
  // root exists).
  uint32_t wordId(uint32_t node) const {
    return node < dat_states_ ? dat_units_.data()[node].word_id
                              : values_[node - dat_states_].value.word_id;
  }
  float score(uint32_t node) const {
    return node < dat_states_ ? dat_units_.data()[node].score
                              : values_[node - dat_states_].value.score;
  }
  uint16_t posId(uint32_t node) const {
    if (node < dat_states_) return dat_pos_.empty() ? 0 : dat_pos_.data()[node];
    return values_[node - dat_states_].value.pos_id;
  }

  std::span<const uint32_t> datCodepoints() const { return dat_codepoints_.span(); }
  DatColumn datBase() const { return DatColumn(dat_units_.data(), dat_base_size_, &DatUnit::base); }
  DatColumn datCheck() const {
    return DatColumn(dat_units_.data(), dat_check_size_, &DatUnit::check);
  }

  size_t nodeCount() const { return dat_states_ + values_.size(); }
  size_t linkCount(uint32_t node) const {
    const Head* h = headOf(node);
    return h == nullptr ? 0 : h->count;
  }

 private:
  // The walks along a text (trie_walk.h) read the layout below directly:
  // the matcher and the best path spend most of their time in them.
  friend class UnitWalk;
  friend class LinkWalk;
  friend class NodeWalk;
  // Tests check the limits of the packed layout through it.
  friend struct TempTriePeer;

  // A node's own table of links: 2^bits slots from slot `offset`, as
  // offset << ref_bits | bits; ref 0 is none (slot 0 of the list is never
  // part of a table). Offsets are below max_slots, so a ref has ref_width
  // bits.
  using TableRef = uint64_t;
  static constexpr uint32_t ref_bits = 5;
  static constexpr uint32_t ref_width = 40;
  static TableRef makeRef(uint64_t offset, uint32_t bits) { return offset << ref_bits | bits; }
  static uint64_t refOffset(TableRef r) { return r >> ref_bits; }
  static uint32_t refBits(TableRef r) { return static_cast<uint32_t>(r) & ((1u << ref_bits) - 1); }
  // What a link says of the node it leads to, in one word: its table, and
  // whether a word ends there, as table << 1 | word.
  using Target = uint64_t;
  static Target makeTarget(TableRef table, bool has_word) { return table << 1 | has_word; }
  static bool targetHasWord(Target t) { return (t & 1) != 0; }
  static TableRef targetTable(Target t) { return t >> 1; }
  // A link: by `codepoint` to `node`, and what it says of that node. Node 0
  // marks a free slot, since no link leads to the root.
  struct LinkSlot {
    uint32_t codepoint;
    uint32_t node;
    Target target;
    bool hasWord() const { return targetHasWord(target); }
    TableRef table() const { return targetTable(target); }
  };
  // Slot offsets and indexes are below 2^35, more than any trie whose nodes
  // fit in u32 indexes can use. A node holds one table at a time and its
  // tables only grow, so the places ever taken for a node with c links are
  // at most one of each size up to its last table, with less than an
  // alignment's slots before each: at most 6c slots. With fewer than 2^32
  // links that is fewer than 6 * 2^32 slots, wherever the moved tables'
  // places went.
  static constexpr uint32_t slot_width = ref_width - ref_bits;
  static constexpr uint64_t max_slots = uint64_t{1} << slot_width;
  static_assert(max_slots > 6 * (uint64_t{1} << 32));
  // Bits of a node's link count (see max_table_bits).
  static constexpr uint32_t count_width = 21;
  // Where a code point's probe starts in a table of 2^bits slots.
  static uint32_t homeOf(uint32_t codepoint, uint32_t bits) {
    return bits == 0 ? 0 : (codepoint * 0x9E3779B1u) >> (32 - bits);
  }
  // A node's links: its table, their number, and the slot of the link that
  // leads to the node (0 for none: slot 0 is never part of a table). Every
  // dynamic node has one, so the three share 12 bytes.
  struct [[gnu::packed, gnu::aligned(4)]] Head {
    uint64_t table : ref_width;
    uint64_t count : count_width;
    uint64_t incoming : slot_width;
  };
  // What a dynamic node keeps.
  struct Dynamic {
    Value value;
    Head head;
  };
  // The root's link for a code point: node 0 when none. Its target is
  // aligned like a slot's: every walk starts with one of these, and a
  // packed entry, whose target some loads take from two cache lines, made
  // the walk a tenth slower.
  struct RootLink {
    uint32_t node;
    Target target;
  };

  // Whether `state`, whose BASE is `base`, moves by a code, to t: t = BASE +
  // code must lie within the first `size` units and name `state` in its
  // CHECK. In 64 bits, so that a damaged BASE cannot wrap around to a
  // valid-looking slot. A test and a branch, not a select: a walk runs on
  // ahead of the CHECK it has not read yet, where a selected t would make
  // every step wait for it. The caller has BASE at hand: a walk reads each
  // state's unit whole when it gets there.
  static bool unitStep(const DatUnit* units, uint64_t size, uint32_t state, uint32_t base,
                       uint64_t code, uint64_t& t) {
    t = uint64_t{base} + code;
    return t < size && units[t].check == uint64_t{state} + 1;
  }

  // The slot of the link by the code point in the table, or null.
  static const LinkSlot* findLink(const LinkSlot* slots, TableRef table, uint32_t codepoint) {
    if (table == 0) return nullptr;
    const uint32_t bits = refBits(table);
    const LinkSlot* t = slots + refOffset(table);
    const uint32_t mask = (uint32_t{1} << bits) - 1;
    uint32_t i = homeOf(codepoint, bits);
    for (uint32_t k = 0; k <= mask; ++k, i = (i + 1) & mask) {
      const LinkSlot& s = t[i];
      if (s.node == 0) return nullptr;
      if (s.codepoint == codepoint) return &s;
    }
    return nullptr;
  }

  // The units when every one of them is a whole state: BASE, CHECK and the
  // values all have one entry per unit (always so for a loaded dictionary).
  // Empty otherwise, and without a double array.
  std::span<const DatUnit> wholeDatUnits() const {
    if (dat_base_size_ == 0 || dat_base_size_ != dat_check_size_ || dat_base_size_ != dat_states_) {
      return {};
    }
    return dat_units_.span();
  }

  static constexpr uint32_t code_page_bits = 8;
  static constexpr uint32_t code_page_size = uint32_t{1} << code_page_bits;
  static constexpr uint32_t code_table_limit = 0x110000;
  static constexpr uint32_t code_blocks = code_table_limit >> code_page_bits;
  // The entry of a code point below code_table_limit in a two-level table
  // (the code ids' or the root's links'), whose first level holds the
  // offset of each block's page.
  static uint32_t pagedIndex(const uint32_t* blocks, uint32_t codepoint) {
    return blocks[codepoint >> code_page_bits] + (codepoint & (code_page_size - 1));
  }
  // A node has one link per code point at most, and insert() makes links
  // only by Unicode scalar values (1,112,064 of them): a table of 2^21
  // slots takes 1,572,864 links, a count that fits the header.
  static constexpr uint32_t max_table_bits = 22;
  static_assert((uint64_t{3} << (max_table_bits - 1)) / 4 < (uint64_t{1} << count_width));
  static constexpr size_t slots_align = 64;  // a cache line

  uint32_t searchCodeId(uint32_t codepoint) const;
  // The states' nodes, once the old nodes are gone: units for `units` slots
  // (at least one per state), the states' values in the first ones and
  // zeros elsewhere.
  Result<void> fillDatNodes(std::span<const DatValue> states, size_t units);
  // The steps every double-array load shares. beginDatLoad marks the load,
  // drops every node and link and takes the room for the states'
  // part-of-speech ids and the code table's (null when the alphabet gets no
  // table); a failure leaves no node at all. endDatLoad puts the table to
  // use after a load that succeeded and frees it after one that failed,
  // returning that outcome.
  Result<uint32_t*> beginDatLoad(std::span<const uint32_t> alphabet, size_t states);
  Result<void> endDatLoad(uint32_t* table, std::span<const uint32_t> alphabet, Result<void> loaded);
  // The table's size for the alphabet, 0 when it gets none (not strictly
  // ascending, or nothing below the table's limit).
  static size_t codeTableSize(std::span<const uint32_t> alphabet);
  static void fillCodeTable(uint32_t* table, std::span<const uint32_t> alphabet);
  void releaseCodeTable();

  // The node's header, or null for a state beyond state_heads_ (which has no
  // links).
  const Head* headOf(uint32_t node) const {
    if (node >= dat_states_) {
      return node - dat_states_ < values_.size() ? &values_.data()[node - dat_states_].head
                                                 : nullptr;
    }
    return node < state_heads_.size() ? &state_heads_.data()[node] : nullptr;
  }
  Head& headAt(uint32_t node) {
    return node >= dat_states_ ? values_[node - dat_states_].head : state_heads_[node];
  }
  // How many links a table of 2^bits slots takes before it moves: all of
  // them up to two, three quarters of them from four on, so that a probe
  // that finds nothing meets a free slot soon.
  static uint32_t tableLimit(uint32_t bits) {
    return bits < 2 ? uint32_t{1} << bits : (uint32_t{3} << bits) / 4;
  }
  // A free place for a table of 2^bits slots, zeroed, from the places left
  // by moved tables or at the end of the list; the offset, or 0 when no room
  // could be made.
  uint64_t takeTable(uint32_t bits);
  void keepTable(TableRef table);
  // Enters a link in a table that has room for it; its slot's index.
  uint64_t enterLink(TableRef table, const LinkSlot& link);
  // Room for one more link from the node: its header, its table, the root's
  // table. Changes nothing visible: a table that moves keeps every link.
  Result<void> reserveLink(uint32_t node, uint32_t codepoint);
  Result<void> reserveRootLink(uint32_t codepoint);
  // The root table entry for a code point, when the root's table has one.
  RootLink* rootEntry(uint32_t codepoint) {
    if (codepoint >= code_table_limit || root_blocks_ == nullptr) return nullptr;
    return &root_pages_[pagedIndex(root_blocks_, codepoint)];
  }
  // Writes what the link to `node` carries about it (its word id and its
  // table), also in the root's table for a child of the root.
  void updateIncoming(uint32_t node);
  // The root's table (rootLink's second level) mirrors the root's links.
  bool isRootChild(uint32_t node) const;

  explicit TempTrie(Allocator a);
  // Adds a link to a node's links, first making room for it.
  Result<void> appendLink(uint32_t node, Child link);
  void releaseLinks();
  void releaseDat();
  void deinit();
  // Writes a node's values. Allocates nothing: a state's part-of-speech id
  // goes into the room its load made.
  void setValue(uint32_t node, Value value);

  Allocator allocator_;
  // Dynamic nodes only: node dat_states_ + i is values_[i].
  List<Dynamic> values_;
  // Headers of states 0 .. size - 1; later states have no links.
  List<Head> state_heads_;
  // The tables: slots_capacity_ slots, the first slots_used_ in use (slot 0
  // never in a table), aligned to a cache line.
  LinkSlot* slots_ = nullptr;
  size_t slots_capacity_ = 0;
  size_t slots_used_ = 0;
  // For each size, the first of the places moved tables left (linked
  // through their first slot's table), 0 for none.
  uint64_t free_tables_[max_table_bits] = {};
  size_t link_total_ = 0;
  // The root's table: code_blocks page offsets into root_pages_, whose first
  // page, shared by the blocks without links, stays empty. None before the
  // root's first link below code_table_limit.
  uint32_t* root_blocks_ = nullptr;
  List<RootLink> root_pages_;
  List<uint32_t> dat_codepoints_;
  // max(|values|, |BASE|, |CHECK|) units of the last load, each column
  // holding its own array's entries and zeros past its end.
  List<DatUnit> dat_units_;
  size_t dat_states_ = 0;  // nodes 0 .. dat_states_ - 1 are states
  size_t dat_base_size_ = 0;
  size_t dat_check_size_ = 0;
  // One per state, or empty while all are 0; room for one per state from
  // the load.
  List<uint16_t> dat_pos_;
  uint32_t* code_table_ = nullptr;  // code_table_size_ entries, or none
  size_t code_table_size_ = 0;
  bool dat_loaded_ = false;  // loadDat() was called, whatever its outcome
};

}  // namespace qn::trie

#endif  // QUENNEL_CORE_SRC_LEXICON_TRIE_H_
