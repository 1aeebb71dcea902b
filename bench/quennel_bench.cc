// Throughput and memory of libquennel through its C interface.
//
// Every measurement runs a warm-up pass and then --reps timed passes with the
// library's own C heap allocator, and --mem-reps further passes on a second
// engine made under a counting allocator, which give the library's peak
// memory without the counters' atomic traffic slowing the timed passes. Each
// measurement prints one RESULT line of key=value pairs: median, minimum and
// maximum of input MB/s (10^6 bytes of UTF-8), of tokens/s and of the peak
// bytes the library held above what it held before the pass (for engine
// creation: the whole engine, whose resident size is engine_bytes).
//
// Run with --help for the options. Without --corpus and --system-dict it
// builds a deterministic synthetic workload (workload.h). With a dictionary
// but no corpus (converting a word list with --write-binary, say) there is
// no text to tokenize, and only engine creation is timed.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quennel.h"
#include "support/dict_writer.h"
#include "support/failing_allocator.h"
#include "workload.h"

namespace qn::bench {
namespace {

struct Options {
  std::string system_dict;   // text or binary; empty: none (or synthetic)
  std::string user_dict;     // optional
  std::string corpus;        // empty: synthetic
  std::string write_binary;  // convert the system word list to this binary file first
  std::vector<uint32_t> modes = {0, 2};
  std::vector<uint32_t> workers = {1, 2, 4, 8};
  std::vector<std::string> only;  // create, lines, whole, batch; empty: all
  int reps = 5;
  int mem_reps = 1;
  SyntheticOptions synthetic;
  bool synthetic_binary = false;
  std::string label;
};

[[noreturn]] void die(const char* fmt, const char* arg = "") {
  std::fprintf(stderr, "quennel_bench: ");
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

void usage() {
  std::printf(
      "usage: quennel_bench [options]\n"
      "  --system-dict PATH   system dictionary, text or binary (default: synthetic)\n"
      "  --user-dict PATH     user dictionary, text or binary\n"
      "  --corpus PATH        UTF-8 corpus (default: synthetic, or none when a system\n"
      "                       dictionary is given: then only engine creation is timed)\n"
      "  --write-binary PATH  convert the system dictionary, a text word list, into a\n"
      "                       binary dictionary at PATH (ids 1..n in file order) and use it\n"
      "  --binary             with the synthetic workload: use a binary system dictionary\n"
      "  --modes LIST         tokenize modes, e.g. 0,2 (default 0,2)\n"
      "  --workers LIST       batch worker counts (default 1,2,4,8)\n"
      "  --only LIST          of create,lines,whole,batch (default all); with\n"
      "                       --write-binary, \"none\" converts and stops\n"
      "  --reps N             timed repetitions per measurement (default 5)\n"
      "  --mem-reps N         memory repetitions per measurement (default 1; 0 = none)\n"
      "  --words N            synthetic vocabulary size (default 300000)\n"
      "  --bytes N            synthetic corpus size in bytes (default 4000000)\n"
      "  --label TEXT         added to every RESULT line as label=TEXT\n");
}

std::vector<uint32_t> parseList(const char* s) {
  std::vector<uint32_t> v;
  for (const char* p = s; *p != '\0';) {
    char* end = nullptr;
    const unsigned long x = std::strtoul(p, &end, 10);
    if (end == p) die("bad number list: %s", s);
    v.push_back(static_cast<uint32_t>(x));
    p = *end == ',' ? end + 1 : end;
  }
  return v;
}

std::vector<std::string> parseNames(const char* s) {
  std::vector<std::string> v;
  std::string_view rest(s);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    v.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return v;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) die("%s needs a value", argv[i]);
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage();
      std::exit(0);
    } else if (a == "--system-dict") {
      o.system_dict = value();
    } else if (a == "--user-dict") {
      o.user_dict = value();
    } else if (a == "--corpus") {
      o.corpus = value();
    } else if (a == "--write-binary") {
      o.write_binary = value();
    } else if (a == "--binary") {
      o.synthetic_binary = true;
    } else if (a == "--modes") {
      o.modes = parseList(value());
    } else if (a == "--workers") {
      o.workers = parseList(value());
    } else if (a == "--only") {
      o.only = parseNames(value());
    } else if (a == "--reps") {
      o.reps = std::max(1, std::atoi(value()));
    } else if (a == "--mem-reps") {
      o.mem_reps = std::max(0, std::atoi(value()));
    } else if (a == "--words") {
      o.synthetic.word_count = std::strtoull(value(), nullptr, 10);
    } else if (a == "--bytes") {
      o.synthetic.corpus_bytes = std::strtoull(value(), nullptr, 10);
    } else if (a == "--label") {
      o.label = value();
    } else {
      usage();
      die("unknown option %s", argv[i]);
    }
  }
  return o;
}

bool wanted(const Options& o, std::string_view what) {
  return o.only.empty() || std::find(o.only.begin(), o.only.end(), what) != o.only.end();
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The binary dictionary of a word list, ids 1..n in list order, with the
// words again as its entry list, as a shipped dictionary carries them (a
// system dictionary's entry list is read past, never used). A word that
// occurs twice keeps the id and score of its last line, as the text reader
// leaves it.
std::string makeBinaryDict(const std::vector<WordEntry>& words) {
  std::vector<testing::DatWord> dat;
  std::vector<testing::DictEntry> entries;
  dat.reserve(words.size());
  entries.reserve(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    dat.push_back({words[i].word, static_cast<uint32_t>(i + 1), words[i].score});
    entries.push_back({words[i].word, 0, words[i].score});
  }
  const testing::BinaryDictImage image = testing::buildBinaryDict(dat, entries);
  return std::string(image.bytes.begin(), image.bytes.end());
}

// ---- Token sinks ----

struct Tally {
  uint64_t tokens = 0;
  uint64_t checksum = 0;  // only on the memory passes
};

void countToken(const QnToken*, const char*, size_t, void* user) {
  ++static_cast<Tally*>(user)->tokens;
}
void countBatchToken(uint32_t, const QnToken*, const char*, size_t, void* user) {
  ++static_cast<Tally*>(user)->tokens;
}

// Order-sensitive FNV-1a over every field of every token: equal checksums
// mean equal output, so runs over two dictionary formats can be compared.
uint64_t mixToken(uint64_t h, uint32_t index, const QnToken& t) {
  uint32_t score_bits;
  std::memcpy(&score_bits, &t.score, sizeof score_bits);
  const uint32_t fields[] = {index,     t.byte_start, t.byte_end, t.char_start, t.char_end,
                             t.word_id, t.pos_id,     t.source,   t.tag,        score_bits};
  for (uint32_t f : fields) {
    for (int k = 0; k < 4; ++k) {
      h ^= (f >> (8 * k)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  }
  return h;
}
void hashToken(const QnToken* t, const char*, size_t, void* user) {
  auto* tally = static_cast<Tally*>(user);
  ++tally->tokens;
  tally->checksum = mixToken(tally->checksum, 0, *t);
}
void hashBatchToken(uint32_t index, const QnToken* t, const char*, size_t, void* user) {
  auto* tally = static_cast<Tally*>(user);
  ++tally->tokens;
  tally->checksum = mixToken(tally->checksum, index, *t);
}

// ---- Statistics and the RESULT line ----

struct Spread {
  double median, min, max;
};

Spread spreadOf(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  const double median = n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  return {median, v.front(), v.back()};
}

struct Measurement {
  Measurement(std::string n, uint32_t m, uint32_t t, uint64_t b)
      : name(std::move(n)), mode(m), threads(t), bytes(b) {}

  std::string name;
  uint32_t mode;
  uint32_t threads;
  uint64_t bytes;  // input of one pass
  uint64_t tokens = 0;
  std::vector<double> seconds;
  std::vector<double> peak_bytes;
  uint64_t checksum = 0;
  int64_t engine_bytes = -1;
};

void report(const Options& o, const std::string& dict, const Measurement& m) {
  const Spread s = spreadOf(m.seconds);
  const Spread p = spreadOf(m.peak_bytes);
  const double mb = static_cast<double>(m.bytes) / 1e6;
  const double tok = static_cast<double>(m.tokens);
  std::printf("RESULT peer=quennel measure=%s dict=%s mode=%u threads=%u bytes=%" PRIu64
              " tokens=%" PRIu64
              " reps=%zu median_s=%.6f min_s=%.6f max_s=%.6f"
              " MBps_median=%.3f MBps_min=%.3f MBps_max=%.3f"
              " tokens_per_s_median=%.0f tokens_per_s_min=%.0f tokens_per_s_max=%.0f"
              " peak_bytes_median=%.0f peak_bytes_min=%.0f peak_bytes_max=%.0f",
              m.name.c_str(), dict.c_str(), m.mode, m.threads, m.bytes, m.tokens, m.seconds.size(),
              s.median, s.min, s.max, mb / s.median, mb / s.max, mb / s.min, tok / s.median,
              tok / s.max, tok / s.min, p.median, p.min, p.max);
  if (m.engine_bytes >= 0) std::printf(" engine_bytes=%" PRId64, m.engine_bytes);
  if (!m.peak_bytes.empty() && m.engine_bytes < 0) std::printf(" checksum=%016" PRIx64, m.checksum);
  if (!o.label.empty()) std::printf(" label=%s", o.label.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// ---- The library under test ----

void expectOk(int status, const char* what) {
  if (status != QN_STATUS_OK) {
    std::fprintf(stderr, "quennel_bench: %s failed: %d %s\n", what, status,
                 qn_status_message(status));
    std::exit(3);
  }
}

QnEngine* newEngine(const EngineConfig& config) {
  QnEngine* engine = nullptr;
  expectOk(qn_engine_new(&config, &engine), "qn_engine_new");
  return engine;
}

struct Corpus {
  std::string_view text;
  std::vector<std::string_view> lines;
  std::vector<const char*> pointers;
  std::vector<size_t> lengths;
  uint64_t line_bytes = 0;
};

// One pass of a measurement over the corpus with the given callbacks.
using Pass = std::function<void(QnEngine*, Tally&, bool hashing)>;

Pass linesPass(const Corpus& c, uint32_t mode) {
  return [&c, mode](QnEngine* e, Tally& t, bool hashing) {
    for (std::string_view line : c.lines) {
      expectOk(qn_tokenize(e, line.data(), line.size(), mode, hashing ? hashToken : countToken, &t),
               "qn_tokenize");
    }
  };
}

Pass wholePass(const Corpus& c, uint32_t mode) {
  return [&c, mode](QnEngine* e, Tally& t, bool hashing) {
    expectOk(
        qn_tokenize(e, c.text.data(), c.text.size(), mode, hashing ? hashToken : countToken, &t),
        "qn_tokenize");
  };
}

Pass batchPass(const Corpus& c, uint32_t mode, uint32_t workers) {
  return [&c, mode, workers](QnEngine* e, Tally& t, bool hashing) {
    expectOk(qn_tokenize_batch(e, c.pointers.data(), c.lengths.data(), c.pointers.size(), mode,
                               workers, hashing ? hashBatchToken : countBatchToken, &t),
             "qn_tokenize_batch");
  };
}

class Runner {
 public:
  Runner(const Options& o, const EngineConfig& config, std::string dict)
      : options_(o), config_(config), dict_(std::move(dict)) {}
  ~Runner() {
    if (timed_ != nullptr) qn_engine_free(timed_);
    if (counted_ != nullptr) {
      testing::ScopedProcessAllocator scope(counter_);
      qn_engine_free(counted_);
    }
  }

  // Makes the timed engine and the counted one, timing --reps creations
  // (and reporting them when `print`).
  void createEngines(uint64_t dict_bytes, bool print) {
    Measurement m("create", 0, 1, dict_bytes);
    const int reps = print ? options_.reps : 1;
    for (int r = 0; r < reps; ++r) {
      const double t0 = now();
      QnEngine* e = newEngine(config_);
      m.seconds.push_back(now() - t0);
      if (timed_ != nullptr) qn_engine_free(timed_);
      timed_ = e;
    }
    // The counted engine serves the memory passes, and the creation line for
    // engine_bytes.
    const int mem_reps = print ? options_.mem_reps : 0;
    const int counted = print || options_.mem_reps > 0 ? std::max(mem_reps, 1) : 0;
    for (int r = 0; r < counted; ++r) {
      testing::ScopedProcessAllocator scope(counter_);
      if (counted_ != nullptr) qn_engine_free(counted_);
      counted_ = nullptr;
      counter_.resetPeak();
      const int64_t before = counter_.liveBytes();
      counted_ = newEngine(config_);
      if (r < mem_reps) m.peak_bytes.push_back(static_cast<double>(counter_.peakBytes() - before));
      m.engine_bytes = counter_.liveBytes() - before;
    }
    if (print) report(options_, dict_, m);
  }

  void measure(Measurement m, const Pass& pass) {
    {
      Tally warm;
      pass(timed_, warm, false);
      m.tokens = warm.tokens;
    }
    for (int r = 0; r < options_.reps; ++r) {
      Tally t;
      const double t0 = now();
      pass(timed_, t, false);
      m.seconds.push_back(now() - t0);
      if (t.tokens != m.tokens) die("token count changed between repetitions%s");
    }
    for (int r = 0; r < options_.mem_reps; ++r) {
      testing::ScopedProcessAllocator scope(counter_);
      Tally t{.tokens = 0, .checksum = 0xCBF29CE484222325ull};
      counter_.resetPeak();
      const int64_t before = counter_.liveBytes();
      pass(counted_, t, true);
      m.peak_bytes.push_back(static_cast<double>(counter_.peakBytes() - before));
      if (counter_.liveBytes() != before) die("the library kept memory after a call%s");
      if (t.tokens != m.tokens) die("token count differs under the counting allocator%s");
      m.checksum = t.checksum;
    }
    report(options_, dict_, m);
  }

 private:
  const Options& options_;
  EngineConfig config_;
  std::string dict_;
  testing::FailingAllocator counter_;
  QnEngine* timed_ = nullptr;    // made with the C heap allocator
  QnEngine* counted_ = nullptr;  // made with counter_
};

// A file in the temporary directory, removed when the program ends.
class TempFile {
 public:
  explicit TempFile(const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quennel_bench_" +
            std::to_string(getpid()) + suffix;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int run(const Options& o) {
  std::string corpus_bytes;
  std::string corpus_name;
  std::string system_path = o.system_dict;
  std::string dict_name = system_path.empty() ? "none" : baseName(system_path);
  TempFile synthetic_dict(o.synthetic_binary ? ".qndict" : ".txt");

  const bool synthetic = o.corpus.empty() && o.system_dict.empty();
  if (synthetic) {
    const double t0 = now();
    Workload w = makeSynthetic(o.synthetic);
    const std::string dict = o.synthetic_binary ? makeBinaryDict(w.words) : formatWordList(w.words);
    if (!writeFile(synthetic_dict.path(), dict))
      die("cannot write %s", synthetic_dict.path().c_str());
    corpus_bytes = std::move(w.corpus);
    system_path = synthetic_dict.path();
    corpus_name = "synthetic";
    dict_name = o.synthetic_binary ? "synthetic.qndict" : "synthetic.txt";
    std::printf("INFO synthetic words=%zu corpus_bytes=%zu dict_bytes=%zu seconds=%.3f\n",
                w.words.size(), corpus_bytes.size(), dict.size(), now() - t0);
  } else if (!o.corpus.empty()) {
    if (!readFile(o.corpus, corpus_bytes)) die("cannot read %s", o.corpus.c_str());
    corpus_name = baseName(o.corpus);
  } else {
    corpus_name = "none";
  }
  // Without a text only engine creation can be timed; asking for more is a
  // mistake, found before any conversion.
  const bool has_text = synthetic || !o.corpus.empty();
  if (!has_text && !o.only.empty()) {
    for (const char* what : {"lines", "whole", "batch"}) {
      if (wanted(o, what)) die("--only %s needs --corpus", what);
    }
  }

  if (!o.write_binary.empty()) {
    if (o.system_dict.empty()) die("--write-binary converts the --system-dict word list%s");
    std::string text;
    if (!readFile(o.system_dict, text)) die("cannot read %s", o.system_dict.c_str());
    const double t0 = now();
    const std::vector<WordEntry> words = parseWordList(text);
    const std::string image = makeBinaryDict(words);
    if (!writeFile(o.write_binary, image)) die("cannot write %s", o.write_binary.c_str());
    std::printf("INFO wrote %s words=%zu bytes=%zu seconds=%.3f\n", o.write_binary.c_str(),
                words.size(), image.size(), now() - t0);
    system_path = o.write_binary;
    dict_name = baseName(o.write_binary);
    // "--only none": convert and stop.
    if (!wanted(o, "create") && !wanted(o, "lines") && !wanted(o, "whole") && !wanted(o, "batch")) {
      return 0;
    }
  }

  uint64_t dict_bytes = 0;
  if (!system_path.empty()) {
    std::string image;
    if (!readFile(system_path, image)) die("cannot read %s", system_path.c_str());
    dict_bytes = image.size();
  }
  if (!o.user_dict.empty()) dict_name.append("+").append(baseName(o.user_dict));

  Corpus c;
  c.text = corpus_bytes;
  c.lines = splitLines(c.text);
  for (std::string_view line : c.lines) {
    c.pointers.push_back(line.data());
    c.lengths.push_back(line.size());
    c.line_bytes += line.size();
  }
  std::printf("INFO corpus=%s bytes=%zu lines=%zu dict=%s dict_bytes=%" PRIu64 "\n",
              corpus_name.c_str(), c.text.size(), c.lines.size(), dict_name.c_str(), dict_bytes);

  const EngineConfig config{system_path.empty() ? nullptr : system_path.c_str(),
                            o.user_dict.empty() ? nullptr : o.user_dict.c_str()};
  Runner runner(o, config, dict_name);
  // Every measurement needs the two engines; without "create" they are made
  // once and nothing is printed for them.
  runner.createEngines(dict_bytes, wanted(o, "create"));
  if (!has_text) return 0;
  for (uint32_t mode : o.modes) {
    if (wanted(o, "lines")) {
      runner.measure(Measurement("tokenize_lines", mode, 1, c.line_bytes), linesPass(c, mode));
    }
    if (wanted(o, "whole")) {
      runner.measure(Measurement("tokenize_whole", mode, 1, c.text.size()), wholePass(c, mode));
    }
    if (wanted(o, "batch")) {
      for (uint32_t w : o.workers) {
        runner.measure(Measurement("batch_lines", mode, w, c.line_bytes), batchPass(c, mode, w));
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace qn::bench

int main(int argc, char** argv) {
  return qn::bench::run(qn::bench::parseOptions(argc, argv));
}
