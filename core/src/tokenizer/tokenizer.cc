/*
 * Builds the pair of lexicons and forwards each write to one of them, returning the trie's result
 * unchanged: single words can go to either, double-array loads only to the base lexicon.
 */
#include "tokenizer/tokenizer.h"

#include <utility>

namespace qn::tokenizer {

Tokenizer::Tokenizer(Allocator a, trie::TempTrie&& b, trie::TempTrie&& u)
    : allocator(a), base(std::move(b)), user(std::move(u)) {}

Result<Tokenizer> Tokenizer::init(Allocator allocator) {
  auto base = trie::TempTrie::init(allocator);
  if (!base) return fail(base.error());
  // On failure `base` is destroyed when it leaves scope, so nothing stays.
  auto user = trie::TempTrie::init(allocator);
  if (!user) return fail(user.error());
  return Tokenizer(allocator, std::move(*base), std::move(*user));
}

Result<void> Tokenizer::addWord(Bytes word, uint32_t word_id, float score, uint16_t pos_id) {
  return user.insert(word, word_id, score, pos_id);
}

Result<void> Tokenizer::addBaseWord(Bytes word, uint32_t word_id, float score, uint16_t pos_id) {
  return base.insert(word, word_id, score, pos_id);
}

// The third parameter is base_array here because the header's name for it, base, would hide the
// lexicon member the call goes through.
Result<void> Tokenizer::loadDatDict(std::span<const trie::DatValue> values,
                                    std::span<const uint32_t> codepoints,
                                    std::span<const uint32_t> base_array,
                                    std::span<const uint32_t> check) {
  return base.loadDat(values, codepoints, base_array, check);
}

Result<void> Tokenizer::loadDatDictUnits(List<trie::DatUnit>&& units,
                                         std::span<const uint32_t> codepoints) {
  // A named rvalue reference is an lvalue, so std::move is needed to hand the list on as an
  // rvalue.
  return base.loadDatUnits(std::move(units), codepoints);
}

// Asks the base lexicon alone; words added through addWord do not change the answer.
bool Tokenizer::isDictEmpty() const {
  return base.isEmpty();
}

}  // namespace qn::tokenizer
