// The records shared by every stage of the tokenizer core.
#ifndef QUENNEL_CORE_SRC_TYPES_H_
#define QUENNEL_CORE_SRC_TYPES_H_

#include <cstdint>

namespace qn::utf8 {
enum class CharClass : uint16_t;
}

namespace qn::types {

// One scanned code point. Spans are half-open byte offsets into the scanned
// text; index is the position among its code points.
struct QnChar {
  uint32_t codepoint;
  uint32_t byte_start;
  uint32_t byte_end;
  uint32_t index;
  utf8::CharClass char_class;
  uint16_t reserved;  // always 0
};

// Where a candidate edge came from; reaches the caller unchanged in every token.
enum class EdgeSource : uint16_t {
  base_lexicon = 1,
  user_lexicon = 2,
  rule = 4,     // ASCII term run or search n-gram
  unknown = 5,  // one-character fallback
  plugin = 6,
};

// One token candidate. Positions are relative to the text being tokenized:
// start < end <= character count, byte_start is the first byte of character
// start and byte_end one past the last byte of character end - 1.
struct QnEdge {
  uint32_t start;
  uint32_t end;
  uint32_t byte_start;
  uint32_t byte_end;
  uint32_t word_id;  // 0 for edges that are not lexicon words
  float score;
  uint16_t pos_id;
  EdgeSource source;
  uint16_t tag;  // the value a plugin candidate carries, else 0
};

}  // namespace qn::types

#endif  // QUENNEL_CORE_SRC_TYPES_H_
