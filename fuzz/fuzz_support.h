// Helpers shared by the fuzz targets: a reference UTF-8 decoder written
// independently of scanner/utf8.h, a reference sentence segmenter built on
// it, token collection, a per-process scratch file and a hard check that
// reports through libFuzzer's crash path.
#ifndef QUENNEL_FUZZ_FUZZ_SUPPORT_H_
#define QUENNEL_FUZZ_FUZZ_SUPPORT_H_

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quennel.h"

namespace qn::fuzz {

// Aborts with a message; libFuzzer saves the input that got here.
#define QN_FUZZ_ASSERT(cond)                                                             \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// One code point as the reference decoder saw it.
struct RefChar {
  uint32_t codepoint;
  size_t byte_start;
  size_t byte_end;
};

// The result of decoding a whole text: every code point up to the first
// malformed sequence, and where that sequence starts (npos when none).
struct RefDecoded {
  std::vector<RefChar> chars;
  size_t bad_at = npos;
  static constexpr size_t npos = static_cast<size_t>(-1);
  bool wellFormed() const { return bad_at == npos; }
};

// Decodes by the table of well-formed byte sequences (Unicode, Table 3-7):
// each lead byte admits one range for its second byte and 80..BF for the
// rest. This shape differs on purpose from the library's decoder, which
// accumulates bits and tests overlong forms, surrogates and the upper limit
// afterwards.
inline RefDecoded refDecode(const uint8_t* p, size_t n) {
  RefDecoded out;
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b <= 0x7F) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      out.bad_at = i;
      return out;
    }
    bool ok = i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const uint8_t c = p[i + k];
      ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    }
    if (!ok) {
      out.bad_at = i;
      return out;
    }
    uint32_t cp = 0;
    switch (len) {
      case 1:
        cp = b;
        break;
      case 2:
        cp = (b - 0xC0u) * 64u + (p[i + 1] - 0x80u);
        break;
      case 3:
        cp = (b - 0xE0u) * 4096u + (p[i + 1] - 0x80u) * 64u + (p[i + 2] - 0x80u);
        break;
      default:
        cp = (b - 0xF0u) * 262144u + (p[i + 1] - 0x80u) * 4096u + (p[i + 2] - 0x80u) * 64u +
             (p[i + 3] - 0x80u);
        break;
    }
    out.chars.push_back({cp, i, i + len});
    i += len;
  }
  return out;
}

// A sentence segment by character index range [begin, end) into the
// reference characters.
struct RefSegment {
  size_t begin;
  size_t end;
};

inline bool refIsBoundary(uint32_t cp) {
  static constexpr uint32_t boundaries[] = {0x0A,   0x0D,   0x21,   0x3B,  0x3F,
                                            0x3002, 0xFF01, 0xFF1B, 0xFF1F};
  for (uint32_t b : boundaries)
    if (cp == b) return true;
  return false;
}

// Segments of the decoded characters: each ends after a boundary or at 512
// code points. With a malformed text, the last segment returned is the one
// that holds the malformed sequence, cut short at it (it may be empty).
inline std::vector<RefSegment> refSegments(const RefDecoded& d) {
  std::vector<RefSegment> out;
  size_t begin = 0;
  for (size_t i = 0; i < d.chars.size(); ++i) {
    if (refIsBoundary(d.chars[i].codepoint) || i + 1 - begin == 512) {
      out.push_back({begin, i + 1});
      begin = i + 1;
    }
  }
  if (begin < d.chars.size() || !d.wellFormed()) out.push_back({begin, d.chars.size()});
  return out;
}

// Every token a tokenize call delivered.
struct Collected {
  std::vector<QnToken> tokens;
  const char* text = nullptr;
  size_t text_len = 0;
  bool wrong_text = false;  // a callback saw another pointer or length
};

inline void collectToken(const QnToken* t, const char* text, size_t len, void* user) {
  auto* c = static_cast<Collected*>(user);
  if (text != c->text || len != c->text_len) c->wrong_text = true;
  c->tokens.push_back(*t);
}

inline bool sameToken(const QnToken& a, const QnToken& b) {
  return a.byte_start == b.byte_start && a.byte_end == b.byte_end && a.char_start == b.char_start &&
         a.char_end == b.char_end && a.word_id == b.word_id && a.pos_id == b.pos_id &&
         a.source == b.source && a.tag == b.tag &&
         __builtin_memcmp(&a.score, &b.score, sizeof a.score) == 0;
}

inline bool sameTokens(const std::vector<QnToken>& a, const std::vector<QnToken>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!sameToken(a[i], b[i])) return false;
  return true;
}

// A file of this process's own, rewritten for every input and removed when
// the process exits, so that long campaigns of many processes leave nothing
// behind.
inline std::string scratchPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  static std::vector<std::string> paths;
  if (paths.empty()) {
    std::atexit([] {
      for (const std::string& p : paths)
        std::remove(p.c_str());
    });
  }
  paths.push_back(std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quennel-fuzz-" +
                  std::to_string(getpid()) + "-" + name);
  return paths.back();
}

inline void writeScratch(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  QN_FUZZ_ASSERT(f != nullptr);
  QN_FUZZ_ASSERT(size == 0 || std::fwrite(data, 1, size, f) == size);
  QN_FUZZ_ASSERT(std::fclose(f) == 0);
}

}  // namespace qn::fuzz

#endif  // QUENNEL_FUZZ_FUZZ_SUPPORT_H_
