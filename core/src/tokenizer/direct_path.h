// The best path and the search output of a text without a lattice, for
// calls with no candidate provider.
//
// The lattice keeps every edge twice, by start in buckets for the decoder and
// in arrival order for the search output, plus one fallback edge per
// character. A best-path call without a provider needs neither view: the
// matchers already emit by start ascending, so their edges are kept once, in
// one list per source, and the decoder (viterbi::bestPath) is handed an edge
// source that offers, position by position, that position's base-lexicon
// words, then its user-lexicon words, then its term run, then its fallback
// edge, which is made from the character where it is needed. That is the
// order of the position's bucket, so every relaxation happens in the order
// the decoder over the lattice makes it, and the path, its edges and every
// tie come out the same. Over a base lexicon that is a double array alone
// the base words are not listed at all: the source walks the trie from each
// position when that position's turn comes.
#ifndef QUENNEL_CORE_SRC_TOKENIZER_DIRECT_PATH_H_
#define QUENNEL_CORE_SRC_TOKENIZER_DIRECT_PATH_H_

#include <span>

#include "base/alloc.h"
#include "base/error.h"
#include "base/list.h"
#include "lexicon/trie.h"
#include "types.h"

namespace qn::tokenizer {

// The path viterbi::decode gives over buildCandidates(chars, base, user) plus
// addUnknownFallback: edges in text order, owned by the caller. Fails with
// OutOfMemory (nothing stays allocated) or NoPath as the decoder does.
Result<List<types::QnEdge>> directBestPath(Allocator allocator,
                                           std::span<const types::QnChar> chars,
                                           const trie::TempTrie& base, const trie::TempTrie& user);

// The output searchTokens gives over that lattice: the search output needs
// only the flat list, and the fallback edges add nothing to it, so the
// matchers' lists taken in lattice order are all it reads.
Result<List<types::QnEdge>> directSearchTokens(Allocator allocator,
                                               std::span<const types::QnChar> chars,
                                               const trie::TempTrie& base,
                                               const trie::TempTrie& user);

}  // namespace qn::tokenizer

#endif  // QUENNEL_CORE_SRC_TOKENIZER_DIRECT_PATH_H_
