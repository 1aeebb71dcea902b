// Dictionary loading and user words.
//
// Words reach an engine's lexicons only through the Tokenizer's two insert
// operations: addWord (the user lexicon) and addBaseWord (the base lexicon).
// A load never clears a lexicon and never rolls one back: a failed load keeps
// every word it inserted before the fault.
//
// Text dictionary format: lines of a word and an optional score separated by
// spaces or tabs. The file is read with fgets into a buffer of
// line_buffer_size bytes, so a physical line longer than 4095 bytes arrives
// as several pieces, each parsed as a line of its own; a piece ends at its
// first NUL byte. Spaces, tabs, CR and LF are trimmed from both ends; empty
// lines and lines beginning with "#" are skipped. The word runs up to the
// first space or tab, the score field is the next field after it (see
// score.h); a missing or unparsable score is default_score and further fields
// are ignored. Every entry gets part-of-speech id 0 and a new word id.
//
// Word ids come from the engine's counter, next_word_id (allocWordId): it is
// never 0, wraps from 0xFFFFFFFF to 1, and an id is spent before its
// insertion is tried. The readers take the Tokenizer and that counter, the
// two parts of an engine a load writes, and nothing else of the engine.
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_DICT_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_DICT_H_

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace qn::tokenizer {
class Tokenizer;
}

namespace qn::ffi {

inline constexpr size_t line_buffer_size = 4096;
inline constexpr float default_score = 1.0f;

// Loads one dictionary file of either format, chosen by content, into the
// user lexicon (is_user) or the base lexicon. Errors: Io, InvalidUtf8,
// OutOfMemory.
Result<void> loadDictFile(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id, const char* path,
                          bool is_user);

// The text reader. Io when the file cannot be opened or a read fails.
Result<void> loadTextDictFile(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id,
                              const char* path, bool is_user);

// Returns next_word_id and advances it, skipping 0.
uint32_t allocWordId(uint32_t& next_word_id);

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_DICT_H_
