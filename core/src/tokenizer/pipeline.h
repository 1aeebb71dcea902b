// The tokenize pipeline: one UTF-8 text to the edge list of a mode.
//
// Steps, in order: scan the text into characters; build the lattice from
// base-lexicon matches, user-lexicon matches and term runs; let the candidate
// provider add its edges; add the fallback edges; then either the search
// output (TokenizeMode::search) or the best path without space-only edges.
//
// Every failure frees what the call holds, newest first (path, lattice,
// characters), and returns the error unchanged; no partial list ever
// escapes. The Tokenizer is only read, so calls may run concurrently on one
// Tokenizer while no lexicon operation runs on it.
//
// CandidateProvider is a compile-time parameter with one operation:
//   add(Bytes text, std::span<const QnChar> chars, Lattice&)
// It runs exactly once per call, in every mode, also for an empty text, and
// adds edges only through Lattice::addEdge, each satisfying its precondition
// and taking its byte span from the characters. An `add` returning
// Result<void> may fail and ends the call with its error; an `add` returning
// void cannot, and its build has no failure check.
#ifndef QUENNEL_CORE_SRC_TOKENIZER_PIPELINE_H_
#define QUENNEL_CORE_SRC_TOKENIZER_PIPELINE_H_

#include <span>
#include <type_traits>
#include <utility>

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/list.h"
#include "decoder/viterbi.h"
#include "lattice/lattice.h"
#include "scanner/utf8.h"
#include "tokenizer/direct_path.h"
#include "tokenizer/mode_output.h"
#include "tokenizer/tokenizer.h"
#include "types.h"

namespace qn::tokenizer {

// The provider of tokenizeMode: adds nothing and cannot fail. With it a
// best-path call takes the road without a lattice (direct_path.h).
struct EmptyProvider {
  void add(Bytes, std::span<const types::QnChar>, lattice::Lattice&) const {}
};

// The CharSink of the scan: the call's characters, in text order, written
// into room reserved for one character per byte of the text. The write
// position is a pointer, not the list's size: a stored character cannot
// alias a pointer, so the scan loop keeps it in a register. The list takes
// its size once the scan is done (finish).
struct CharacterSink {
  Allocator allocator;
  RawList<types::QnChar> chars;
  types::QnChar* next = nullptr;
  types::QnChar* end = nullptr;

  explicit CharacterSink(Allocator a) : allocator(a) {}
  CharacterSink(const CharacterSink&) = delete;
  CharacterSink& operator=(const CharacterSink&) = delete;
  ~CharacterSink() { chars.release(allocator); }

  // Reserves room for `bytes` characters.
  Result<void> reserve(size_t bytes) {
    QN_TRY(chars.reserve(allocator, bytes));
    next = chars.extendWithinCapacity(0);
    end = next + bytes;
    return {};
  }
  // A text has no more characters than bytes, so the room never runs out.
  Result<void> emit(types::QnChar c) {
    QN_CHECK(next != end);
    *next++ = c;
    return {};
  }
  void finish() { chars.extendWithinCapacity(static_cast<size_t>(next - chars.data())); }
};

template <class CandidateProvider>
Result<List<types::QnEdge>> Tokenizer::tokenizeModeWithCandidates(
    Allocator work, Bytes text, std::span<const types::QnChar> scanned, TokenizeMode mode,
    CandidateProvider& provider) const {
  // Locals are destroyed in reverse order of construction, which is the
  // newest-first clean-up every way out needs.
  CharacterSink sink(work);
  std::span<const types::QnChar> chars = scanned;
  if (scanned.empty()) {
    // A text has at most one character per byte, so one allocation holds
    // them all.
    if (!text.empty()) QN_TRY(sink.reserve(text.size()));
    QN_TRY(utf8::scan(text, sink));
    sink.finish();
    chars = sink.chars.span();
  }

  // Without a provider no mode needs a lattice (direct_path.h).
  if constexpr (std::is_same_v<CandidateProvider, EmptyProvider>) {
    if (mode == TokenizeMode::search) return directSearchTokens(work, chars, base, user);
    auto path = directBestPath(work, chars, base, user);
    if (!path) return fail(path.error());
    removeSpaceEdges(*path, chars);
    return std::move(*path);
  }

  auto built = lattice::buildCandidates(work, chars, base, user);
  if (!built) return fail(built.error());
  lattice::Lattice& lattice = *built;

  using AddResult = decltype(provider.add(text, chars, lattice));
  if constexpr (std::is_void_v<AddResult>) {
    provider.add(text, chars, lattice);
  } else {
    QN_TRY(provider.add(text, chars, lattice));
  }

  QN_TRY(lattice::addUnknownFallback(lattice, chars));

  if (mode == TokenizeMode::search) return searchTokens(work, lattice, chars);

  auto path = viterbi::decode(work, lattice);
  if (!path) return fail(path.error());
  // The path is this call's own, so it is filtered in place and returned.
  removeSpaceEdges(*path, chars);
  return std::move(*path);
}

}  // namespace qn::tokenizer

#endif  // QUENNEL_CORE_SRC_TOKENIZER_PIPELINE_H_
