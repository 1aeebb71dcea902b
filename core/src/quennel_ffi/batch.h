// Batch tokenization: many texts, one engine, one mode.
//
// 1. The texts are cut into contiguous slices, one per worker, by number and
//    not by length; each worker tokenizes every text of its slice, also after
//    one of them has failed, and records each text's status and token count
//    in the text's result slot.
// 2. Several workers run on threads started for the call; a single worker
//    (fewer than two texts, a limit of one, or any plugin loaded) runs on the
//    calling thread. Workers only read the engine and the texts and write
//    only the slots of their own slice and their own token store, so no locks
//    are needed: the joins order every write before the calling thread reads.
// 3. Tokens reach the caller only after every worker has been joined, on the
//    calling thread and in text order, up to the first failed text, of which
//    nothing is delivered.
//
// A worker keeps the tokens of all its texts, one after the other, in a chain
// of chunks rather than in one list per text: after delivery the calling
// thread frees a few blocks per worker instead of one per text, and it reads
// the tokens from memory laid out in the order it delivers them.
//
// Every block of a call (the result slots, the thread list, the token chunks)
// comes from the engine's allocator, like every list of its tokenize road, and
// is held by an owning object, so that every way out frees it.
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_BATCH_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_BATCH_H_

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "base/alloc.h"
#include "base/bytes.h"
#include "quennel.h"
#include "quennel_ffi/engine.h"
#include "tokenizer/tokenizer.h"

namespace qn::ffi {

inline constexpr size_t worker_stack_size = size_t{16} << 20;

// A block of stored tokens; the tokens follow the header.
struct TokenChunk {
  TokenChunk* next;  // the chunk filled after this one
  size_t size;       // tokens stored
  size_t capacity;   // room, in tokens

  QnToken* tokens() { return reinterpret_cast<QnToken*>(this + 1); }
  const QnToken* tokens() const { return reinterpret_cast<const QnToken*>(this + 1); }
};
static_assert(sizeof(TokenChunk) % alignof(QnToken) == 0);

// The room of a worker's first chunk and the most a chunk is given unless
// one segment needs more. Chunks double from the first size to the last, so
// that a short slice takes little memory and a long one few blocks; the cap
// keeps every chunk a small block of the C heap's arenas.
inline constexpr size_t first_chunk_tokens = 64;
inline constexpr size_t chunk_tokens = 2048;

// The tokens of one worker's slice, text after text, in a chain of chunks
// from the store's allocator, which frees them when the store is destroyed.
// The tokens of one segment always share a chunk. Move-only.
class TokenStore {
 public:
  explicit TokenStore(Allocator a) : allocator_(a) {}
  TokenStore(TokenStore&& o) noexcept;
  TokenStore& operator=(TokenStore&& o) noexcept;
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;
  ~TokenStore() { release(); }

  // Room for n more tokens, n > 0, at the end of the last chunk; a new chunk
  // when that has less. Returns the first of the n tokens, which now count
  // as stored and hold no value until written, or NULL when a chunk cannot
  // be had (the store is then as it was).
  QnToken* extend(size_t n);

  // Frees every chunk, in chain order.
  void release();

  const TokenChunk* first() const { return first_; }
  const TokenChunk* last() const { return last_; }

 private:
  Allocator allocator_;
  TokenChunk* first_ = nullptr;
  TokenChunk* last_ = nullptr;
};

// The result slot of one text, written only by the worker whose slice holds
// the text.
struct BatchResult {
  size_t token_count;  // the text's tokens in its worker's store, in order
  uint32_t status;
};

// What one worker reads: the engine, the texts and its slice of them.
struct WorkerArgs {
  const Engine* engine;
  const char* const* texts;
  const size_t* text_lens;
  BatchResult* slots;
  size_t begin;  // first text of the slice
  size_t end;    // one past its last text
  tokenizer::TokenizeMode mode;
};

// Starts one worker thread; pthread_create unless a test has replaced it to
// make a start fail.
using ThreadStart = int (*)(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                            void* arg);
extern ThreadStart thread_start;

// The number of logical processors, 1 when it cannot be read.
size_t logicalCpuCount();

// 1 for fewer than two texts; otherwise max(1, min(n, count)) with n the
// limit, or the logical processor count when the limit is 0.
size_t workerCount(uint32_t max_threads, size_t count);

// Slice i of `workers` over `count` texts begins at sliceStart(i) and ends at
// sliceStart(i + 1).
size_t sliceStart(size_t count, size_t workers, size_t i);

// Tokenizes every text of the slice into the slots and into `tokens`, an
// empty store.
void batchWorker(const WorkerArgs& args, TokenStore& tokens);

// The segment loop of qn_tokenize over one text, appending the tokens to the
// store and counting them in token_count; returns the text's status. Tokens
// of segments before a failure stay in the store and in the count.
uint32_t collectSegmentedTokens(const Engine& engine, Bytes text, tokenizer::TokenizeMode mode,
                                TokenStore& store, size_t& token_count);

// The batch of qn_tokenize_batch over count >= 1 texts, once its arguments
// have been checked: slices, workers, then delivery on the calling thread.
// Returns the call's status.
int tokenizeBatch(const Engine& engine, const char* const* texts, const size_t* text_lens,
                  size_t count, tokenizer::TokenizeMode mode, uint32_t max_threads,
                  BatchCallback callback, void* user_data);

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_BATCH_H_
