// qn_tokenize and qn_tokenize_batch on arbitrary bytes, with an engine whose
// base lexicon is a binary dictionary's double array and whose user lexicon
// holds words added at run time. Checked for every input and mode:
//  - the status is 1 exactly when the bytes are not well-formed UTF-8, else 0,
//    and a failure delivers only whole segments before the malformed one;
//  - every token's byte span lies on code-point boundaries inside the text
//    and agrees with its character span, and no token crosses a segment;
//  - best path (modes 0 and 1, which agree): tokens in text order without
//    overlap, never space-only, and what they leave uncovered is spaces;
//  - search: sorted by (start, end, word id), no fallback token;
//  - the batch call over the input cut into several texts gives each text the
//    tokens qn_tokenize gives it, up to the first failed text;
//  - nothing stays allocated after a call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quennel.h"
#include "support/dict_writer.h"
#include "support/failing_allocator.h"

namespace {

using qn::fuzz::Collected;
using qn::fuzz::RefDecoded;
using qn::fuzz::RefSegment;

qn::testing::FailingAllocator* counter = nullptr;
qn::testing::ScopedProcessAllocator* scope = nullptr;  // for the whole run
QnEngine* engine = nullptr;

void makeEngine() {
  // Installed for the whole run: every allocation of the library is counted.
  counter = new qn::testing::FailingAllocator;
  scope = new qn::testing::ScopedProcessAllocator(*counter);

  const std::vector<qn::testing::DatWord> base = {
      {"ab", 11, 2.0f},
      {"abc", 12, 4.5f},
      {"\xE4\xB8\x80\xE4\xBA\x8C", 13, 5.0f},
      {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89", 14, 7.0f},  // 一二三
      {"\xE4\xB8\xAD\xE5\x9B\xBD", 15, 6.0f},              // 中国
      {" ", 16, 1.0f},
      {" a", 17, 3.5f},
      {"a\xE3\x80\x82", 18, 1.0f},
  };
  const std::string path = qn::fuzz::scratchPath("tokenize-base.qndict");
  const auto image = qn::testing::buildBinaryDict(base);
  qn::fuzz::writeScratch(path, image.bytes.data(), image.bytes.size());
  const EngineConfig config{path.c_str(), nullptr};
  QN_FUZZ_ASSERT(qn_engine_new(&config, &engine) == QN_STATUS_OK);
  std::remove(path.c_str());

  struct Word {
    const char* text;
    uint32_t id;
    float score;
  };
  const Word user[] = {
      {"bc", 0, 2.5f},   {"\xE4\xBA\x8C\xE4\xB8\x89", 0, 3.0f},  // 二三
      {"c++", 40, 9.0f}, {"\xE4\xBA\xBA\xE6\xB0\x91", 0, 4.0f},  // 人民
      {"  ", 0, 8.0f},   {"\xE4\xB8\xAD\xE5\x9B\xBD", 0, 1.0f},  // 中国, also in the base lexicon
      {"a\tb", 0, 6.0f}, {"\xF0\x9F\x8C\x80x", 0, 2.0f},
  };
  for (const Word& w : user)
    QN_FUZZ_ASSERT(qn_add_word(engine, w.text, std::char_traits<char>::length(w.text), w.id,
                               w.score, 3) == QN_STATUS_OK);
}

bool isSpace(uint32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r';
}

// The segment index of every character.
std::vector<size_t> segmentOfChar(const RefDecoded& ref, const std::vector<RefSegment>& segs) {
  std::vector<size_t> out(ref.chars.size());
  for (size_t s = 0; s < segs.size(); ++s)
    for (size_t i = segs[s].begin; i < segs[s].end; ++i)
      out[i] = s;
  return out;
}

Collected tokenize(const uint8_t* data, size_t size, uint32_t mode, int& status) {
  Collected c;
  c.text = reinterpret_cast<const char*>(data);
  c.text_len = size;
  status = qn_tokenize(engine, c.text, size, mode, qn::fuzz::collectToken, &c);
  QN_FUZZ_ASSERT(!c.wrong_text);
  return c;
}

void checkOneMode(size_t size, const RefDecoded& ref, const std::vector<RefSegment>& segs,
                  const std::vector<size_t>& seg_of, uint32_t mode,
                  const std::vector<QnToken>& tokens, int status) {
  QN_FUZZ_ASSERT(status == (ref.wellFormed() ? QN_STATUS_OK : QN_STATUS_INVALID_UTF8));
  // Only segments that end before the malformed one deliver tokens.
  const size_t complete_chars = ref.wellFormed() ? ref.chars.size() : segs.back().begin;
  std::vector<bool> covered(complete_chars, false);
  const QnToken* prev = nullptr;
  for (const QnToken& t : tokens) {
    QN_FUZZ_ASSERT(t.char_start < t.char_end && t.char_end <= complete_chars);
    QN_FUZZ_ASSERT(t.byte_start == ref.chars[t.char_start].byte_start);
    QN_FUZZ_ASSERT(t.byte_end == ref.chars[t.char_end - 1].byte_end);
    QN_FUZZ_ASSERT(t.byte_end <= size);
    QN_FUZZ_ASSERT(seg_of[t.char_start] == seg_of[t.char_end - 1]);
    QN_FUZZ_ASSERT(t.tag == 0);
    QN_FUZZ_ASSERT(t.source == QN_SOURCE_BASE_LEXICON || t.source == QN_SOURCE_USER_LEXICON ||
                   t.source == QN_SOURCE_RULE || t.source == QN_SOURCE_UNKNOWN);
    QN_FUZZ_ASSERT((t.word_id != 0) ==
                   (t.source == QN_SOURCE_BASE_LEXICON || t.source == QN_SOURCE_USER_LEXICON));
    if (mode == QN_MODE_SEARCH) {
      QN_FUZZ_ASSERT(t.source != QN_SOURCE_UNKNOWN);
      if (prev != nullptr) {
        QN_FUZZ_ASSERT(prev->char_start <= t.char_start);
        if (seg_of[prev->char_start] == seg_of[t.char_start] && prev->char_start == t.char_start) {
          QN_FUZZ_ASSERT(prev->char_end <= t.char_end);
          if (prev->char_end == t.char_end) QN_FUZZ_ASSERT(prev->word_id <= t.word_id);
        }
      }
    } else {
      if (prev != nullptr) QN_FUZZ_ASSERT(prev->char_end <= t.char_start);
      bool all_space = true;
      for (uint32_t i = t.char_start; i < t.char_end; ++i) {
        covered[i] = true;
        all_space = all_space && isSpace(ref.chars[i].codepoint);
      }
      QN_FUZZ_ASSERT(!all_space);
    }
    prev = &t;
  }
  if (mode != QN_MODE_SEARCH) {
    // What the path leaves out are the space-only pieces it removed.
    for (size_t i = 0; i < complete_chars; ++i)
      QN_FUZZ_ASSERT(covered[i] || isSpace(ref.chars[i].codepoint));
  }
}

struct BatchOut {
  std::vector<std::vector<QnToken>> per_text;
  uint32_t last_index = 0;
  bool out_of_order = false;
};

void collectBatch(uint32_t index, const QnToken* t, const char*, size_t, void* user) {
  auto* b = static_cast<BatchOut*>(user);
  if (index < b->last_index || index >= b->per_text.size()) b->out_of_order = true;
  b->last_index = index;
  if (index < b->per_text.size()) b->per_text[index].push_back(*t);
}

void checkBatch(const uint8_t* data, size_t size, uint32_t mode) {
  // Cut points taken from the input itself, so that the fuzzer explores them
  // too; a cut may fall inside a UTF-8 sequence.
  std::vector<size_t> cuts = {0, size};
  for (size_t i = 0; i < 3 && i < size; ++i)
    cuts.push_back(data[i] * size / 256);
  std::sort(cuts.begin(), cuts.end());
  std::vector<const char*> texts;
  std::vector<size_t> lens;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    texts.push_back(reinterpret_cast<const char*>(data) + cuts[i]);
    lens.push_back(cuts[i + 1] - cuts[i]);
  }
  std::vector<std::vector<QnToken>> want(texts.size());
  int want_status = QN_STATUS_OK;
  size_t delivered_texts = texts.size();
  for (size_t i = 0; i < texts.size(); ++i) {
    int s = 0;
    want[i] = tokenize(reinterpret_cast<const uint8_t*>(texts[i]), lens[i], mode, s).tokens;
    if (s != QN_STATUS_OK && want_status == QN_STATUS_OK) {
      want_status = s;
      delivered_texts = i;
    }
  }
  for (uint32_t max_threads : {1u, 3u}) {
    BatchOut got;
    got.per_text.resize(texts.size());
    const int status = qn_tokenize_batch(engine, texts.data(), lens.data(), texts.size(), mode,
                                         max_threads, collectBatch, &got);
    QN_FUZZ_ASSERT(status == want_status);
    QN_FUZZ_ASSERT(!got.out_of_order);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i < delivered_texts) {
        QN_FUZZ_ASSERT(qn::fuzz::sameTokens(got.per_text[i], want[i]));
      } else {
        QN_FUZZ_ASSERT(got.per_text[i].empty());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return -1;
  const int64_t live = counter->liveBlocks();
  const RefDecoded ref = qn::fuzz::refDecode(data, size);
  const auto segs = qn::fuzz::refSegments(ref);
  const auto seg_of = segmentOfChar(ref, segs);

  std::vector<QnToken> best;
  for (uint32_t mode : {0u, 1u, 2u}) {
    int status = 0;
    const Collected c = tokenize(data, size, mode, status);
    checkOneMode(size, ref, segs, seg_of, mode, c.tokens, status);
    if (mode == 0) best = c.tokens;
    if (mode == 1) QN_FUZZ_ASSERT(qn::fuzz::sameTokens(best, c.tokens));
    QN_FUZZ_ASSERT(counter->liveBlocks() == live);
  }
  checkBatch(data, size, static_cast<uint32_t>(size % 3));
  QN_FUZZ_ASSERT(counter->liveBlocks() == live);
  return 0;
}
