// Small text helpers shared by the tests: a plain UTF-8 encoder, sinks that
// collect what the scanner and the matchers emit, and a token collector for
// the C callback.
//
// Header-only because they report through GoogleTest, which the benchmarks
// that also link this library do not use.
#ifndef QUENNEL_TESTS_SUPPORT_TEXT_SUPPORT_H_
#define QUENNEL_TESTS_SUPPORT_TEXT_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "quennel.h"
#include "scanner/utf8.h"
#include "types.h"

namespace qn::testing {

// Plain RFC 3629 encoder of one scalar value, written from the table alone so
// that the decoder can be checked against it.
inline std::string encodeUtf8(uint32_t cp) {
  std::string s;
  auto put = [&](uint32_t b) { s.push_back(static_cast<char>(b)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return s;
}

inline std::string encodeUtf8(std::u32string_view word) {
  std::string s;
  for (char32_t c : word)
    s += encodeUtf8(static_cast<uint32_t>(c));
  return s;
}

// Collects every character the scanner emits.
struct CharVector {
  std::vector<types::QnChar> chars;
  Result<void> emit(types::QnChar c) {
    chars.push_back(c);
    return {};
  }
};

// The characters of a well-formed text.
inline std::vector<types::QnChar> scanText(std::string_view text) {
  CharVector v;
  EXPECT_TRUE(utf8::scan(asBytes(text), v).has_value());
  return std::move(v.chars);
}

// Collects edges; fails the fail_at-th emit (1-based, 0 = never) with `error`
// and keeps nothing of that emit.
struct EdgeVector {
  std::vector<types::QnEdge> edges;
  int emits = 0;
  int fail_at = 0;
  Error error = Error::OutOfMemory;
  Result<void> emit(types::QnEdge e) {
    ++emits;
    if (emits == fail_at) return fail(error);
    edges.push_back(e);
    return {};
  }
};

// A TokenCallback that appends a copy of each token to the
// std::vector<QnToken> behind user_data.
inline void collectTokens(const QnToken* token, const char*, size_t, void* user_data) {
  static_cast<std::vector<QnToken>*>(user_data)->push_back(*token);
}

// Byte for byte, padding included.
inline bool sameTokens(const std::vector<QnToken>& a, const std::vector<QnToken>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(QnToken)) == 0);
}

// Two code points the segment tests build texts from: an ideograph (U+4E00)
// and the ideographic full stop (U+3002), which ends a segment.
inline const std::string ideograph = "\xE4\xB8\x80";
inline const std::string full_stop = "\xE3\x80\x82";

// s, n times over.
inline std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

}  // namespace qn::testing

#endif  // QUENNEL_TESTS_SUPPORT_TEXT_SUPPORT_H_
