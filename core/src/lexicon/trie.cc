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
    : allocator(a), nodes(a), dat_codepoints(a), dat_base(a), dat_check(a) {}

TempTrie::TempTrie(TempTrie&& o) noexcept
    : allocator(o.allocator),
      nodes(std::move(o.nodes)),
      dat_codepoints(std::move(o.dat_codepoints)),
      dat_base(std::move(o.dat_base)),
      dat_check(std::move(o.dat_check)),
      dat_loaded(o.dat_loaded) {}

Result<TempTrie> TempTrie::init(Allocator allocator) {
  TempTrie t(allocator);
  QN_TRY(t.nodes.append(Node{}));
  return t;
}

void TempTrie::releaseLinks() {
  for (Node& n : nodes) {
    n.children.release(allocator);
  }
}

void TempTrie::deinit() {
  releaseLinks();
  nodes.release();
  dat_codepoints.release();
  dat_base.release();
  dat_check.release();
}

Result<void> TempTrie::insert(Bytes word, uint32_t word_id, float score, uint16_t pos_id) {
  // A trie without a root only exists after a double array of zero states (or
  // a failed load); the library never inserts into one, so refuse rather than
  // guess at a root.
  if (nodes.empty()) return fail(Error::InvalidState);
  uint32_t node = 0;
  size_t cursor = 0;
  while (cursor < word.size()) {
    auto d = utf8::nextCodepoint(word, cursor);
    if (!d) return fail(d.error());
    auto next = childOrCreate(node, d->codepoint);
    if (!next) return fail(next.error());
    node = *next;
  }
  Node& n = nodes[node];
  n.word_id = word_id;
  n.score = score;
  n.pos_id = pos_id;
  return {};
}

Result<uint32_t> TempTrie::childOrCreate(uint32_t node, uint32_t codepoint) {
  if (auto c = child(node, codepoint)) return *c;
  // Node indexes are u32; a trie that would need more nodes cannot grow.
  if (nodes.size() > UINT32_MAX) return fail(Error::OutOfMemory);
  const uint32_t index = static_cast<uint32_t>(nodes.size());
  QN_TRY(nodes.append(Node{}));
  QN_TRY(nodes[node].children.append(allocator, Child{codepoint, index}));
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

Result<void> TempTrie::loadDatNodes(std::span<const DatValue> values) {
  releaseLinks();
  nodes.clear();
  QN_TRY(nodes.reserve(values.size()));
  for (const DatValue& v : values) {
    Node n;
    n.word_id = v.word_id;
    n.score = v.score;
    QN_TRY(nodes.append(std::move(n)));  // cannot fail: room was reserved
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
  return nodes.size() == 1 && nodes[0].children.empty() && dat_base.empty();
}

}  // namespace qn::trie
