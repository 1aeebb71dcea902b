#include "lexicon/trie.h"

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
    : allocator(a), values(a), links(a), dat_codepoints(a), dat_base(a), dat_check(a) {}

TempTrie::TempTrie(TempTrie&& o) noexcept
    : allocator(o.allocator),
      values(std::move(o.values)),
      links(std::move(o.links)),
      dat_codepoints(std::move(o.dat_codepoints)),
      dat_base(std::move(o.dat_base)),
      dat_check(std::move(o.dat_check)),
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
  return links[node].append(allocator, link);
}

void TempTrie::releaseLinks() {
  for (Links& l : links) {
    l.release(allocator);
  }
  links.clear();
}

void TempTrie::deinit() {
  releaseLinks();
  links.release();
  values.release();
  dat_codepoints.release();
  dat_base.release();
  dat_check.release();
}

Result<void> TempTrie::insert(Bytes word, uint32_t word_id, float score, uint16_t pos_id) {
  // A trie without a root only exists after a double array of zero states (or
  // a failed load); the library never inserts into one, so refuse rather than
  // guess at a root.
  if (values.empty()) return fail(Error::InvalidState);
  uint32_t node = 0;
  size_t cursor = 0;
  while (cursor < word.size()) {
    auto d = utf8::nextCodepoint(word, cursor);
    if (!d) return fail(d.error());
    auto next = childOrCreate(node, d->codepoint);
    if (!next) return fail(next.error());
    node = *next;
  }
  values[node] = Value{word_id, score, pos_id};
  return {};
}

Result<uint32_t> TempTrie::childOrCreate(uint32_t node, uint32_t codepoint) {
  if (auto c = child(node, codepoint)) return *c;
  // Node indexes are u32; a trie that would need more nodes cannot grow.
  if (values.size() > UINT32_MAX) return fail(Error::OutOfMemory);
  const uint32_t index = static_cast<uint32_t>(values.size());
  QN_TRY(values.append(Value{0, 0.0f, 0}));
  QN_TRY(appendLink(node, Child{codepoint, index}));
  return index;
}

uint32_t TempTrie::codeId(uint32_t codepoint) const {
  return findCodeId(dat_codepoints.span(), codepoint).value_or(0);
}

std::optional<uint32_t> TempTrie::datChild(uint32_t state, uint32_t codepoint) const {
  if (state >= dat_base.size()) return std::nullopt;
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
  values.clear();
  QN_TRY(values.reserve(states.size()));
  for (const DatValue& v : states) {
    QN_TRY(values.append(Value{v.word_id, v.score, 0}));  // cannot fail: room was reserved
  }
  return {};
}

Result<void> TempTrie::loadDat(std::span<const DatValue> values, std::span<const uint32_t> alphabet,
                               std::span<const uint32_t> base, std::span<const uint32_t> check) {
  // The library installs at most one double array per trie; replacing one
  // would silently drop a dictionary, so every later load is refused, also
  // after a first load of zero states or one that failed.
  if (dat_loaded) return fail(Error::InvalidState);
  // Node indexes and code ids are u32 (the binary dictionary's counts are).
  QN_CHECK(values.size() <= UINT32_MAX && alphabet.size() <= UINT32_MAX);
  dat_loaded = true;
  QN_TRY(loadDatNodes(values));
  QN_TRY(dat_codepoints.appendAll(alphabet));
  QN_TRY(dat_base.appendAll(base));
  QN_TRY(dat_check.appendAll(check));
  return {};
}

bool TempTrie::isEmpty() const {
  return values.size() == 1 && linkCount(0) == 0 && dat_base.empty();
}

}  // namespace qn::trie
