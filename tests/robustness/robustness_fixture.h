// Shared by the robustness tests: token collection through the C interface,
// a small engine with both kinds of dictionary, and deterministic texts.
#ifndef QUENNEL_TESTS_ROBUSTNESS_ROBUSTNESS_FIXTURE_H_
#define QUENNEL_TESTS_ROBUSTNESS_ROBUSTNESS_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quennel.h"
#include "support/dict_writer.h"
#include "support/engine_support.h"

namespace qn::robustness {

// What one tokenize or batch call produced.
struct Outcome {
  int status = -1;
  std::vector<QnToken> tokens;
  std::vector<uint32_t> text_index;  // batch calls only, one per token

  bool operator==(const Outcome& o) const {
    return status == o.status && text_index == o.text_index && tokens.size() == o.tokens.size() &&
           (tokens.empty() ||
            std::memcmp(tokens.data(), o.tokens.data(), tokens.size() * sizeof(QnToken)) == 0);
  }
};

inline void onToken(const QnToken* t, const char*, size_t, void* user) {
  QnToken copy = *t;
  copy.padding = 0;  // unspecified; compared bytewise above
  static_cast<Outcome*>(user)->tokens.push_back(copy);
}

inline void onBatchToken(uint32_t index, const QnToken* t, const char*, size_t, void* user) {
  auto* o = static_cast<Outcome*>(user);
  QnToken copy = *t;
  copy.padding = 0;
  o->tokens.push_back(copy);
  o->text_index.push_back(index);
}

inline Outcome tokenize(QnEngine* e, const std::string& text, uint32_t mode) {
  Outcome o;
  o.status = qn_tokenize(e, text.data(), text.size(), mode, onToken, &o);
  return o;
}

inline Outcome tokenizeBatch(QnEngine* e, const std::vector<std::string>& texts, uint32_t mode,
                             uint32_t max_threads) {
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  for (const std::string& t : texts) {
    ptrs.push_back(t.data());
    lens.push_back(t.size());
  }
  Outcome o;
  o.status = qn_tokenize_batch(e, ptrs.data(), lens.data(), texts.size(), mode, max_threads,
                               onBatchToken, &o);
  return o;
}

// Per process: the tests of this suite run at once in processes of their
// own, and one rewriting a dictionary another is reading broke the load.
inline std::string tempPath(const std::string& name) {
  return testing::processTempDir() + "robustness_" + name;
}

// Words of the dictionaries below; texts are made of them and of terms,
// spaces and boundaries.
inline const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = {
      "\xE4\xB8\xAD\xE5\x9B\xBD",              // 中国
      "\xE4\xB8\xAD\xE5\x9B\xBD\xE4\xBA\xBA",  // 中国人
      "\xE4\xBA\xBA\xE6\xB0\x91",              // 人民
      "\xE5\x8F\x91\xE5\xB1\x95",              // 发展
      "\xE7\xBB\x8F\xE6\xB5\x8E",              // 经济
      "\xE5\xB8\x82\xE5\x9C\xBA",              // 市场
      "\xE4\xB8\x80",                          // 一
      "\xE4\xBA\x8C\xE4\xB8\x89",              // 二三
  };
  return words;
}

// A binary system dictionary over the vocabulary (ids 1 to 8, so the counter
// continues at 9) and a text user dictionary that overlaps it.
struct Dictionaries {
  std::string system_path = tempPath("system.qndict");
  std::string user_path = tempPath("user.txt");

  Dictionaries() {
    std::vector<testing::DatWord> dat;
    uint32_t id = 1;
    for (const std::string& w : vocabulary())
      dat.push_back({w, id++, 2.0f + static_cast<float>(w.size()) / 3.0f});
    testing::writeFile(system_path, testing::buildBinaryDict(dat).bytes);
    testing::writeFile(user_path,
                       "\xE4\xB8\xAD\xE5\x9B\xBD\xE4\xBA\xBA\xE6\xB0\x91 9.5\n"  // 中国人民
                       "c++ 4\n"
                       "\xE5\xB8\x82\xE5\x9C\xBA 1.5\n"
                       "# comment\n"
                       "ab\n");
  }
  EngineConfig config() const { return EngineConfig{system_path.c_str(), user_path.c_str()}; }
};

// Deterministic pseudo-random texts made of lexicon words, ASCII terms,
// spaces and segment boundaries; roughly `pieces` pieces long.
inline std::string makeText(uint64_t seed, size_t pieces) {
  static const char* const other_texts[] = {"ab",
                                            "c++",
                                            " ",
                                            "\t",
                                            "x_1.0",
                                            "\xE3\x80\x82",
                                            "!",
                                            "\n",
                                            "\r\n",
                                            "?",
                                            "\xEF\xBC\x9F",
                                            "\xF0\x9F\x8C\x80",
                                            "\xE3\x80\x80",
                                            "z",
                                            "9",
                                            "#tag"};
  uint64_t s = seed * 6364136223846793005ull + 1442695040888963407ull;
  std::string out;
  for (size_t i = 0; i < pieces; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t r = s >> 33;
    if (r % 3 != 0) {
      out += vocabulary()[r / 3 % vocabulary().size()];
    } else {
      out += other_texts[r / 3 % (sizeof other_texts / sizeof other_texts[0])];
    }
  }
  return out;
}

}  // namespace qn::robustness

#endif  // QUENNEL_TESTS_ROBUSTNESS_ROBUSTNESS_FIXTURE_H_
