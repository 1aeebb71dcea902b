// The binary dictionary reader.
//
// Layout (every integer little-endian, every f32 as its 32 bits, sections back
// to back with no padding or alignment; A, B and C are the header's counts):
//
//   offset              size        contents
//   0                   20          BinaryDictHeader: magic, A, B, C
//   20                  4 A         alphabet: ascending code points; the code id
//                                   of the one at index i is i + 1
//   20 + 4 A            4 B         BASE of each state
//   20 + 4 A + 4 B      4 B         CHECK of each state (parent + 1; 0 = free)
//   20 + 4 A + 8 B      8 B         value of each state: word id, score
//   20 + 4 A + 16 B     ...         C entry records: BinaryDictEntry, then
//                                   word_len bytes of UTF-8
//
// Two roads, chosen per load:
//  - install: a system dictionary (is_user false) loaded while the base
//    lexicon is empty. The double array becomes the base lexicon and the
//    word-id counter becomes the largest word id of the values + 1 (1 after
//    0xFFFFFFFF, the counter's own wrap). The entry list is not read. The
//    sections are read from the file a chunk at a time, straight into the
//    trie's units (an image already in memory takes the same road), so a
//    load holds at most one chunk of the file besides the double array.
//  - skip: every other load. The file is read into one buffer and parsed
//    from memory; the double-array sections are stepped over unread and
//    every entry goes to the user lexicon with a new word id. Entry fields
//    sit at any byte offset, so every read goes through readU32/readU16,
//    which assemble the bytes and never touch anything past the end of the
//    image.
// Before either road allocates anything or adds a word, the four
// double-array sections the header's counts describe are compared with what
// the file holds after the header: a header promising more fails with Io at
// once.
//
// The reader checks the magic, the sizes and that every field lies inside the
// file, and nothing else: not the alphabet's order, not BASE or CHECK, not the
// scores, not whether the entry list agrees with the double array.
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_BINARY_DICT_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_BINARY_DICT_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"

namespace qn::tokenizer {
class Tokenizer;
}

namespace qn::ffi {

// "QNDICT1" and a zero byte.
inline constexpr uint8_t dict_magic_v4[8] = {'Q', 'N', 'D', 'I', 'C', 'T', '1', 0};
// The bare header: the smallest file the reader accepts.
inline constexpr size_t min_dict_size = 20;

struct BinaryDictHeader {
  uint8_t magic[8];
  uint32_t code_count;   // A
  uint32_t state_count;  // B
  uint32_t entry_count;  // C
};

// The fixed part of one entry record; the word's bytes follow it.
struct BinaryDictEntry {
  uint16_t word_len;
  uint16_t pos_id;
  float score;
};

// Whether the file begins with the magic; Io when it cannot be opened.
Result<bool> isBinaryDict(const char* path);

// Reads the whole file, checks its size and magic and parses it.
Result<void> loadBinaryDictFile(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id,
                                const char* path, bool is_user);

// Parses an image whose magic has been checked and installs or adds its
// contents.
Result<void> loadBinaryDict(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id, Bytes image,
                            bool is_user);

// Moves `pos` past the four double-array sections; Io when they reach past
// the end of the image.
Result<void> skipDat(Bytes image, uint64_t& pos, uint32_t code_count, uint32_t state_count);

// Reads entry_count records at `pos` and adds their words to the user lexicon,
// each with a new word id.
Result<void> loadV2Entries(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id, Bytes image,
                           uint64_t& pos, uint32_t entry_count);

// The little-endian value at `pos`, advancing it; nothing, and `pos`
// unchanged, when fewer bytes than the value's width remain.
std::optional<uint32_t> readU32(Bytes image, uint64_t& pos);
std::optional<uint16_t> readU16(Bytes image, uint64_t& pos);

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_BINARY_DICT_H_
