// The tokenize road against a deliberately plain reference written here from
// the rules alone: lexicons as std::map from word to values, the lattice as
// one std::vector of edges in arrival order, the best path by a textbook
// dynamic programme cross-checked against brute-force enumeration, and the
// search output by std::stable_sort. Random lexicons (dynamic tries with wide
// fan-outs, double arrays, double arrays with words inserted afterwards) and
// random texts are compared in every mode, with scores compared bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "quennel_ffi/allocator.h"
#include "scanner/utf8.h"
#include "support/dict_writer.h"
#include "support/text_support.h"
#include "tokenizer/pipeline.h"
#include "tokenizer/tokenizer.h"
#include "types.h"

namespace qn::tokenizer {
namespace {

using testing::encodeUtf8;
using types::EdgeSource;
using types::QnChar;
using types::QnEdge;

struct Entry {
  uint32_t word_id;
  float score;
  uint16_t pos_id;
};
using Lexicon = std::map<std::u32string, Entry>;

std::string utf8Of(const std::u32string& s) {
  std::string out;
  for (char32_t c : s)
    out += encodeUtf8(static_cast<uint32_t>(c));
  return out;
}

// ---- the reference ----

struct RefChar {
  uint32_t cp;
  uint32_t byte_start, byte_end;
};

std::vector<RefChar> refChars(const std::u32string& text) {
  std::vector<RefChar> out;
  uint32_t at = 0;
  for (char32_t c : text) {
    const uint32_t len = static_cast<uint32_t>(encodeUtf8(static_cast<uint32_t>(c)).size());
    out.push_back({static_cast<uint32_t>(c), at, at + len});
    at += len;
  }
  return out;
}

bool isLetterOrDigit(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isTermChar(uint32_t c) {
  return isLetterOrDigit(c) || c == '#' || c == '+' || c == '-' || c == '.' || c == '/' || c == '_';
}
bool isSpace(uint32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

QnEdge refEdge(const std::vector<RefChar>& chars, uint32_t s, uint32_t e, uint32_t id, float score,
               uint16_t pos, EdgeSource source, uint16_t tag = 0) {
  return QnEdge{s, e, chars[s].byte_start, chars[e - 1].byte_end, id, score, pos, source, tag};
}

// Every word of the lexicon at every start, by start and then by end: every
// substring no longer than the longest word is looked up whole.
void refLexiconEdges(const std::u32string& text, const std::vector<RefChar>& chars,
                     const Lexicon& lex, EdgeSource source, std::vector<QnEdge>& out) {
  size_t longest = 0;
  for (const auto& [word, entry] : lex)
    longest = std::max(longest, word.size());
  for (uint32_t s = 0; s < text.size(); ++s) {
    for (uint32_t e = s + 1; e <= text.size() && e - s <= longest; ++e) {
      auto it = lex.find(text.substr(s, e - s));
      if (it == lex.end() || it->second.word_id == 0) continue;
      out.push_back(
          refEdge(chars, s, e, it->second.word_id, it->second.score, it->second.pos_id, source));
    }
  }
}

struct PluginCandidate {
  uint32_t start, end;
  float score;
  uint16_t tag;
};

std::vector<QnEdge> refLattice(const std::u32string& text, const Lexicon& base, const Lexicon& user,
                               const std::vector<PluginCandidate>& plugin) {
  const std::vector<RefChar> chars = refChars(text);
  const uint32_t n = static_cast<uint32_t>(text.size());
  std::vector<QnEdge> edges;
  refLexiconEdges(text, chars, base, EdgeSource::base_lexicon, edges);
  refLexiconEdges(text, chars, user, EdgeSource::user_lexicon, edges);
  for (uint32_t s = 0; s < n;) {
    if (!isTermChar(text[s])) {
      ++s;
      continue;
    }
    uint32_t e = s;
    bool alnum = false;
    for (; e < n && isTermChar(text[e]); ++e)
      alnum = alnum || isLetterOrDigit(text[e]);
    if (alnum) edges.push_back(refEdge(chars, s, e, 0, 3.0f, 0, EdgeSource::rule));
    s = e;
  }
  for (const PluginCandidate& c : plugin) {
    if (c.start < c.end && c.end <= n) {
      edges.push_back(refEdge(chars, c.start, c.end, 0, c.score, 0, EdgeSource::plugin, c.tag));
    }
  }
  for (uint32_t p = 0; p < n; ++p)
    edges.push_back(refEdge(chars, p, p + 1, 0, -10.0f, 0, EdgeSource::unknown));
  return edges;
}

// The highest left-to-right f32 total of any path from 0 to p, by trying
// every path; only for short texts.
float bruteBest(const std::vector<QnEdge>& edges, uint32_t from, uint32_t to, float total) {
  if (from == to) return total;
  float best = -INFINITY;
  for (const QnEdge& e : edges) {
    if (e.start != from || e.end > to) continue;
    const float t = bruteBest(edges, e.end, to, total + e.score);
    if (t > best) best = t;
  }
  return best;
}

std::vector<QnEdge> refBestPath(const std::vector<QnEdge>& edges, uint32_t n, bool brute) {
  std::vector<float> best(n + 1, -INFINITY);
  std::vector<int> back(n + 1, -1);
  best[0] = 0.0f;
  for (uint32_t p = 0; p < n; ++p) {
    if (best[p] == -INFINITY) continue;
    for (size_t i = 0; i < edges.size(); ++i) {
      if (edges[i].start != p) continue;
      const float c = best[p] + edges[i].score;
      if (c > best[edges[i].end]) {
        best[edges[i].end] = c;
        back[edges[i].end] = static_cast<int>(i);
      }
    }
  }
  if (brute) {
    for (uint32_t p = 1; p <= n; ++p)
      EXPECT_EQ(std::bit_cast<uint32_t>(best[p]),
                std::bit_cast<uint32_t>(bruteBest(edges, 0, p, 0.0f)))
          << p;
  }
  std::vector<QnEdge> path;
  for (uint32_t p = n; p > 0; p = edges[back[p]].start)
    path.push_back(edges[back[p]]);
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<QnEdge> refTokenize(const std::u32string& text, const Lexicon& base,
                                const Lexicon& user, const std::vector<PluginCandidate>& plugin,
                                TokenizeMode mode) {
  const std::vector<RefChar> chars = refChars(text);
  const std::vector<QnEdge> edges = refLattice(text, base, user, plugin);
  std::vector<QnEdge> out;
  if (mode == TokenizeMode::search) {
    for (const QnEdge& e : edges) {
      if (e.source == EdgeSource::unknown) continue;
      out.push_back(e);
      const uint32_t len = e.end - e.start;
      for (uint32_t g = 2; g <= 3; ++g) {
        for (uint32_t s = e.start; len > g && s + g <= e.end; ++s)
          out.push_back(refEdge(chars, s, s + g, 0, e.score - 1.0f, e.pos_id, EdgeSource::rule));
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const QnEdge& a, const QnEdge& b) {
      return std::tie(a.start, a.end, a.word_id) < std::tie(b.start, b.end, b.word_id);
    });
    return out;
  }
  const uint32_t n = static_cast<uint32_t>(text.size());
  for (const QnEdge& e : refBestPath(edges, n, n <= 9 && mode == TokenizeMode::best_path)) {
    bool spaces = true;
    for (uint32_t p = e.start; p < e.end; ++p)
      spaces = spaces && isSpace(text[p]);
    if (!spaces) out.push_back(e);
  }
  return out;
}

// ---- the library's side ----

struct Provider {
  const std::vector<PluginCandidate>* candidates;
  Result<void> add(Bytes, std::span<const QnChar> chars, lattice::Lattice& l) {
    for (const PluginCandidate& c : *candidates) {
      if (c.start >= c.end || c.end > chars.size()) continue;
      QN_TRY(l.addEdge(QnEdge{c.start, c.end, chars[c.start].byte_start, chars[c.end - 1].byte_end,
                              0, c.score, 0, EdgeSource::plugin, c.tag}));
    }
    return {};
  }
};

uint32_t readU32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Installs the words as a double array, as a binary system dictionary does.
void loadAsDoubleArray(Tokenizer& t, const Lexicon& words) {
  std::vector<testing::DatWord> dat;
  for (const auto& [w, e] : words)
    dat.push_back({utf8Of(w), e.word_id, e.score});
  const testing::BinaryDictImage img = testing::buildBinaryDict(dat);
  std::vector<uint32_t> alphabet, base, check;
  std::vector<trie::DatValue> values;
  for (uint32_t i = 0; i < img.code_count; ++i)
    alphabet.push_back(readU32(img.bytes, 20 + 4 * size_t{i}));
  for (uint32_t i = 0; i < img.state_count; ++i) {
    base.push_back(readU32(img.bytes, img.baseOffset() + 4 * size_t{i}));
    check.push_back(readU32(img.bytes, img.checkOffset() + 4 * size_t{i}));
    const uint32_t id = readU32(img.bytes, img.valuesOffset() + 8 * size_t{i});
    const float score =
        std::bit_cast<float>(readU32(img.bytes, img.valuesOffset() + 8 * size_t{i} + 4));
    values.push_back({id, score});
  }
  ASSERT_TRUE(t.loadDatDict(values, alphabet, base, check));
}

using Row = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint16_t,
                       EdgeSource, uint16_t>;
Row row(const QnEdge& e) {
  return {e.start,  e.end,    e.byte_start, e.byte_end, e.word_id, std::bit_cast<uint32_t>(e.score),
          e.pos_id, e.source, e.tag};
}

// ---- random workloads ----

struct Workload {
  std::vector<char32_t> alphabet;  // the characters words and texts are made of
  Lexicon base, user;
  bool base_as_dat = false;
  Lexicon base_after_dat;  // inserted into the base lexicon after the double array
};

// Scores are drawn from a small set of exact values besides random ones, so
// that equal totals, and so the tie-breaks, come up often.
float randomScore(std::mt19937& rng) {
  static constexpr float fixed[] = {-10.0f, -5.0f, -2.0f, 0.0f, 1.0f, 3.0f, -9.0f};
  if (rng() % 2) return fixed[rng() % std::size(fixed)];
  return std::uniform_real_distribution<float>(-18.0f, 4.0f)(rng);
}

std::u32string randomWord(std::mt19937& rng, const std::vector<char32_t>& alphabet,
                          size_t max_len) {
  std::u32string w;
  const size_t len = 1 + rng() % max_len;
  for (size_t i = 0; i < len; ++i)
    w.push_back(alphabet[rng() % alphabet.size()]);
  return w;
}

void addWords(std::mt19937& rng, Workload& w, Lexicon& lex, size_t count, uint32_t& next_id,
              bool with_pos) {
  for (size_t i = 0; i < count; ++i) {
    // Mostly short words; now and then a long one.
    const size_t max_len = rng() % 8 == 0 ? 9 : 3;
    const std::u32string word = randomWord(rng, w.alphabet, max_len);
    // Id 0 now and then: such a word is stored and never matched.
    const uint32_t id = rng() % 23 == 0 ? 0 : next_id++;
    lex[word] =
        Entry{id, randomScore(rng), with_pos ? static_cast<uint16_t>(rng() % 5) : uint16_t{0}};
  }
}

Workload randomWorkload(std::mt19937& rng, int shape) {
  Workload w;
  // A few characters of every class: ideographs, ASCII letters, digits,
  // term punctuation, other punctuation, spaces, kana, an emoji.
  const std::u32string common = U"abcXY019#+-./_,!? \t\u3000\u3002\u3042\U0001F600";
  w.alphabet.assign(common.begin(), common.end());
  // Wide fan-outs: many distinct first characters (the real dictionary's
  // root has more than ten thousand links).
  const size_t ideographs = shape % 3 == 0 ? 3000 : 40;
  for (size_t i = 0; i < ideographs; ++i)
    w.alphabet.push_back(static_cast<char32_t>(0x4E00 + (i * 7) % 20000));
  if (shape % 5 == 0) w.alphabet.push_back(U'\U00020001');

  uint32_t next_id = 1;
  const size_t base_words = shape % 3 == 0 ? 6000 : 1 + rng() % 300;
  addWords(rng, w, w.base, base_words, next_id, shape % 4 != 1);
  addWords(rng, w, w.user, rng() % 4 == 0 ? 0 : rng() % 200, next_id, true);
  // Some words in both lexicons.
  for (auto it = w.base.begin(); it != w.base.end(); ++it) {
    if (rng() % 17 == 0) w.user[it->first] = Entry{next_id++, it->second.score, 0};
  }
  w.base_as_dat = shape % 2 == 1;
  if (w.base_as_dat) {
    // A double array carries part-of-speech 0 for every state.
    for (auto& [word, e] : w.base)
      e.pos_id = 0;
    if (shape % 4 == 3) addWords(rng, w, w.base_after_dat, 1 + rng() % 60, next_id, true);
  }
  return w;
}

std::u32string randomText(std::mt19937& rng, const Workload& w, const Lexicon& words,
                          size_t max_pieces) {
  std::vector<const std::u32string*> keys;
  for (const auto& [k, v] : words)
    keys.push_back(&k);
  std::u32string text;
  const size_t pieces = rng() % (max_pieces + 1);
  for (size_t i = 0; i < pieces; ++i) {
    if (!keys.empty() && rng() % 3 != 0) {
      text += *keys[rng() % keys.size()];
    } else {
      text.push_back(w.alphabet[rng() % w.alphabet.size()]);
    }
  }
  return text;
}

std::vector<PluginCandidate> randomCandidates(std::mt19937& rng, size_t n) {
  std::vector<PluginCandidate> out;
  if (rng() % 3 != 0) return out;
  const size_t count = rng() % 6;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t s = static_cast<uint32_t>(rng() % (n + 2));
    const uint32_t e = s + static_cast<uint32_t>(rng() % 5);  // some empty or past the end
    out.push_back({s, e, randomScore(rng), static_cast<uint16_t>(rng() % 4)});
  }
  return out;
}

TEST(ReferenceTest, RandomLexiconsAndTextsInEveryMode) {
  std::mt19937 rng(20240607);
  const Allocator a = ffi::heapAllocator();
  size_t compared = 0;
  for (int shape = 0; shape < 24; ++shape) {
    SCOPED_TRACE(shape);
    const Workload w = randomWorkload(rng, shape);
    auto made = Tokenizer::init(a);
    ASSERT_TRUE(made);
    Tokenizer& tok = *made;
    Lexicon base = w.base;
    if (w.base_as_dat) {
      loadAsDoubleArray(tok, w.base);
      for (const auto& [word, e] : w.base_after_dat) {
        const std::string bytes = utf8Of(word);
        ASSERT_TRUE(tok.addBaseWord(asBytes(bytes), e.word_id, e.score, e.pos_id));
        base[word] = e;
      }
    } else {
      for (const auto& [word, e] : w.base) {
        const std::string bytes = utf8Of(word);
        ASSERT_TRUE(tok.addBaseWord(asBytes(bytes), e.word_id, e.score, e.pos_id));
      }
    }
    for (const auto& [word, e] : w.user) {
      const std::string bytes = utf8Of(word);
      ASSERT_TRUE(tok.addWord(asBytes(bytes), e.word_id, e.score, e.pos_id));
    }
    Lexicon both = base;
    both.insert(w.user.begin(), w.user.end());

    for (int round = 0; round < 60; ++round) {
      // Mostly sentence-sized texts; now and then one longer than a
      // sentence segment can be.
      const size_t pieces = round % 20 == 19 ? 300 : round % 2 ? 4 : 14;
      const std::u32string text = randomText(rng, w, both, pieces);
      SCOPED_TRACE(utf8Of(text));
      const std::string bytes = utf8Of(text);
      const std::vector<PluginCandidate> plugin = randomCandidates(rng, text.size());
      for (TokenizeMode mode :
           {TokenizeMode::best_path, TokenizeMode::best_path_alt, TokenizeMode::search}) {
        const std::vector<QnEdge> want = refTokenize(text, base, w.user, plugin, mode);
        std::vector<Row> want_rows, got_rows;
        for (const QnEdge& e : want)
          want_rows.push_back(row(e));
        Provider provider{&plugin};
        Result<List<QnEdge>> got =
            plugin.empty() ? tok.tokenizeMode(asBytes(bytes), mode)
                           : tok.tokenizeModeWithCandidates(asBytes(bytes), mode, provider);
        ASSERT_TRUE(got) << static_cast<int>(mode);
        for (const QnEdge& e : *got)
          got_rows.push_back(row(e));
        ASSERT_EQ(got_rows, want_rows) << "mode " << static_cast<int>(mode);
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 24u * 60u * 3u);
}

}  // namespace
}  // namespace qn::tokenizer
