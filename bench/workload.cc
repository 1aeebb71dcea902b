/*
 * Generates a repeatable vocabulary and corpus from a seed, and does the file and word-list
 * handling the benchmarks need. A single random stream feeds both halves: the words are drawn
 * first, then the corpus picks from them by rank, so adding, dropping or reordering a draw changes
 * everything after it. List order carries meaning: position plus one is a word's frequency rank
 * here and its id where the benchmarks build a binary dictionary. Generated words survive a trip
 * through formatWordList and parseWordList with order and scores intact.
 */
#include "workload.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace qn::bench {
namespace {

// splitmix64: tiny, fast and the same everywhere, unlike std:: distributions,
// whose output may differ between standard libraries.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The state is a plain counter that wraps modulo 2^64; the shifts and multiplications below
    // only scramble a copy, so equal seeds give equal sequences.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in [0, n).
  uint64_t below(uint64_t n) { return static_cast<uint64_t>(unit() * static_cast<double>(n)); }

 private:
  uint64_t state_;
};

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+3002 takes this branch: 0xE0 | 3, 0x80 | 0, 0x80 | 2, giving E3 80 82.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The characters words are made of: 12,000 of the 20,992 code points of
// U+4E00..U+9FFF, spread over the block by a multiplicative permutation, with
// low ranks far more frequent than high ones, as in real text.
constexpr uint32_t ideograph_count = 12000;
constexpr uint32_t block_size = 0x9FFF - 0x4E00 + 1;  // 20,992 = 2^9 * 41

// 7919 shares no factor with block_size, so distinct ranks below block_size give distinct
// characters; rank 3 gives 23757 mod 20992 = 2765, hence U+4E00 + 2765. The product stays within
// 32 bits for those ranks.
uint32_t charOfRank(uint32_t rank) {
  return 0x4E00 + (rank * 7919u) % block_size;
}

uint32_t drawChar(Rng& rng) {
  const double u = rng.unit();
  // Squaring favours low ranks: u = 0.5 gives rank 3000, so half the draws fall in the first
  // quarter of the ranks. As u is below 1, the rank stays below ideograph_count.
  return charOfRank(static_cast<uint32_t>(u * u * ideograph_count));
}

// Ideographs of the block that no word contains (ranks past ideograph_count), for
// the one-character fallback.
uint32_t drawStrayChar(Rng& rng) {
  return charOfRank(ideograph_count +
                    static_cast<uint32_t>(rng.below(block_size - ideograph_count)));
}

// Word lengths in characters: mostly two and three, as in Chinese word lists.
uint32_t drawLength(Rng& rng) {
  const double u = rng.unit();
  if (u < 0.05) return 1;
  if (u < 0.52) return 2;
  if (u < 0.80) return 3;
  if (u < 0.95) return 4;
  return u < 0.985 ? 5 : 6;
}

constexpr std::string_view ascii_terms[] = {"C++",     "HTTP/2", "v1.2.3", "x86_64",   "UTF-8",
                                            "API",     "2024",   "Linux",  "#include", "a.out",
                                            "GNU/gcc", "ls -l",  "IPv6",   "3.14",     "--help"};

}  // namespace

Workload makeSynthetic(const SyntheticOptions& options) {
  Rng rng(options.seed);
  Workload w;

  // Vocabulary: distinct words, rank order = file order. Zipf frequency
  // 1 / rank; the score is ln(freq / total), as in the real word list.
  std::unordered_set<std::string> seen;
  seen.reserve(options.word_count * 2);
  w.words.reserve(options.word_count);
  double harmonic = 0;
  // The total must be known before the first word is scored. With two words it is 1.5, and the
  // scores are ln(1 / 1.5) = -0.405 and ln(0.5 / 1.5) = -1.099.
  for (size_t r = 1; r <= options.word_count; ++r)
    harmonic += 1.0 / static_cast<double>(r);
  while (w.words.size() < options.word_count) {
    std::string word;
    const uint32_t n = drawLength(rng);
    for (uint32_t i = 0; i < n; ++i)
      appendUtf8(word, drawChar(rng));
    // A repeated word is dropped without using up a rank, so ranks stay contiguous. The set keeps
    // its own copy, which leaves word intact for the move below.
    if (!seen.insert(word).second) continue;
    const double rank = static_cast<double>(w.words.size() + 1);
    w.words.push_back({std::move(word), static_cast<float>(std::log(1.0 / rank / harmonic))});
  }

  // Cumulative frequencies for drawing words by rank.
  std::vector<double> cdf(w.words.size());
  double sum = 0;
  for (size_t i = 0; i < cdf.size(); ++i) {
    sum += 1.0 / static_cast<double>(i + 1);
    cdf[i] = sum;
  }

  std::string& out = w.corpus;
  out.reserve(options.corpus_bytes + 256);
  // The size is tested only between lines, so the last line is finished whole and the corpus may
  // run past corpus_bytes.
  while (out.size() < options.corpus_bytes) {
    const uint32_t sentences = 1 + static_cast<uint32_t>(rng.below(4));
    for (uint32_t s = 0; s < sentences; ++s) {
      const uint32_t pieces = 4 + static_cast<uint32_t>(rng.below(22));
      for (uint32_t p = 0; p < pieces; ++p) {
        // One draw picks the kind of piece: 3% ASCII term, 2% stray character, 7% comma, the rest
        // a word. A comma drawn for the last piece becomes a word instead, so no sentence ends in
        // a comma before its full stop.
        const double u = rng.unit();
        if (u < 0.03) {
          out += ascii_terms[rng.below(std::size(ascii_terms))];
        } else if (u < 0.05) {
          appendUtf8(out, drawStrayChar(rng));
        } else if (u < 0.12 && p + 1 < pieces) {
          appendUtf8(out, 0xFF0C);  // full-width comma: no segment boundary
        } else if (!cdf.empty()) {
          // Inverts the cumulative table: with entries 1, 1.5 and 1.833, x = 1.2 selects index 1,
          // the second word, whose share is the 0.5 between its entry and the one before.
          const double x = rng.unit() * sum;
          const size_t i =
              static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), x) - cdf.begin());
          out += w.words[std::min(i, w.words.size() - 1)].word;
        }
      }
      appendUtf8(out, 0x3002);
    }
    out += '\n';
  }
  return w;
}

bool readFile(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    out.append(buffer, n);
  // fread returns 0 both at end of file and on an error; only ferror tells them apart, and it has
  // to be asked before the close. After a read error, out holds what was read so far.
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool writeFile(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that the file is closed even after a short write; it
  // also reports errors that surface when buffered data is flushed.
  return std::fclose(f) == 0 && ok;
}

std::vector<WordEntry> parseWordList(std::string_view text) {
  std::vector<WordEntry> words;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto field_end = [](std::string_view s) {
    const size_t e = s.find_first_of(" \t");
    return e == std::string_view::npos ? s.size() : e;
  };
  for (std::string_view line : splitLines(text)) {
    while (!line.empty() && blank(line.front()))
      line.remove_prefix(1);
    while (!line.empty() && blank(line.back()))
      line.remove_suffix(1);
    // Skipped lines add no entry, so they do not shift the ids that callers derive from position.
    if (line.empty() || line.front() == '#') continue;
    const size_t word_end = field_end(line);
    std::string_view rest = line.substr(word_end);
    while (!rest.empty() && blank(rest.front()))
      rest.remove_prefix(1);
    const std::string field(rest.substr(0, field_end(rest)));
    float score = 1.0f;
    if (!field.empty()) {
      char* end = nullptr;
      const float v = std::strtof(field.c_str(), &end);
      // The number must fill the whole field: "2.5x" keeps the default 1.0, as does a line with no
      // second field. Anything after the second field is ignored.
      if (end == field.c_str() + field.size()) score = v;
    }
    words.push_back({std::string(line.substr(0, word_end)), score});
  }
  return words;
}

std::string formatWordList(const std::vector<WordEntry>& words) {
  std::string out;
  out.reserve(words.size() * 20);
  char number[32];
  for (const WordEntry& e : words) {
    // Nine significant digits give back the same f32.
    std::snprintf(number, sizeof number, "%.9g", static_cast<double>(e.score));
    out += e.word;
    out += '\t';
    out += number;
    out += '\n';
  }
  return out;
}

// The views point into text, which must outlive them. Empty lines inside the text are kept, but a
// final LF opens no further line: "a\n\nb\n" gives "a", "" and "b". A CR before the LF stays in
// the line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t b = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(b, i - b));
      b = i + 1;
    }
  }
  if (b < text.size()) lines.push_back(text.substr(b));
  return lines;
}

}  // namespace qn::bench
