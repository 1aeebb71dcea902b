#include "quennel_ffi/dict.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/bytes.h"
#include "quennel.h"
#include "quennel_ffi/binary_dict.h"
#include "quennel_ffi/engine.h"
#include "quennel_ffi/score.h"
#include "tokenizer/tokenizer.h"

namespace qn::ffi {
namespace {

// A score field lies within one line piece, which fgets ends with a NUL:
// the parser's limit must take the longest.
static_assert(line_buffer_size - 1 <= max_score_field);

bool isLineSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isFieldSpace(char c) {
  return c == ' ' || c == '\t';
}

template <class Pred>
std::string_view trim(std::string_view s, Pred is_space) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

// The part of s before its first space or tab.
std::string_view firstField(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && !isFieldSpace(s[n]))
    ++n;
  return s.substr(0, n);
}

float scoreOf(std::string_view field) {
  if (field.empty()) return default_score;
  return parseScore(field).value_or(default_score);
}

// Parses one piece and inserts its entry, if it holds one.
Result<void> loadTextLine(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id,
                          const char* piece, bool is_user) {
  const std::string_view line = trim(std::string_view(piece), isLineSpace);
  if (line.empty() || line.front() == '#') return {};
  const std::string_view word = firstField(line);
  const std::string_view rest = trim(line.substr(word.size()), isFieldSpace);
  const float score = scoreOf(firstField(rest));
  const uint32_t id = allocWordId(next_word_id);
  if (is_user) return tokenizer.addWord(asBytes(word), id, score, 0);
  return tokenizer.addBaseWord(asBytes(word), id, score, 0);
}

}  // namespace

uint32_t allocWordId(uint32_t& next_word_id) {
  const uint32_t id = next_word_id;
  next_word_id = id + 1 == 0 ? 1 : id + 1;
  return id;
}

Result<void> loadTextDictFile(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id,
                              const char* path, bool is_user) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return fail(Error::Io);
  char piece[line_buffer_size];
  Result<void> result;
  while (std::fgets(piece, sizeof piece, file) != nullptr) {
    result = loadTextLine(tokenizer, next_word_id, piece, is_user);
    if (!result) break;
  }
  // fgets answers NULL for a read error as for the end of the file; without
  // this test a directory, or a failing disk, would load as an empty
  // dictionary.
  if (result && std::ferror(file)) result = fail(Error::Io);
  std::fclose(file);
  return result;
}

Result<void> loadDictFile(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id, const char* path,
                          bool is_user) {
  auto binary = isBinaryDict(path);
  if (!binary) return fail(binary.error());
  if (*binary) return loadBinaryDictFile(tokenizer, next_word_id, path, is_user);
  return loadTextDictFile(tokenizer, next_word_id, path, is_user);
}

}  // namespace qn::ffi

extern "C" {

QN_EXPORT int qn_add_word(QnEngine* engine, const char* word, size_t word_len, uint32_t word_id,
                          float score, uint16_t pos_id) {
  if (engine == nullptr || word == nullptr) return QN_STATUS_INVALID_CONFIG;
  qn::ffi::Engine& e = *qn::ffi::fromHandle(engine);
  const uint32_t id = word_id != 0 ? word_id : qn::ffi::allocWordId(e.next_word_id);
  auto added = e.tokenizer.addWord(qn::asBytes(word, word_len), id, score, pos_id);
  if (!added) return qn::ffi::statusFromError(added.error());
  return QN_STATUS_OK;
}

QN_EXPORT int qn_reload_user_dict(QnEngine* engine, const char* path) {
  if (engine == nullptr || path == nullptr) return QN_STATUS_INVALID_CONFIG;
  // Every failure of a load is an io error to the caller, whatever its cause.
  qn::ffi::Engine& e = *qn::ffi::fromHandle(engine);
  if (!qn::ffi::loadDictFile(e.tokenizer, e.next_word_id, path, true)) return QN_STATUS_IO_ERROR;
  return QN_STATUS_OK;
}

}  // extern "C"
