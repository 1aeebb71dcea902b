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
    : allocator(a), values(a), links(a), dat_codepoints(a), dat_units(a), dat_pos(a) {}

TempTrie::TempTrie(TempTrie&& o) noexcept
    : allocator(o.allocator),
      values(std::move(o.values)),
      links(std::move(o.links)),
      wide(std::exchange(o.wide, nullptr)),
      wide_capacity(std::exchange(o.wide_capacity, 0)),
      wide_bits(std::exchange(o.wide_bits, 0)),
      wide_count(std::exchange(o.wide_count, 0)),
      dat_codepoints(std::move(o.dat_codepoints)),
      dat_units(std::move(o.dat_units)),
      dat_states(std::exchange(o.dat_states, 0)),
      dat_base_size(std::exchange(o.dat_base_size, 0)),
      dat_check_size(std::exchange(o.dat_check_size, 0)),
      dat_pos(std::move(o.dat_pos)),
      code_table(std::exchange(o.code_table, nullptr)),
      code_table_size(std::exchange(o.code_table_size, 0)),
      dat_loaded(o.dat_loaded) {}

Result<TempTrie> TempTrie::init(Allocator allocator) {
  TempTrie t(allocator);
  QN_TRY(t.values.append(Value{0, 0.0f, 0}));
  return t;
}

Result<void> TempTrie::appendLink(uint32_t node, Child link) {
  if (node >= links.size()) {
    const size_t need = static_cast<size_t>(node) + 1;
    if (need > links.capacity()) {
      // Grows like an append would, or straight to the node when that is
      // further.
      const size_t doubled = links.capacity() < 4 ? 4 : links.capacity() * 2;
      QN_TRY(links.reserve(need > doubled ? need : doubled));
    }
    while (links.size() < need) {
      QN_TRY(links.append(Links{}));  // cannot fail: room was made
    }
  }
  Links& list = links[node];
  const size_t after = list.size() + 1;
  if (after > wide_links) {
    // A node that becomes wide brings all its links into the table.
    QN_TRY(reserveWide(wide_count + (after == wide_links + 1 ? after : 1)));
  }
  QN_TRY(list.append(allocator, link));
  if (after == wide_links + 1) {
    for (const Child& c : list)
      insertWide(node, c);
  } else if (after > wide_links) {
    insertWide(node, link);
  }
  return {};
}

Result<void> TempTrie::reserveWide(size_t count) {
  if (count <= wide_capacity / 2) return {};
  size_t bits = wide_bits < 6 ? 6 : wide_bits;
  while ((size_t{1} << bits) / 2 < count) {
    if (bits >= 8 * sizeof(size_t) - 2) return fail(Error::OutOfMemory);
    ++bits;
  }
  const size_t capacity = size_t{1} << bits;
  WideSlot* table = allocator.allocateArray<WideSlot>(capacity);
  if (table == nullptr) return fail(Error::OutOfMemory);
  std::fill_n(table, capacity, WideSlot{0, 0, 0});
  WideSlot* old = std::exchange(wide, table);
  const size_t old_capacity = std::exchange(wide_capacity, capacity);
  wide_bits = bits;
  wide_count = 0;
  for (size_t i = 0; i < old_capacity; ++i) {
    if (old[i].node != 0) insertWide(old[i].from, Child{old[i].codepoint, old[i].node});
  }
  if (old != nullptr) allocator.releaseArray(old, old_capacity);
  return {};
}

void TempTrie::insertWide(uint32_t from, Child link) {
  QN_CHECK(wide_count < wide_capacity / 2 + 1 && link.node != 0);
  const size_t mask = wide_capacity - 1;
  size_t i = wideSlotOf(from, link.codepoint);
  while (wide[i].node != 0)
    i = (i + 1) & mask;
  wide[i] = WideSlot{from, link.codepoint, link.node};
  ++wide_count;
}

void TempTrie::releaseWide() {
  if (wide != nullptr) allocator.releaseArray(wide, wide_capacity);
  wide = nullptr;
  wide_capacity = 0;
  wide_bits = 0;
  wide_count = 0;
}

void TempTrie::releaseLinks() {
  for (Links& l : links) {
    l.release(allocator);
  }
  links.clear();
  releaseWide();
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
  links.release();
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
  return setValue(node, Value{word_id, score, pos_id});
}

Result<void> TempTrie::setValue(uint32_t node, Value value) {
  if (node >= dat_states) {
    values[node - dat_states] = value;
    return {};
  }
  if (value.pos_id != 0 && dat_pos.empty()) {
    QN_TRY(dat_pos.reserve(dat_states));
    std::fill_n(dat_pos.extendWithinCapacity(dat_states), dat_states, uint16_t{0});
  }
  DatUnit& unit = dat_units[node];
  unit.word_id = value.word_id;
  unit.score = value.score;
  if (!dat_pos.empty()) dat_pos[node] = value.pos_id;
  return {};
}

Result<uint32_t> TempTrie::childOrCreate(uint32_t node, uint32_t codepoint) {
  if (auto c = child(node, codepoint)) return *c;
  // Node indexes are u32; a trie that would need more nodes cannot grow.
  if (nodeCount() > UINT32_MAX) return fail(Error::OutOfMemory);
  const uint32_t index = static_cast<uint32_t>(nodeCount());
  QN_TRY(values.append(Value{0, 0.0f, 0}));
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
  // The states have no links; the list of lists goes with the old links.
  links.release();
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

Result<void> TempTrie::loadDat(std::span<const DatValue> values, std::span<const uint32_t> alphabet,
                               std::span<const uint32_t> base, std::span<const uint32_t> check) {
  // The library installs at most one double array per trie; replacing one
  // would silently drop a dictionary, so every later load is refused, also
  // after a first load of zero states or one that failed.
  if (dat_loaded) return fail(Error::InvalidState);
  // Node indexes and code ids are u32 (the binary dictionary's counts are).
  QN_CHECK(values.size() <= UINT32_MAX && alphabet.size() <= UINT32_MAX &&
           base.size() <= UINT32_MAX && check.size() <= UINT32_MAX);
  dat_loaded = true;
  releaseLinks();
  links.release();
  // The states live in the units; the list keeps only later dynamic nodes.
  this->values.release();
  releaseDat();
  // The code table's room is taken with the nodes' (a failure leaves no node
  // at all) and the table is put to use only once the alphabet is in place.
  const size_t table_size = codeTableSize(alphabet);
  uint32_t* table = nullptr;
  if (table_size != 0) {
    table = allocator.allocateArray<uint32_t>(table_size);
    if (table == nullptr) return fail(Error::OutOfMemory);
  }
  auto installed = [&]() -> Result<void> {
    // The units are the room for the nodes, BASE and CHECK at once: once
    // made, copying the two arrays into them cannot fail.
    const size_t units = std::max({values.size(), base.size(), check.size()});
    QN_TRY(fillDatNodes(values, units));
    QN_TRY(dat_codepoints.appendAll(alphabet));
    DatUnit* u = dat_units.data();
    for (size_t i = 0; i < base.size(); ++i)
      u[i].base = base[i];
    for (size_t i = 0; i < check.size(); ++i)
      u[i].check = check[i];
    dat_base_size = base.size();
    dat_check_size = check.size();
    return {};
  }();
  if (!installed) {
    if (table != nullptr) allocator.releaseArray(table, table_size);
    return installed;
  }
  if (table != nullptr) {
    fillCodeTable(table, alphabet);
    code_table = table;
    code_table_size = table_size;
  }
  return {};
}

bool TempTrie::isEmpty() const {
  return nodeCount() == 1 && linkCount(0) == 0 && dat_base_size == 0;
}

}  // namespace qn::trie
