// Workloads for the benchmarks: word lists, corpora and a deterministic
// synthetic stand-in for both.
//
// The synthetic workload imitates a Chinese word list and prose closely
// enough to exercise the same paths as real data: a vocabulary of a few
// hundred thousand ideograph words of one to six characters drawn from about
// 12,000 characters (so the root of the lexicon has thousands of links), word
// scores ln(freq / total) of a Zipf distribution, and sentences of Zipf-drawn
// words with commas, a few ASCII terms and a few characters no word holds,
// each ending in U+3002. The same seed always gives the same bytes, so
// figures taken on different machines or days measure the same work.
#ifndef QUENNEL_BENCH_WORKLOAD_H_
#define QUENNEL_BENCH_WORKLOAD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qn::bench {

struct WordEntry {
  std::string word;  // UTF-8
  float score;
};

struct SyntheticOptions {
  size_t word_count = 300000;
  size_t corpus_bytes = 4000000;
  uint64_t seed = 0x5eed2026;
};

struct Workload {
  std::vector<WordEntry> words;  // in file order: word id i + 1 is words[i]
  std::string corpus;
};

Workload makeSynthetic(const SyntheticOptions& options);

// Reads a whole file; false when it cannot be read.
bool readFile(const std::string& path, std::string& out);
bool writeFile(const std::string& path, std::string_view bytes);

// Parses a word list of "word<TAB or space>score" lines the way the library's
// text dictionary reader does for the plain decimal scores such lists carry
// (blank and "#" lines skipped, a missing score is 1.0).
std::vector<WordEntry> parseWordList(std::string_view text);

// The text dictionary of a word list: one "word<TAB>score" line per entry,
// with the score printed so that reading it back gives the same f32.
std::string formatWordList(const std::vector<WordEntry>& words);

// The lines of a corpus, without their LF; views into text.
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace qn::bench

#endif  // QUENNEL_BENCH_WORKLOAD_H_
