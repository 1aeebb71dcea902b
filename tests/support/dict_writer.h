// Builds binary dictionary files for tests and benchmarks.
//
// buildBinaryDict lays out a real double array over the given words:
// ascending alphabet with code id = index + 1, state 0 the root, a state s
// reaching child t = BASE[s] + code with CHECK[t] = s + 1, state i carrying
// value i (0/0.0 where no word ends). Bases are chosen first-fit over the free
// slots, so a few hundred thousand words build in well under a second. A word
// given twice keeps its last (id, score). The entry list follows the values
// unchanged, in the order given.
//
// The damage helpers work on the bytes of a built image, so a test can start
// from a valid dictionary and break exactly one thing.
#ifndef QUENNEL_TESTS_SUPPORT_DICT_WRITER_H_
#define QUENNEL_TESTS_SUPPORT_DICT_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qn::testing {

// A word of the double array.
struct DatWord {
  std::string word;  // well-formed UTF-8
  uint32_t word_id;
  float score;
};

// A record of the entry list; the word's bytes are written as they are.
struct DictEntry {
  std::string word;
  uint16_t pos_id;
  float score;
};

struct BinaryDictImage {
  std::vector<uint8_t> bytes;
  uint32_t code_count = 0;
  uint32_t state_count = 0;
  uint32_t entry_count = 0;
  std::vector<size_t> entry_offsets;  // where each entry record starts

  size_t baseOffset() const { return 20 + 4 * size_t{code_count}; }
  size_t checkOffset() const { return baseOffset() + 4 * size_t{state_count}; }
  size_t valuesOffset() const { return checkOffset() + 4 * size_t{state_count}; }
  size_t entriesOffset() const { return valuesOffset() + 8 * size_t{state_count}; }
};

BinaryDictImage buildBinaryDict(const std::vector<DatWord>& words,
                                const std::vector<DictEntry>& entries = {});

// The 20-byte header alone: magic and the three counts.
std::vector<uint8_t> binaryDictHeader(uint32_t code_count, uint32_t state_count,
                                      uint32_t entry_count);

// ---- damage ----

// The first `size` bytes of the image.
std::vector<uint8_t> truncated(std::span<const uint8_t> bytes, size_t size);
// Overwrites one header count: 0 code_count, 1 state_count, 2 entry_count.
void setHeaderCount(std::vector<uint8_t>& bytes, int which, uint32_t value);
// Flips byte `index` (0..7) of the magic.
void breakMagic(std::vector<uint8_t>& bytes, size_t index);
// Appends one record whose word is `raw` (any bytes) and raises entry_count.
void appendRawEntry(BinaryDictImage& image, std::string_view raw, uint16_t pos_id, float score);

// ---- files ----

void writeFile(const std::string& path, std::span<const uint8_t> bytes);
void writeFile(const std::string& path, std::string_view text);

// Reads a text word list (word, optional score; "#" lines and blank lines
// skipped) as DatWords with ids 1, 2, ... in file order; a line without a
// score gets 1.0. Meant for well-formed lists such as a shipped word list.
std::vector<DatWord> readWordList(const std::string& path);

}  // namespace qn::testing

#endif  // QUENNEL_TESTS_SUPPORT_DICT_WRITER_H_
