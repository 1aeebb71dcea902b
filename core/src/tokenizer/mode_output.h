// The output of a tokenize call, by mode.
//
// Best path: removeSpaceEdges drops from the decoder's path the edges made
// of spaces only (U+0020, U+0009, U+000A and U+000D; U+3000 is not one of
// them), keeping the order of the others.
//
// Search: searchTokens lists every lattice edge but the fallback edges, each
// followed by the bigrams and then the trigrams of every edge of three or
// more characters (proper sub-spans only, by start, scored ngram_penalty
// below their parent), and sorts the whole list stably by (start, end,
// word_id). Entries equal in those keys keep their order of generation,
// which follows the lattice's insertion order. N-grams go only to the
// output: they never enter the lattice and have no n-grams of their own.
//
// Every function here only reads its inputs but the path removeSpaceEdges
// filters. searchTokens takes its list in one allocation and frees it on
// failure (OutOfMemory).
#ifndef QUENNEL_CORE_SRC_TOKENIZER_MODE_OUTPUT_H_
#define QUENNEL_CORE_SRC_TOKENIZER_MODE_OUTPUT_H_

#include <cstdint>
#include <span>

#include "base/alloc.h"
#include "base/error.h"
#include "base/list.h"
#include "lattice/lattice.h"
#include "types.h"

namespace qn::tokenizer {

// Subtracted from a parent edge's score to score its n-grams.
inline constexpr float ngram_penalty = 1.0f;

// Filters the path in place: it keeps its storage and the order of the
// edges it keeps. Cannot fail.
void removeSpaceEdges(List<types::QnEdge>& path, std::span<const types::QnChar> chars);

// Whether every character of the edge has the space class.
bool isSpaceEdge(const types::QnEdge& edge, std::span<const types::QnChar> chars);

Result<List<types::QnEdge>> searchTokens(Allocator allocator, const lattice::Lattice& lattice,
                                         std::span<const types::QnChar> chars);

// The search output of the edges of several lists taken one after the other,
// as if they were the lattice's flat list: searchTokens is this over the
// lattice's edges alone. Fallback edges add nothing, so a caller without a
// lattice can leave them out.
Result<List<types::QnEdge>> searchTokensOf(Allocator allocator,
                                           std::span<const std::span<const types::QnEdge>> lists,
                                           std::span<const types::QnChar> chars);

// The strict order of the search output: start, then end, then word id, each
// as an unsigned 32-bit integer.
bool edgeLessThan(const types::QnEdge& a, const types::QnEdge& b);

}  // namespace qn::tokenizer

#endif  // QUENNEL_CORE_SRC_TOKENIZER_MODE_OUTPUT_H_
