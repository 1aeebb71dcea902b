#include "tokenizer/pipeline.h"

namespace qn::tokenizer {

Result<List<types::QnEdge>> Tokenizer::tokenizeMode(Bytes, TokenizeMode) const {
  return List<types::QnEdge>(allocator);
}

}  // namespace qn::tokenizer
