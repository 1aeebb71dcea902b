// Batch tokenization: many texts, one engine, one mode.
//
// 1. The texts are cut into contiguous slices, one per worker, by number and
//    not by length; each worker tokenizes every text of its slice into that
//    text's result slot, also after one of them has failed.
// 2. Several workers run on threads started for the call; a single worker
//    (fewer than two texts, a limit of one, or any plugin loaded) runs on the
//    calling thread. Workers only read the engine and the texts and write
//    only the slots of their own slice, so no locks are needed: the joins
//    order every write before the calling thread reads the slots.
// 3. Tokens reach the caller only after every worker has been joined, on the
//    calling thread and in text order, up to the first failed text, of which
//    nothing is delivered.
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_BATCH_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_BATCH_H_

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/list.h"
#include "quennel.h"
#include "quennel_ffi/engine.h"
#include "tokenizer/tokenizer.h"

namespace qn::ffi {

inline constexpr size_t worker_stack_size = size_t{16} << 20;

// The result slot of one text, written only by the worker whose slice holds
// the text.
struct BatchResult {
  List<QnToken> tokens;  // in the order qn_tokenize would deliver them
  uint32_t status;
};

struct WorkerArgs {
  const Engine* engine;
  const char* const* texts;
  const size_t* text_lens;
  BatchResult* slots;
  size_t slot_count;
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

void batchWorker(const WorkerArgs& args);

// The segment loop of qn_tokenize over one text, collecting the tokens into
// the slot; returns the text's status. Tokens of segments before a failure
// stay in the slot.
uint32_t collectSegmentedTokens(const Engine& engine, Bytes text, tokenizer::TokenizeMode mode,
                                BatchResult& slot);

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_BATCH_H_
