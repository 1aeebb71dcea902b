#include "quennel_ffi/tokenize.h"

#include <array>
#include <cstddef>

#include "base/check.h"
#include "quennel_ffi/plugin_host.h"
#include "scanner/utf8.h"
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

namespace qn::ffi {
namespace {

using tokenizer::EmptyProvider;

uint32_t add32(uint32_t a, uint32_t b) {
  uint32_t sum;
  QN_CHECK(!__builtin_add_overflow(a, b, &sum));
  return sum;
}

// The code point of a well-formed three-byte sequence at cursor, whose lead
// byte is b; 0 for anything else (no such sequence decodes to 0). Well formed:
// a lead byte 0xE0-0xEF, two continuation bytes within the text, not
// overlong and not a surrogate.
uint32_t threeByteCodepoint(const uint8_t* bytes, size_t size, size_t cursor, uint8_t b) {
  if ((b & 0xF0) != 0xE0 || size - cursor < 3) return 0;
  const uint8_t c1 = bytes[cursor + 1];
  const uint8_t c2 = bytes[cursor + 2];
  if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
  const uint32_t cp = (uint32_t{b & 0x0Fu} << 12) | (uint32_t{c1 & 0x3Fu} << 6) | (c2 & 0x3Fu);
  if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return cp;
}

}  // namespace

size_t segment_arena_bytes = 32 * 1024;

SegmentIter SegmentIter::init(Bytes text) {
  QN_CHECK(text.size() <= max_text_bytes);
  return SegmentIter{text, 0, 0};
}

// The class of every ASCII code point, as utf8::classify gives it.
constexpr auto ascii_classes = [] {
  std::array<utf8::CharClass, 128> classes{};
  for (uint32_t cp = 0; cp < 128; ++cp)
    classes[cp] = utf8::classify(cp);
  return classes;
}();

// The ASCII segment boundaries, one bit each; all lie below 64.
constexpr uint64_t ascii_boundaries = [] {
  uint64_t mask = 0;
  for (uint32_t cp = 0; cp < 128; ++cp) {
    if (isSegmentBoundary(cp)) {
      QN_CHECK(cp < 64);
      mask |= uint64_t{1} << cp;
    }
  }
  return mask;
}();

template <bool record>
Result<std::optional<Segment>> SegmentIter::advance(types::QnChar* chars) {
  if (byte_pos >= text.size()) return std::nullopt;
  const size_t byte_start = byte_pos;
  const uint8_t* bytes = text.data();
  const size_t size = text.size();
  size_t cursor = byte_pos;
  uint32_t count = 0;
  // What the tokenizer's own scan of the segment would record.
  auto put = [&](uint32_t codepoint, size_t start, utf8::CharClass char_class) {
    if constexpr (record) {
      chars[count] = types::QnChar{
          .codepoint = codepoint,
          .byte_start = static_cast<uint32_t>(start - byte_start),
          .byte_end = static_cast<uint32_t>(cursor - byte_start),
          .index = count,
          .char_class = char_class,
          .reserved = 0,
      };
    }
  };
  while (cursor < size) {
    // ASCII and well-formed three-byte sequences (most of CJK text) are
    // decoded here; everything else, malformed three-byte sequences
    // included, goes through the general decoder, which accepts and rejects
    // exactly as for every other sequence.
    const uint8_t b = bytes[cursor];
    const size_t start = cursor;
    if (b < 0x80) {
      cursor += 1;
      put(b, start, ascii_classes[b]);
      ++count;
      if ((b < 64 && (ascii_boundaries >> b & 1) != 0) || count == max_segment_codepoints) break;
      continue;
    }
    // Lead bytes 0xE4-0xE9 with two continuation bytes are U+4000..U+9FFF;
    // from U+4E00 on they are never overlong, never a surrogate, always an
    // ideograph and never a boundary, so most Chinese characters need none
    // of those tests.
    if (b >= 0xE4 && b <= 0xE9 && size - cursor >= 3) {
      const uint8_t c1 = bytes[cursor + 1];
      const uint8_t c2 = bytes[cursor + 2];
      if ((c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80 && (b != 0xE4 || c1 >= 0xB8)) {
        cursor += 3;
        put((uint32_t{b & 0x0Fu} << 12) | (uint32_t{c1 & 0x3Fu} << 6) | (c2 & 0x3Fu), start,
            utf8::CharClass::ideograph);
        if (++count == max_segment_codepoints) break;
        continue;
      }
    }
    uint32_t codepoint;
    if (const uint32_t three = threeByteCodepoint(bytes, size, cursor, b); three != 0) {
      codepoint = three;
      cursor += 3;
    } else {
      auto decoded = utf8::nextCodepoint(text, cursor);
      if (!decoded) return fail(decoded.error());
      codepoint = decoded->codepoint;
    }
    put(codepoint, start, utf8::classify(codepoint));
    ++count;
    if (isSegmentBoundary(codepoint) || count == max_segment_codepoints) break;
  }
  const Segment segment{
      text.subspan(byte_start, cursor - byte_start), check::narrow<uint32_t>(byte_start), char_pos,
      record ? std::span<const types::QnChar>(chars, count) : std::span<const types::QnChar>()};
  byte_pos = cursor;
  char_pos = add32(char_pos, count);
  return segment;
}

Result<std::optional<Segment>> SegmentIter::next() {
  return advance<false>(nullptr);
}

Result<std::optional<Segment>> SegmentIter::next(types::QnChar* chars) {
  return advance<true>(chars);
}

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

Result<List<types::QnEdge>> tokenizeWithPlugins(const Engine& engine, Bytes segment,
                                                tokenizer::TokenizeMode mode) {
  return tokenizeWithPlugins(engine, Segment{segment, 0, 0, {}}, mode, engine.tokenizer.allocator);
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
