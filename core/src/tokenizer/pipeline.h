// The tokenize pipeline.
// (Placeholder; the tokenize-road work fills it in.)
#ifndef QUENNEL_CORE_SRC_TOKENIZER_PIPELINE_H_
#define QUENNEL_CORE_SRC_TOKENIZER_PIPELINE_H_

#include "tokenizer/tokenizer.h"

namespace qn::tokenizer {

template <class CandidateProvider>
Result<List<types::QnEdge>> Tokenizer::tokenizeModeWithCandidates(Bytes, TokenizeMode,
                                                                   CandidateProvider&) const {
  return List<types::QnEdge>(allocator);
}

}  // namespace qn::tokenizer

#endif  // QUENNEL_CORE_SRC_TOKENIZER_PIPELINE_H_
