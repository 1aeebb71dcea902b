#include "quennel_ffi/tokenize.h"

#include <cstddef>

#include "base/check.h"
#include "lexicon/trie_walk.h"
#include "quennel_ffi/plugin_host.h"
#include "tokenizer/pipeline.h"

// The C record's layout is part of the interface.
static_assert(sizeof(QnToken) == 32 && alignof(QnToken) == 4);
static_assert(offsetof(QnToken, byte_start) == 0);
static_assert(offsetof(QnToken, byte_end) == 4);
static_assert(offsetof(QnToken, char_start) == 8);
static_assert(offsetof(QnToken, char_end) == 12);
static_assert(offsetof(QnToken, word_id) == 16);
static_assert(offsetof(QnToken, pos_id) == 20);
static_assert(offsetof(QnToken, source) == 22);
static_assert(offsetof(QnToken, tag) == 24);
static_assert(offsetof(QnToken, score) == 28);

// The walks look the code id of every character of a segment up once: a
// segment never has more characters than they keep codes for.
static_assert(qn::ffi::max_segment_codepoints <= qn::trie::coded_chars);

namespace qn::ffi {
namespace {

using tokenizer::EmptyProvider;

uint32_t add32(uint32_t a, uint32_t b) {
  uint32_t sum;
  QN_CHECK(!__builtin_add_overflow(a, b, &sum));
  return sum;
}

}  // namespace

size_t segment_arena_bytes = 32 * 1024;

std::optional<tokenizer::TokenizeMode> modeFromAbi(uint32_t mode) {
  switch (mode) {
    case QN_MODE_BEST_PATH:
      return tokenizer::TokenizeMode::best_path;
    case QN_MODE_BEST_PATH_ALT:
      return tokenizer::TokenizeMode::best_path_alt;
    case QN_MODE_SEARCH:
      return tokenizer::TokenizeMode::search;
    default:
      return std::nullopt;
  }
}

Result<List<types::QnEdge>> tokenizeWithPlugins(const Engine& engine, const Segment& segment,
                                                tokenizer::TokenizeMode mode, Allocator work) {
  if (engine.plugins.empty()) {
    EmptyProvider provider;
    return engine.tokenizer.tokenizeModeWithCandidates(work, segment.text, segment.chars, mode,
                                                       provider);
  }
  PluginProvider provider{&engine};
  return engine.tokenizer.tokenizeModeWithCandidates(work, segment.text, segment.chars, mode,
                                                     provider);
}

QnToken toAbiToken(const types::QnEdge& edge, uint32_t byte_start, uint32_t char_start) {
  QnToken token;
  token.byte_start = add32(byte_start, edge.byte_start);
  token.byte_end = add32(byte_start, edge.byte_end);
  token.char_start = add32(char_start, edge.start);
  token.char_end = add32(char_start, edge.end);
  token.word_id = edge.word_id;
  token.pos_id = edge.pos_id;
  token.source = static_cast<uint16_t>(edge.source);
  token.tag = edge.tag;
  token.padding = 0;
  token.score = edge.score;
  return token;
}

int tokenizeSegmented(const Engine& engine, Bytes text, tokenizer::TokenizeMode mode,
                      TokenCallback callback, void* user_data) {
  const char* whole = reinterpret_cast<const char*>(text.data());
  const size_t size = text.size();
  QnToken token;  // the one record every callback call sees
  // The callback's arguments by value: taken by reference they would be
  // loaded again after every call, which the compiler cannot see into.
  return forEachSegmentToken(engine, text, mode,
                             [&token, whole, size, callback, user_data](const QnToken& next) {
                               token = next;
                               callback(&token, whole, size, user_data);
                               return QN_STATUS_OK;
                             });
}

}  // namespace qn::ffi

int qn_tokenize(QnEngine* engine, const char* text, size_t text_len, uint32_t mode,
                TokenCallback callback, void* user_data) {
  if (engine == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (text == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (callback == nullptr) return QN_STATUS_INVALID_CONFIG;
  const auto tokenize_mode = qn::ffi::modeFromAbi(mode);
  if (!tokenize_mode) return QN_STATUS_INVALID_CONFIG;
  // Offsets are u32; a longer text is refused before any token.
  if (text_len > qn::ffi::max_text_bytes) return QN_STATUS_INVALID_CONFIG;
  return qn::ffi::tokenizeSegmented(*qn::ffi::fromHandle(engine), qn::asBytes(text, text_len),
                                    *tokenize_mode, callback, user_data);
}
