/*
 * Runs plain tokenizing through the provider template with EmptyProvider, whose type selects the
 * branch that builds no lattice; the overloads differ only in the allocator passed.
 */
#include "tokenizer/pipeline.h"

namespace qn::tokenizer {

Result<List<types::QnEdge>> Tokenizer::tokenizeMode(Bytes text, TokenizeMode mode) const {
  EmptyProvider provider;
  return tokenizeModeWithCandidates(allocator, text, mode, provider);
}

Result<List<types::QnEdge>> Tokenizer::tokenizeMode(Allocator work, Bytes text,
                                                    TokenizeMode mode) const {
  EmptyProvider provider;
  return tokenizeModeWithCandidates(work, text, mode, provider);
}

}  // namespace qn::tokenizer
