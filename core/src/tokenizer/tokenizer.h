// The Tokenizer: the allocator and the two lexicons every tokenize call
// matches, the base lexicon (the system dictionary) and the user lexicon
// (words added at run time, user dictionaries and binary entry lists).
//
// Only addWord, addBaseWord and loadDatDict write to the lexicons; they must
// not overlap any other use of the Tokenizer. The tokenize pipeline only
// reads it, so any number of tokenize calls may share one Tokenizer.
#ifndef QUENNEL_CORE_SRC_TOKENIZER_TOKENIZER_H_
#define QUENNEL_CORE_SRC_TOKENIZER_TOKENIZER_H_

#include <cstdint>
#include <span>

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/list.h"
#include "lexicon/trie.h"
#include "types.h"

namespace qn::tokenizer {

enum class TokenizeMode : uint8_t {
  best_path = 0,
  best_path_alt = 1,  // exactly the road of best_path
  search = 2,
};

class Tokenizer {
 public:
  // Creates the base lexicon, then the user lexicon; a failure leaves nothing
  // allocated.
  static Result<Tokenizer> init(Allocator allocator);
  Tokenizer(Tokenizer&&) noexcept = default;
  Tokenizer& operator=(Tokenizer&&) = delete;
  // Destroys the user lexicon, then the base lexicon (members are destroyed
  // in reverse order of declaration).
  ~Tokenizer() = default;

  Result<void> addWord(Bytes word, uint32_t word_id, float score, uint16_t pos_id);
  Result<void> addBaseWord(Bytes word, uint32_t word_id, float score, uint16_t pos_id);
  Result<void> loadDatDict(std::span<const trie::DatValue> values,
                           std::span<const uint32_t> codepoints, std::span<const uint32_t> base,
                           std::span<const uint32_t> check);
  // loadDatDict with the states already made into the trie's units.
  Result<void> loadDatDictUnits(List<trie::DatUnit>&& units, std::span<const uint32_t> codepoints);
  bool isDictEmpty() const;

  // The tokenize pipeline (tokenizer/pipeline.h): text -> output edges of the
  // mode, owned by the caller, allocated through `allocator`, or through
  // `work` for the overloads that take one (every list of the call, the
  // result included).
  Result<List<types::QnEdge>> tokenizeMode(Bytes text, TokenizeMode mode) const;
  Result<List<types::QnEdge>> tokenizeMode(Allocator work, Bytes text, TokenizeMode mode) const;
  template <class CandidateProvider>
  Result<List<types::QnEdge>> tokenizeModeWithCandidates(Bytes text, TokenizeMode mode,
                                                         CandidateProvider& provider) const {
    return tokenizeModeWithCandidates(allocator, text, mode, provider);
  }
  template <class CandidateProvider>
  Result<List<types::QnEdge>> tokenizeModeWithCandidates(Allocator work, Bytes text,
                                                         TokenizeMode mode,
                                                         CandidateProvider& provider) const {
    return tokenizeModeWithCandidates(work, text, {}, mode, provider);
  }
  // With the text's characters as scan records them when the caller has
  // them already (`scanned` not empty): the scan is then skipped. Empty
  // `scanned` scans as usual.
  template <class CandidateProvider>
  Result<List<types::QnEdge>> tokenizeModeWithCandidates(Allocator work, Bytes text,
                                                         std::span<const types::QnChar> scanned,
                                                         TokenizeMode mode,
                                                         CandidateProvider& provider) const;

  Allocator allocator;
  trie::TempTrie base;
  trie::TempTrie user;

 private:
  Tokenizer(Allocator a, trie::TempTrie&& b, trie::TempTrie&& u);
};

}  // namespace qn::tokenizer

#endif  // QUENNEL_CORE_SRC_TOKENIZER_TOKENIZER_H_
