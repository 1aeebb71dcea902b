// The inner stages of the tokenize road, one at a time, on fixed inputs.
//
// Every benchmark runs over the same sentence segments of the synthetic
// workload (workload.h) and reports bytes/s of segment text, so the stages
// can be set against each other and against the whole pipeline. The lexicon
// is the synthetic vocabulary, once as a dynamic trie (inserted word by word,
// as a text dictionary is loaded) and once as a double array (from a binary
// dictionary image); benchmarks that read a lexicon take 0 or 1 as their
// argument for the two.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "decoder/viterbi.h"
#include "lattice/lattice.h"
#include "lexicon/trie.h"
#include "matcher/matcher.h"
#include "matcher/rule_matcher.h"
#include "quennel_ffi/allocator.h"
#include "scanner/utf8.h"
#include "support/dict_writer.h"
#include "tokenizer/mode_output.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/tokenizer.h"
#include "types.h"
#include "workload.h"

namespace qn::bench {
namespace {

constexpr size_t word_count = 300000;
constexpr size_t segment_count = 2000;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "stages_bench: %s\n", what);
  std::abort();
}

template <class T>
T orDie(Result<T> r, const char* what) {
  if (!r) die(what);
  return std::move(*r);
}

void orDie(Result<void> r, const char* what) {
  if (!r) die(what);
}

// Collects the characters of a scan; storage is kept between segments.
struct VectorSink {
  std::vector<types::QnChar> chars;
  Result<void> emit(types::QnChar c) {
    chars.push_back(c);
    return {};
  }
};

// Counts matcher edges without storing them.
struct CountingSink {
  uint64_t edges = 0;
  Result<void> emit(const types::QnEdge& e) {
    ++edges;
    benchmark::DoNotOptimize(e.word_id);
    return {};
  }
};

// The shared inputs, made once.
struct Fixture {
  Allocator allocator = ffi::heapAllocator();
  std::vector<std::string_view> segments;
  std::vector<std::vector<types::QnChar>> chars;  // scanned segments
  uint64_t bytes = 0;
  std::string corpus;
  std::unique_ptr<tokenizer::Tokenizer> dynamic;
  std::unique_ptr<tokenizer::Tokenizer> dat;

  const tokenizer::Tokenizer& lexicon(int64_t which) const { return which == 0 ? *dynamic : *dat; }

  Fixture() {
    SyntheticOptions options;
    options.word_count = word_count;
    options.corpus_bytes = 1 << 20;
    Workload w = makeSynthetic(options);
    corpus = std::move(w.corpus);

    // Segments as the C interface cuts them, for the corpus at hand: after
    // U+3002 and after LF (the corpus has no other boundary, and no sentence
    // comes near the cap of 512 code points).
    std::string_view rest = corpus;
    while (!rest.empty() && segments.size() < segment_count) {
      size_t end = rest.size();
      const size_t stop = rest.find("\xE3\x80\x82");
      const size_t lf = rest.find('\n');
      if (stop != std::string_view::npos) end = stop + 3;
      if (lf != std::string_view::npos && lf + 1 < end) end = lf + 1;
      segments.push_back(rest.substr(0, end));
      bytes += end;
      rest.remove_prefix(end);
    }
    for (std::string_view s : segments) {
      VectorSink sink;
      orDie(utf8::scan(asBytes(s), sink), "scan");
      chars.push_back(std::move(sink.chars));
    }

    dynamic = std::make_unique<tokenizer::Tokenizer>(
        orDie(tokenizer::Tokenizer::init(allocator), "Tokenizer::init"));
    for (size_t i = 0; i < w.words.size(); ++i) {
      orDie(dynamic->addBaseWord(asBytes(w.words[i].word), static_cast<uint32_t>(i + 1),
                                 w.words[i].score, 0),
            "addBaseWord");
    }

    std::vector<testing::DatWord> entries;
    for (size_t i = 0; i < w.words.size(); ++i) {
      entries.push_back({w.words[i].word, static_cast<uint32_t>(i + 1), w.words[i].score});
    }
    const testing::BinaryDictImage image = testing::buildBinaryDict(entries);
    auto le32 = [&image](size_t at) {
      uint32_t v = 0;
      for (int k = 3; k >= 0; --k)
        v = (v << 8) | image.bytes[at + k];
      return v;
    };
    std::vector<uint32_t> alphabet(image.code_count), base(image.state_count),
        check(image.state_count);
    std::vector<trie::DatValue> values(image.state_count);
    for (uint32_t i = 0; i < image.code_count; ++i)
      alphabet[i] = le32(20 + 4 * size_t{i});
    for (uint32_t i = 0; i < image.state_count; ++i) {
      base[i] = le32(image.baseOffset() + 4 * size_t{i});
      check[i] = le32(image.checkOffset() + 4 * size_t{i});
      values[i].word_id = le32(image.valuesOffset() + 8 * size_t{i});
      const uint32_t bits = le32(image.valuesOffset() + 8 * size_t{i} + 4);
      std::memcpy(&values[i].score, &bits, sizeof bits);
    }
    dat = std::make_unique<tokenizer::Tokenizer>(
        orDie(tokenizer::Tokenizer::init(allocator), "Tokenizer::init"));
    orDie(dat->loadDatDict(values, alphabet, base, check), "loadDatDict");
  }
};

const Fixture& fixture() {
  static const Fixture* f = new Fixture();
  return *f;
}

void setBytes(benchmark::State& state, const Fixture& f) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_Scan(benchmark::State& state) {
  const Fixture& f = fixture();
  VectorSink sink;
  sink.chars.reserve(4096);
  for (auto _ : state) {
    for (std::string_view s : f.segments) {
      sink.chars.clear();
      orDie(utf8::scan(asBytes(s), sink), "scan");
      benchmark::DoNotOptimize(sink.chars.data());
    }
  }
  setBytes(state, f);
}
BENCHMARK(BM_Scan);

void BM_LexiconMatch(benchmark::State& state) {
  const Fixture& f = fixture();
  const trie::TempTrie& lexicon = f.lexicon(state.range(0)).base;
  CountingSink sink;
  for (auto _ : state) {
    for (const auto& chars : f.chars)
      orDie(matcher::matchAll(chars, lexicon, sink), "match");
  }
  setBytes(state, f);
  state.counters["edges/s"] =
      benchmark::Counter(static_cast<double>(sink.edges), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LexiconMatch)->ArgName("dat")->Arg(0)->Arg(1);

void BM_TermRuns(benchmark::State& state) {
  const Fixture& f = fixture();
  CountingSink sink;
  for (auto _ : state) {
    for (const auto& chars : f.chars)
      orDie(rule_matcher::matchAll(chars, sink), "term runs");
  }
  setBytes(state, f);
}
BENCHMARK(BM_TermRuns);

// Candidates and fallback edges: the whole lattice a decoder sees.
void BM_LatticeBuild(benchmark::State& state) {
  const Fixture& f = fixture();
  const tokenizer::Tokenizer& t = f.lexicon(state.range(0));
  for (auto _ : state) {
    for (const auto& chars : f.chars) {
      auto lattice = orDie(lattice::buildCandidates(f.allocator, chars, t.base, t.user), "build");
      orDie(lattice::addUnknownFallback(lattice, chars), "fallback");
      benchmark::DoNotOptimize(lattice.edges().size());
    }
  }
  setBytes(state, f);
}
BENCHMARK(BM_LatticeBuild)->ArgName("dat")->Arg(0)->Arg(1);

std::vector<lattice::Lattice> buildLattices(const Fixture& f) {
  const tokenizer::Tokenizer& t = f.lexicon(1);
  std::vector<lattice::Lattice> out;
  out.reserve(f.chars.size());
  for (const auto& chars : f.chars) {
    out.push_back(orDie(lattice::buildCandidates(f.allocator, chars, t.base, t.user), "build"));
    orDie(lattice::addUnknownFallback(out.back(), chars), "fallback");
  }
  return out;
}

void BM_Decode(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::vector<lattice::Lattice> lattices = buildLattices(f);
  for (auto _ : state) {
    for (const lattice::Lattice& l : lattices) {
      auto path = orDie(viterbi::decode(f.allocator, l), "decode");
      benchmark::DoNotOptimize(path.size());
    }
  }
  setBytes(state, f);
}
BENCHMARK(BM_Decode);

void BM_SearchOutput(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::vector<lattice::Lattice> lattices = buildLattices(f);
  for (auto _ : state) {
    for (size_t i = 0; i < lattices.size(); ++i) {
      auto out = orDie(tokenizer::searchTokens(f.allocator, lattices[i], f.chars[i]), "search");
      benchmark::DoNotOptimize(out.size());
    }
  }
  setBytes(state, f);
}
BENCHMARK(BM_SearchOutput);

// The whole road of one segment: scan, lattice, fallback edges, then the
// best path (mode 0) or the search output (mode 2).
void BM_Pipeline(benchmark::State& state) {
  const Fixture& f = fixture();
  const tokenizer::Tokenizer& t = f.lexicon(state.range(0));
  const auto mode = static_cast<tokenizer::TokenizeMode>(state.range(1));
  uint64_t tokens = 0;
  for (auto _ : state) {
    for (std::string_view s : f.segments) {
      auto out = orDie(t.tokenizeMode(asBytes(s), mode), "tokenizeMode");
      tokens += out.size();
    }
  }
  setBytes(state, f);
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pipeline)->ArgNames({"dat", "mode"})->ArgsProduct({{0, 1}, {0, 2}});

}  // namespace
}  // namespace qn::bench

BENCHMARK_MAIN();
