// The output of a tokenize call, by mode.
//
// Best path: filterSpaces copies the decoder's path without the edges made of
// spaces only (U+0020, U+0009, U+000A and U+000D; U+3000 is not one of them);
// removeSpaceEdges drops them from the path itself.
//
// Search: searchTokens lists every lattice edge but the fallback edges, each
// followed by the bigrams and then the trigrams of every edge of three or
// more characters, and sorts the whole list stably by (start, end, word_id).
// Entries equal in those keys keep their order of generation, which follows
// the lattice's insertion order. N-grams go only to the output: they never
// enter the lattice and have no n-grams of their own.
//
// Every function here only reads its inputs. A failed append (OutOfMemory)
// stops the work; filterSpaces and searchTokens then free their list.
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

Result<List<types::QnEdge>> filterSpaces(Allocator allocator, std::span<const types::QnEdge> path,
                                         std::span<const types::QnChar> chars);

// The same filtering in place: the path keeps its storage and the order of
// the edges it keeps. Cannot fail.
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

// Appends the bigrams, then the trigrams, of an edge that is not a fallback
// edge and spans three characters or more. N-grams appended before a failure
// stay in the list.
Result<void> addSearchNgrams(List<types::QnEdge>& out, const types::QnEdge& edge,
                             std::span<const types::QnChar> chars);

// Appends the n-grams of one length n, by start ascending; only proper
// sub-spans, so nothing when the edge spans n characters or fewer.
Result<void> addNgrams(List<types::QnEdge>& out, const types::QnEdge& edge,
                       std::span<const types::QnChar> chars, uint32_t n);

// The strict order of the search output: start, then end, then word id, each
// as an unsigned 32-bit integer.
bool edgeLessThan(const types::QnEdge& a, const types::QnEdge& b);

}  // namespace qn::tokenizer

#endif  // QUENNEL_CORE_SRC_TOKENIZER_MODE_OUTPUT_H_
