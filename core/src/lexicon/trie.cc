#include "lexicon/trie.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "scanner/utf8.h"

namespace qn::trie {

std::optional<uint32_t> findCodeId(std::span<const uint32_t> alphabet, uint32_t c) {
  // Written so that the halving compiles to conditional moves; the probes
  // are those of the plain search, so an alphabet that is not ascending
  // gives the same answers too.
  const uint32_t* a = alphabet.data();
  size_t lo = 0;
  size_t hi = alphabet.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint32_t v = a[mid];
    if (v == c) return static_cast<uint32_t>(mid + 1);
    const bool below = v < c;
    lo = below ? mid + 1 : lo;
    hi = below ? hi : mid;
  }
  return std::nullopt;
}

TempTrie::TempTrie(Allocator a)
    : allocator_(a),
      values_(a),
      state_heads_(a),
      root_pages_(a),
      dat_codepoints_(a),
      dat_units_(a),
      dat_pos_(a) {}

TempTrie::TempTrie(TempTrie&& o) noexcept
    : allocator_(o.allocator_),
      values_(std::move(o.values_)),
      state_heads_(std::move(o.state_heads_)),
      slots_(std::exchange(o.slots_, nullptr)),
      slots_capacity_(std::exchange(o.slots_capacity_, 0)),
      slots_used_(std::exchange(o.slots_used_, 0)),
      link_total_(std::exchange(o.link_total_, 0)),
      root_blocks_(std::exchange(o.root_blocks_, nullptr)),
      root_pages_(std::move(o.root_pages_)),
      dat_codepoints_(std::move(o.dat_codepoints_)),
      dat_units_(std::move(o.dat_units_)),
      dat_states_(std::exchange(o.dat_states_, 0)),
      dat_base_size_(std::exchange(o.dat_base_size_, 0)),
      dat_check_size_(std::exchange(o.dat_check_size_, 0)),
      dat_pos_(std::move(o.dat_pos_)),
      code_table_(std::exchange(o.code_table_, nullptr)),
      code_table_size_(std::exchange(o.code_table_size_, 0)),
      dat_loaded_(o.dat_loaded_) {
  std::copy(std::begin(o.free_tables_), std::end(o.free_tables_), std::begin(free_tables_));
  std::fill(std::begin(o.free_tables_), std::end(o.free_tables_), 0u);
}

Result<TempTrie> TempTrie::init(Allocator allocator) {
  TempTrie t(allocator);
  QN_TRY(t.values_.append(Dynamic{Value{0, 0.0f, 0}, Head{0, 0, 0}}));
  return t;
}

Result<void> TempTrie::appendLink(uint32_t node, Child link) {
  QN_TRY(reserveLink(node, link.codepoint));
  Head& h = headAt(node);
  // The node it leads to was just made: no word ends there yet, and it has
  // no table.
  headAt(link.node).incoming = enterLink(h.table, LinkSlot{link.codepoint, link.node, 0});
  ++h.count;
  ++link_total_;
  if (RootLink* e = node == 0 ? rootEntry(link.codepoint) : nullptr) *e = RootLink{link.node, 0};
  return {};
}

Result<void> TempTrie::reserveLink(uint32_t node, uint32_t codepoint) {
  if (node < dat_states_ && node >= state_heads_.size()) {
    const size_t need = static_cast<size_t>(node) + 1;
    if (need > state_heads_.capacity()) {
      // Grows like an append would, or straight to the state when that is
      // further.
      const size_t doubled = state_heads_.capacity() < 4 ? 4 : state_heads_.capacity() * 2;
      QN_TRY(state_heads_.reserve(need > doubled ? need : doubled));
    }
    const size_t added = need - state_heads_.size();
    std::fill_n(state_heads_.extendWithinCapacity(added), added, Head{0, 0, 0});
  }
  if (node == 0 && codepoint < code_table_limit) QN_TRY(reserveRootLink(codepoint));
  Head& h = headAt(node);
  const uint32_t bits = refBits(h.table);
  if (h.table != 0 && h.count < tableLimit(bits)) return {};
  const uint32_t new_bits = h.table == 0 ? 0 : bits + 1;
  const uint64_t at = new_bits < max_table_bits ? takeTable(new_bits) : 0;
  if (at == 0) return fail(Error::OutOfMemory);
  // The last step that can fail is behind: the links move at once.
  const TableRef old = h.table;
  h.table = makeRef(at, new_bits);
  if (old != 0) {
    const LinkSlot* from = slots_ + refOffset(old);
    for (uint32_t i = 0; i < (uint32_t{1} << bits); ++i) {
      if (from[i].node != 0) headAt(from[i].node).incoming = enterLink(h.table, from[i]);
    }
    keepTable(old);
  }
  updateIncoming(node);
  return {};
}

Result<void> TempTrie::reserveRootLink(uint32_t codepoint) {
  if (root_blocks_ == nullptr) {
    // The first level and the empty page; the first level is put in place
    // only with the page, so that a trie without it has no pages either.
    QN_TRY(root_pages_.reserve(2 * code_page_size));
    root_blocks_ = allocator_.allocateArray<uint32_t>(code_blocks);
    if (root_blocks_ == nullptr) return fail(Error::OutOfMemory);
    std::fill_n(root_blocks_, code_blocks, 0u);
    std::fill_n(root_pages_.extendWithinCapacity(code_page_size), code_page_size, RootLink{0, 0});
  }
  uint32_t& page = root_blocks_[codepoint >> code_page_bits];
  if (page != 0) return {};
  const size_t need = root_pages_.size() + code_page_size;
  // Pages are offsets in u32.
  if (need > UINT32_MAX) return fail(Error::OutOfMemory);
  if (need > root_pages_.capacity()) {
    const size_t doubled = root_pages_.capacity() * 2;
    QN_TRY(root_pages_.reserve(need > doubled ? need : doubled));
  }
  // An empty page changes no lookup.
  page = static_cast<uint32_t>(root_pages_.size());
  std::fill_n(root_pages_.extendWithinCapacity(code_page_size), code_page_size, RootLink{0, 0});
  return {};
}

uint64_t TempTrie::takeTable(uint32_t bits) {
  const size_t size = size_t{1} << bits;
  uint64_t at = free_tables_[bits];
  if (at != 0) {
    free_tables_[bits] = slots_[at].target;
  } else {
    // Tables of up to four slots stay within one cache line.
    const size_t align = size < 4 ? size : 4;
    const size_t used = slots_used_ == 0 ? 1 : slots_used_;  // slot 0 is never in a table
    const size_t start = (used + align - 1) / align * align;
    const size_t need = start + size;
    if (need > max_slots) return 0;
    if (need > slots_capacity_) {
      size_t capacity = slots_capacity_ < 8 ? 8 : slots_capacity_;
      while (capacity < need)
        capacity *= 2;
      if (capacity > max_slots) capacity = max_slots;
      void* grown = slots_ == nullptr
                        ? allocator_.allocate(capacity * sizeof(LinkSlot), slots_align)
                        : allocator_.resize(slots_, slots_capacity_ * sizeof(LinkSlot),
                                            capacity * sizeof(LinkSlot), slots_align);
      if (grown == nullptr) return 0;
      slots_ = static_cast<LinkSlot*>(grown);
      slots_capacity_ = capacity;
    }
    at = start;
    slots_used_ = need;
  }
  std::fill_n(slots_ + at, size, LinkSlot{0, 0, 0});
  return at;
}

void TempTrie::keepTable(TableRef table) {
  const uint64_t at = refOffset(table);
  const uint32_t bits = refBits(table);
  slots_[at].target = free_tables_[bits];
  free_tables_[bits] = at;
}

uint64_t TempTrie::enterLink(TableRef table, const LinkSlot& link) {
  QN_CHECK(link.node != 0);
  const uint32_t bits = refBits(table);
  const uint64_t at = refOffset(table);
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  uint32_t i = homeOf(link.codepoint, bits);
  while (slots_[at + i].node != 0)
    i = (i + 1) & mask;
  slots_[at + i] = link;
  return at + i;
}

bool TempTrie::isRootChild(uint32_t node) const {
  const Head* root = headOf(0);
  const Head* h = headOf(node);
  if (root == nullptr || h == nullptr || root->table == 0 || h->incoming == 0) return false;
  const uint64_t at = refOffset(root->table);
  return h->incoming >= at && h->incoming - at < (uint64_t{1} << refBits(root->table));
}

void TempTrie::updateIncoming(uint32_t node) {
  const Head& h = headAt(node);
  if (h.incoming == 0) return;
  LinkSlot& s = slots_[h.incoming];
  s.target = makeTarget(h.table, wordId(node) != 0);
  if (isRootChild(node)) {
    if (RootLink* e = rootEntry(s.codepoint)) *e = RootLink{node, s.target};
  }
}

void TempTrie::releaseLinks() {
  state_heads_.clear();
  if (slots_ != nullptr) {
    allocator_.release(slots_, slots_capacity_ * sizeof(LinkSlot), slots_align);
  }
  slots_ = nullptr;
  slots_capacity_ = 0;
  slots_used_ = 0;
  std::fill(std::begin(free_tables_), std::end(free_tables_), 0u);
  link_total_ = 0;
  if (root_blocks_ != nullptr) allocator_.releaseArray(root_blocks_, code_blocks);
  root_blocks_ = nullptr;
  root_pages_.release();
}

void TempTrie::releaseDat() {
  dat_units_.release();
  dat_pos_.release();
  dat_states_ = 0;
  dat_base_size_ = 0;
  dat_check_size_ = 0;
}

void TempTrie::deinit() {
  releaseLinks();
  state_heads_.release();
  values_.release();
  dat_codepoints_.release();
  releaseDat();
  releaseCodeTable();
}

void TempTrie::releaseCodeTable() {
  if (code_table_ != nullptr) allocator_.releaseArray(code_table_, code_table_size_);
  code_table_ = nullptr;
  code_table_size_ = 0;
}

size_t TempTrie::codeTableSize(std::span<const uint32_t> alphabet) {
  size_t pages = 0;
  uint32_t last_block = UINT32_MAX;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    // Only a strictly ascending alphabet has the unique answers a table can
    // give; any other keeps the search's own.
    if (i > 0 && alphabet[i] <= alphabet[i - 1]) return 0;
    if (alphabet[i] >= code_table_limit) continue;
    const uint32_t block = alphabet[i] >> code_page_bits;
    if (block != last_block) ++pages;
    last_block = block;
  }
  if (pages == 0) return 0;
  // The first level, the shared page of zeros, the used pages.
  return code_blocks + code_page_size * (1 + pages);
}

void TempTrie::fillCodeTable(uint32_t* table, std::span<const uint32_t> alphabet) {
  const size_t size = codeTableSize(alphabet);
  std::fill_n(table, size, 0u);
  std::fill_n(table, code_blocks, code_blocks);  // every block at the page of zeros
  uint32_t next_page = code_blocks + code_page_size;
  for (size_t i = 0; i < alphabet.size() && alphabet[i] < code_table_limit; ++i) {
    const uint32_t cp = alphabet[i];
    uint32_t& page = table[cp >> code_page_bits];
    if (page == code_blocks) {
      page = next_page;
      next_page += code_page_size;
    }
    table[page + (cp & (code_page_size - 1))] = static_cast<uint32_t>(i + 1);
  }
  QN_CHECK(next_page == size);
}

Result<void> TempTrie::insert(Bytes word, uint32_t word_id, float score, uint16_t pos_id) {
  // A trie without a root only exists after a double array of zero states (or
  // a failed load); the library never inserts into one, so refuse rather than
  // guess at a root.
  if (nodeCount() == 0) return fail(Error::InvalidState);
  uint32_t node = 0;
  size_t cursor = 0;
  while (cursor < word.size()) {
    auto d = utf8::nextCodepoint(word, cursor);
    if (!d) return fail(d.error());
    auto next = childOrCreate(node, d->codepoint);
    if (!next) return fail(next.error());
    node = *next;
  }
  setValue(node, Value{word_id, score, pos_id});
  return {};
}

void TempTrie::setValue(uint32_t node, Value value) {
  if (node >= dat_states_) {
    values_[node - dat_states_].value = value;
    updateIncoming(node);
    return;
  }
  if (value.pos_id != 0 && dat_pos_.empty()) {
    QN_CHECK(dat_pos_.capacity() >= dat_states_);
    std::fill_n(dat_pos_.extendWithinCapacity(dat_states_), dat_states_, uint16_t{0});
  }
  DatUnit& unit = dat_units_[node];
  unit.word_id = value.word_id;
  unit.score = value.score;
  if (!dat_pos_.empty()) dat_pos_[node] = value.pos_id;
}

Result<uint32_t> TempTrie::childOrCreate(uint32_t node, uint32_t codepoint) {
  if (auto c = child(node, codepoint)) return *c;
  // Node indexes are u32; a trie that would need more nodes cannot grow.
  if (nodeCount() > UINT32_MAX) return fail(Error::OutOfMemory);
  const uint32_t index = static_cast<uint32_t>(nodeCount());
  QN_TRY(values_.append(Dynamic{Value{0, 0.0f, 0}, Head{0, 0, 0}}));
  QN_TRY(appendLink(node, Child{codepoint, index}));
  return index;
}

uint32_t TempTrie::searchCodeId(uint32_t codepoint) const {
  return findCodeId(dat_codepoints_.span(), codepoint).value_or(0);
}

std::optional<uint32_t> TempTrie::datChild(uint32_t state, uint32_t codepoint) const {
  if (state >= dat_base_size_) return std::nullopt;
  const uint32_t t = datStep(state, codeId(codepoint));
  if (t == 0) return std::nullopt;
  return t;
}

std::optional<uint32_t> TempTrie::child(uint32_t node, uint32_t codepoint) const {
  const uint32_t t = childByCode(node, codepoint, hasDoubleArray() ? codeId(codepoint) : 0);
  if (t == 0) return std::nullopt;
  return t;
}

Result<void> TempTrie::fillDatNodes(std::span<const DatValue> states, size_t units) {
  QN_CHECK(units >= states.size() && units <= UINT32_MAX);
  QN_TRY(dat_units_.reserve(units));
  DatUnit* u = dat_units_.extendWithinCapacity(units);
  for (size_t i = 0; i < states.size(); ++i)
    u[i] = DatUnit{0, 0, states[i].word_id, states[i].score};
  std::fill(u + states.size(), u + units, DatUnit{0, 0, 0, 0.0f});
  dat_states_ = states.size();
  return {};
}

Result<uint32_t*> TempTrie::beginDatLoad(std::span<const uint32_t> alphabet, size_t states) {
  dat_loaded_ = true;
  releaseLinks();
  state_heads_.release();
  // The states live in the units; the list keeps only later dynamic nodes.
  values_.release();
  releaseDat();
  // The room for the states' part-of-speech ids and the code table's are
  // taken with the nodes' (a failure leaves no node at all); the table is
  // put to use only once the alphabet is in place.
  QN_TRY(dat_pos_.reserve(states));
  const size_t table_size = codeTableSize(alphabet);
  if (table_size == 0) return nullptr;
  uint32_t* table = allocator_.allocateArray<uint32_t>(table_size);
  if (table == nullptr) {
    dat_pos_.release();
    return fail(Error::OutOfMemory);
  }
  return table;
}

Result<void> TempTrie::endDatLoad(uint32_t* table, std::span<const uint32_t> alphabet,
                                  Result<void> loaded) {
  // States whose nodes were made keep their room, since values can still be
  // written onto them.
  if (!loaded && dat_states_ == 0) dat_pos_.release();
  if (table == nullptr) return loaded;
  const size_t table_size = codeTableSize(alphabet);
  if (!loaded) {
    allocator_.releaseArray(table, table_size);
    return loaded;
  }
  fillCodeTable(table, alphabet);
  code_table_ = table;
  code_table_size_ = table_size;
  return {};
}

Result<void> TempTrie::loadDat(std::span<const DatValue> values, std::span<const uint32_t> alphabet,
                               std::span<const uint32_t> base, std::span<const uint32_t> check) {
  // The library installs at most one double array per trie; replacing one
  // would silently drop a dictionary, so every later load is refused, also
  // after a first load of zero states or one that failed.
  if (dat_loaded_) return fail(Error::InvalidState);
  // Node indexes and code ids are u32 (the binary dictionary's counts are).
  QN_CHECK(values.size() <= UINT32_MAX && alphabet.size() <= UINT32_MAX &&
           base.size() <= UINT32_MAX && check.size() <= UINT32_MAX);
  auto table = beginDatLoad(alphabet, values.size());
  if (!table) return fail(table.error());
  return endDatLoad(*table, alphabet, [&]() -> Result<void> {
    // The units are the room for the nodes, BASE and CHECK at once: once
    // made, copying the two arrays into them cannot fail.
    const size_t units = std::max({values.size(), base.size(), check.size()});
    QN_TRY(fillDatNodes(values, units));
    QN_TRY(dat_codepoints_.appendAll(alphabet));
    DatUnit* u = dat_units_.data();
    for (size_t i = 0; i < base.size(); ++i)
      u[i].base = base[i];
    for (size_t i = 0; i < check.size(); ++i)
      u[i].check = check[i];
    dat_base_size_ = base.size();
    dat_check_size_ = check.size();
    return {};
  }());
}

Result<void> TempTrie::loadDatUnits(List<DatUnit>&& units, std::span<const uint32_t> alphabet) {
  if (dat_loaded_) return fail(Error::InvalidState);
  QN_CHECK(units.size() <= UINT32_MAX && alphabet.size() <= UINT32_MAX);
  auto table = beginDatLoad(alphabet, units.size());
  if (!table) return fail(table.error());
  return endDatLoad(*table, alphabet, [&]() -> Result<void> {
    dat_units_ = std::move(units);
    dat_states_ = dat_units_.size();
    QN_TRY(dat_codepoints_.appendAll(alphabet));
    dat_base_size_ = dat_states_;
    dat_check_size_ = dat_states_;
    return {};
  }());
}

bool TempTrie::isEmpty() const {
  return nodeCount() == 1 && linkCount(0) == 0 && dat_base_size_ == 0;
}

}  // namespace qn::trie
