#include "tokenizer/pipeline.h"

namespace qn::tokenizer {

Result<List<types::QnEdge>> Tokenizer::tokenizeMode(Bytes text, TokenizeMode mode) const {
  EmptyProvider provider;
  return tokenizeModeWithCandidates(text, mode, provider);
}

}  // namespace qn::tokenizer
