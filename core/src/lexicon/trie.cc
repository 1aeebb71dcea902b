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
    : allocator(a),
      values(a),
      state_heads(a),
      root_pages(a),
      dat_codepoints(a),
      dat_units(a),
      dat_pos(a) {}

TempTrie::TempTrie(TempTrie&& o) noexcept
    : allocator(o.allocator),
      values(std::move(o.values)),
      state_heads(std::move(o.state_heads)),
      slots(std::exchange(o.slots, nullptr)),
      slots_capacity(std::exchange(o.slots_capacity, 0)),
      slots_used(std::exchange(o.slots_used, 0)),
      link_total(std::exchange(o.link_total, 0)),
      root_blocks(std::exchange(o.root_blocks, nullptr)),
      root_pages(std::move(o.root_pages)),
      dat_codepoints(std::move(o.dat_codepoints)),
      dat_units(std::move(o.dat_units)),
      dat_states(std::exchange(o.dat_states, 0)),
      dat_base_size(std::exchange(o.dat_base_size, 0)),
      dat_check_size(std::exchange(o.dat_check_size, 0)),
      dat_pos(std::move(o.dat_pos)),
      code_table(std::exchange(o.code_table, nullptr)),
      code_table_size(std::exchange(o.code_table_size, 0)),
      dat_loaded(o.dat_loaded) {
  std::copy(std::begin(o.free_tables), std::end(o.free_tables), std::begin(free_tables));
  std::fill(std::begin(o.free_tables), std::end(o.free_tables), 0u);
}

Result<TempTrie> TempTrie::init(Allocator allocator) {
  TempTrie t(allocator);
  QN_TRY(t.values.append(Dynamic{Value{0, 0.0f, 0}, Head{0, 0, 0}}));
  return t;
}

Result<void> TempTrie::appendLink(uint32_t node, Child link) {
  QN_TRY(reserveLink(node, link.codepoint));
  Head& h = headAt(node);
  // The node it leads to was just made: no word ends there yet, and it has
  // no table.
  headAt(link.node).incoming = enterLink(h.table, LinkSlot{link.codepoint, link.node, 0});
  ++h.count;
  ++link_total;
  if (RootLink* e = node == 0 ? rootEntry(link.codepoint) : nullptr) *e = RootLink{link.node, 0};
  return {};
}

Result<void> TempTrie::reserveLink(uint32_t node, uint32_t codepoint) {
  if (node < dat_states && node >= state_heads.size()) {
    const size_t need = static_cast<size_t>(node) + 1;
    if (need > state_heads.capacity()) {
      // Grows like an append would, or straight to the state when that is
      // further.
      const size_t doubled = state_heads.capacity() < 4 ? 4 : state_heads.capacity() * 2;
      QN_TRY(state_heads.reserve(need > doubled ? need : doubled));
    }
    const size_t added = need - state_heads.size();
    std::fill_n(state_heads.extendWithinCapacity(added), added, Head{0, 0, 0});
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
    const LinkSlot* from = slots + refOffset(old);
    for (uint32_t i = 0; i < (uint32_t{1} << bits); ++i) {
      if (from[i].node != 0) headAt(from[i].node).incoming = enterLink(h.table, from[i]);
    }
    keepTable(old);
  }
  updateIncoming(node);
  return {};
}

Result<void> TempTrie::reserveRootLink(uint32_t codepoint) {
  if (root_blocks == nullptr) {
    // The first level and the empty page; the first level is put in place
    // only with the page, so that a trie without it has no pages either.
    QN_TRY(root_pages.reserve(2 * code_page_size));
    root_blocks = allocator.allocateArray<uint32_t>(code_blocks);
    if (root_blocks == nullptr) return fail(Error::OutOfMemory);
    std::fill_n(root_blocks, code_blocks, 0u);
    std::fill_n(root_pages.extendWithinCapacity(code_page_size), code_page_size, RootLink{0, 0});
  }
  uint32_t& page = root_blocks[codepoint >> code_page_bits];
  if (page != 0) return {};
  const size_t need = root_pages.size() + code_page_size;
  // Pages are offsets in u32.
  if (need > UINT32_MAX) return fail(Error::OutOfMemory);
  if (need > root_pages.capacity()) {
    const size_t doubled = root_pages.capacity() * 2;
    QN_TRY(root_pages.reserve(need > doubled ? need : doubled));
  }
  // An empty page changes no lookup.
  page = static_cast<uint32_t>(root_pages.size());
  std::fill_n(root_pages.extendWithinCapacity(code_page_size), code_page_size, RootLink{0, 0});
  return {};
}

uint64_t TempTrie::takeTable(uint32_t bits) {
  const size_t size = size_t{1} << bits;
  uint64_t at = free_tables[bits];
  if (at != 0) {
    free_tables[bits] = slots[at].target;
  } else {
    // Tables of up to four slots stay within one cache line.
    const size_t align = size < 4 ? size : 4;
    const size_t used = slots_used == 0 ? 1 : slots_used;  // slot 0 is never in a table
    const size_t start = (used + align - 1) / align * align;
    const size_t need = start + size;
    if (need > max_slots) return 0;
    if (need > slots_capacity) {
      size_t capacity = slots_capacity < 8 ? 8 : slots_capacity;
      while (capacity < need)
        capacity *= 2;
      if (capacity > max_slots) capacity = max_slots;
      void* grown = slots == nullptr ? allocator.allocate(capacity * sizeof(LinkSlot), slots_align)
                                     : allocator.resize(slots, slots_capacity * sizeof(LinkSlot),
                                                        capacity * sizeof(LinkSlot), slots_align);
      if (grown == nullptr) return 0;
      slots = static_cast<LinkSlot*>(grown);
      slots_capacity = capacity;
    }
    at = start;
    slots_used = need;
  }
  std::fill_n(slots + at, size, LinkSlot{0, 0, 0});
  return at;
}

void TempTrie::keepTable(TableRef table) {
  const uint64_t at = refOffset(table);
  const uint32_t bits = refBits(table);
  slots[at].target = free_tables[bits];
  free_tables[bits] = at;
}

uint64_t TempTrie::enterLink(TableRef table, const LinkSlot& link) {
  QN_CHECK(link.node != 0);
  const uint32_t bits = refBits(table);
  const uint64_t at = refOffset(table);
  const uint32_t mask = (uint32_t{1} << bits) - 1;
  uint32_t i = homeOf(link.codepoint, bits);
  while (slots[at + i].node != 0)
    i = (i + 1) & mask;
  slots[at + i] = link;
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
  LinkSlot& s = slots[h.incoming];
  s.target = makeTarget(h.table, wordId(node) != 0);
  if (isRootChild(node)) {
    if (RootLink* e = rootEntry(s.codepoint)) *e = RootLink{node, s.target};
  }
}

void TempTrie::releaseLinks() {
  state_heads.clear();
  if (slots != nullptr) {
    allocator.release(slots, slots_capacity * sizeof(LinkSlot), slots_align);
  }
  slots = nullptr;
  slots_capacity = 0;
  slots_used = 0;
  std::fill(std::begin(free_tables), std::end(free_tables), 0u);
  link_total = 0;
  if (root_blocks != nullptr) allocator.releaseArray(root_blocks, code_blocks);
  root_blocks = nullptr;
  root_pages.release();
}

TempTrie::LinkView TempTrie::linkView() const {
  QN_CHECK(link_total != 0);
  LinkView v;
  v.slots_ = slots;
  const Head* root = headOf(0);
  v.root_table_ = root == nullptr ? 0 : root->table;
  v.root_blocks_ = root_blocks;
  v.root_pages_ = root_pages.data();
  v.values_ = values.data();
  v.first_ = dat_states;
  return v;
}

void TempTrie::releaseDat() {
  dat_units.release();
  dat_pos.release();
  dat_states = 0;
  dat_base_size = 0;
  dat_check_size = 0;
}

void TempTrie::deinit() {
  releaseLinks();
  state_heads.release();
  values.release();
  dat_codepoints.release();
  releaseDat();
  releaseCodeTable();
}

void TempTrie::releaseCodeTable() {
  if (code_table != nullptr) allocator.releaseArray(code_table, code_table_size);
  code_table = nullptr;
  code_table_size = 0;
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
  if (node >= dat_states) {
    values[node - dat_states].value = value;
    updateIncoming(node);
    return;
  }
  if (value.pos_id != 0 && dat_pos.empty()) {
    QN_CHECK(dat_pos.capacity() >= dat_states);
    std::fill_n(dat_pos.extendWithinCapacity(dat_states), dat_states, uint16_t{0});
  }
  DatUnit& unit = dat_units[node];
  unit.word_id = value.word_id;
  unit.score = value.score;
  if (!dat_pos.empty()) dat_pos[node] = value.pos_id;
}

Result<uint32_t> TempTrie::childOrCreate(uint32_t node, uint32_t codepoint) {
  if (auto c = child(node, codepoint)) return *c;
  // Node indexes are u32; a trie that would need more nodes cannot grow.
  if (nodeCount() > UINT32_MAX) return fail(Error::OutOfMemory);
  const uint32_t index = static_cast<uint32_t>(nodeCount());
  QN_TRY(values.append(Dynamic{Value{0, 0.0f, 0}, Head{0, 0, 0}}));
  QN_TRY(appendLink(node, Child{codepoint, index}));
  return index;
}

uint32_t TempTrie::searchCodeId(uint32_t codepoint) const {
  return findCodeId(dat_codepoints.span(), codepoint).value_or(0);
}

std::optional<uint32_t> TempTrie::datChild(uint32_t state, uint32_t codepoint) const {
  if (state >= dat_base_size) return std::nullopt;
  const uint32_t t = datStep(state, codeId(codepoint));
  if (t == 0) return std::nullopt;
  return t;
}

std::optional<uint32_t> TempTrie::child(uint32_t node, uint32_t codepoint) const {
  const uint32_t t = childByCode(node, codepoint, hasDoubleArray() ? codeId(codepoint) : 0);
  if (t == 0) return std::nullopt;
  return t;
}

Result<void> TempTrie::loadDatNodes(std::span<const DatValue> states) {
  releaseLinks();
  // The states have no links; their headers go with the old links.
  state_heads.release();
  values.release();
  releaseDat();
  return fillDatNodes(states, states.size());
}

Result<void> TempTrie::fillDatNodes(std::span<const DatValue> states, size_t units) {
  QN_CHECK(units >= states.size() && units <= UINT32_MAX);
  QN_TRY(dat_units.reserve(units));
  DatUnit* u = dat_units.extendWithinCapacity(units);
  for (size_t i = 0; i < states.size(); ++i)
    u[i] = DatUnit{0, 0, states[i].word_id, states[i].score};
  std::fill(u + states.size(), u + units, DatUnit{0, 0, 0, 0.0f});
  dat_states = states.size();
  return {};
}

Result<uint32_t*> TempTrie::beginDatLoad(std::span<const uint32_t> alphabet, size_t states) {
  dat_loaded = true;
  releaseLinks();
  state_heads.release();
  // The states live in the units; the list keeps only later dynamic nodes.
  values.release();
  releaseDat();
  // The room for the states' part-of-speech ids and the code table's are
  // taken with the nodes' (a failure leaves no node at all); the table is
  // put to use only once the alphabet is in place.
  QN_TRY(dat_pos.reserve(states));
  const size_t table_size = codeTableSize(alphabet);
  if (table_size == 0) return nullptr;
  uint32_t* table = allocator.allocateArray<uint32_t>(table_size);
  if (table == nullptr) {
    dat_pos.release();
    return fail(Error::OutOfMemory);
  }
  return table;
}

Result<void> TempTrie::endDatLoad(uint32_t* table, std::span<const uint32_t> alphabet,
                                  Result<void> loaded) {
  // States whose nodes were made keep their room, since values can still be
  // written onto them.
  if (!loaded && dat_states == 0) dat_pos.release();
  if (table == nullptr) return loaded;
  const size_t table_size = codeTableSize(alphabet);
  if (!loaded) {
    allocator.releaseArray(table, table_size);
    return loaded;
  }
  fillCodeTable(table, alphabet);
  code_table = table;
  code_table_size = table_size;
  return {};
}

Result<void> TempTrie::loadDat(std::span<const DatValue> states, std::span<const uint32_t> alphabet,
                               std::span<const uint32_t> base, std::span<const uint32_t> check) {
  // The library installs at most one double array per trie; replacing one
  // would silently drop a dictionary, so every later load is refused, also
  // after a first load of zero states or one that failed.
  if (dat_loaded) return fail(Error::InvalidState);
  // Node indexes and code ids are u32 (the binary dictionary's counts are).
  QN_CHECK(states.size() <= UINT32_MAX && alphabet.size() <= UINT32_MAX &&
           base.size() <= UINT32_MAX && check.size() <= UINT32_MAX);
  auto table = beginDatLoad(alphabet, states.size());
  if (!table) return fail(table.error());
  return endDatLoad(*table, alphabet, [&]() -> Result<void> {
    // The units are the room for the nodes, BASE and CHECK at once: once
    // made, copying the two arrays into them cannot fail.
    const size_t units = std::max({states.size(), base.size(), check.size()});
    QN_TRY(fillDatNodes(states, units));
    QN_TRY(dat_codepoints.appendAll(alphabet));
    DatUnit* u = dat_units.data();
    for (size_t i = 0; i < base.size(); ++i)
      u[i].base = base[i];
    for (size_t i = 0; i < check.size(); ++i)
      u[i].check = check[i];
    dat_base_size = base.size();
    dat_check_size = check.size();
    return {};
  }());
}

Result<void> TempTrie::loadDatUnits(List<DatUnit>&& units, std::span<const uint32_t> alphabet) {
  if (dat_loaded) return fail(Error::InvalidState);
  QN_CHECK(units.size() <= UINT32_MAX && alphabet.size() <= UINT32_MAX);
  auto table = beginDatLoad(alphabet, units.size());
  if (!table) return fail(table.error());
  return endDatLoad(*table, alphabet, [&]() -> Result<void> {
    dat_units = std::move(units);
    dat_states = dat_units.size();
    QN_TRY(dat_codepoints.appendAll(alphabet));
    dat_base_size = dat_states;
    dat_check_size = dat_states;
    return {};
  }());
}

bool TempTrie::isEmpty() const {
  return nodeCount() == 1 && linkCount(0) == 0 && dat_base_size == 0;
}

}  // namespace qn::trie
