#include "quennel_ffi/batch.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include "base/check.h"
#include "quennel_ffi/allocator.h"
#include "quennel_ffi/tokenize.h"

namespace qn::ffi {
namespace {

// Text indexes reach the caller as u32.
constexpr size_t max_batch_texts = size_t{1} << 32;

// One entry of the thread list. Each worker works on its own copy of the
// arguments, which lives until the tokens have been delivered.
struct WorkerThread {
  pthread_t thread;
  WorkerArgs args;
};

void* workerMain(void* arg) {
  batchWorker(*static_cast<WorkerArgs*>(arg));
  return nullptr;
}

void joinWorker(const WorkerThread& worker) {
  const int rc = pthread_join(worker.thread, nullptr);
  QN_CHECK(rc == 0);
}

// Runs every slice of the thread list (whose arguments are set) on a thread
// of its own and joins them all. Returns 0, or 255 when a thread cannot be
// started, after joining the threads started before it.
int runWorkers(WorkerThread* threads, size_t workers) {
  int status = QN_STATUS_OK;
  size_t started = 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    status = QN_STATUS_INTERNAL_ERROR;
  } else {
    if (pthread_attr_setstacksize(&attr, worker_stack_size) != 0) {
      status = QN_STATUS_INTERNAL_ERROR;
    }
    for (; status == QN_STATUS_OK && started < workers; ++started) {
      WorkerThread& w = threads[started];
      if (thread_start(&w.thread, &attr, workerMain, &w.args) != 0) {
        status = QN_STATUS_INTERNAL_ERROR;
        break;
      }
    }
    pthread_attr_destroy(&attr);
  }
  for (size_t i = 0; i < started; ++i)
    joinWorker(threads[i]);
  return status;
}

// Hands the tokens of every text to the callback, text by text in index
// order, up to the first failed text; returns its status, or 0. Each
// worker's store holds the tokens of its slice in text order.
int deliverTokens(const WorkerThread* threads, size_t workers, const BatchResult* slots,
                  const char* const* texts, const size_t* text_lens, BatchCallback callback,
                  void* user_data) {
  QnToken token;  // the one record every callback call sees
  for (size_t w = 0; w < workers; ++w) {
    const WorkerArgs& args = threads[w].args;
    const TokenChunk* chunk = args.tokens.first;
    const QnToken* next = nullptr;
    const QnToken* chunk_end = nullptr;
    if (chunk != nullptr) {
      next = chunk->tokens();
      chunk_end = next + chunk->size;
    }
    for (size_t i = args.begin; i < args.end; ++i) {
      const BatchResult& slot = slots[i];
      if (slot.status != QN_STATUS_OK) return static_cast<int>(slot.status);
      const auto index = static_cast<uint32_t>(i);
      const char* text = texts[i];
      const size_t text_len = text_lens[i];
      for (size_t left = slot.token_count; left != 0;) {
        if (next == chunk_end) {
          chunk = chunk->next;
          QN_CHECK(chunk != nullptr);  // the counts cover exactly the stored tokens
          next = chunk->tokens();
          chunk_end = next + chunk->size;
        }
        const size_t in_chunk = static_cast<size_t>(chunk_end - next);
        const size_t run = left < in_chunk ? left : in_chunk;
        for (const QnToken* stop = next + run; next != stop; ++next) {
          token = *next;
          callback(index, &token, text, text_len, user_data);
        }
        left -= run;
      }
    }
  }
  return QN_STATUS_OK;
}

}  // namespace

ThreadStart thread_start = pthread_create;

size_t logicalCpuCount() {
#if defined(__APPLE__)
  int n = 0;
  size_t size = sizeof(n);
  if (sysctlbyname("hw.logicalcpu", &n, &size, nullptr, 0) != 0 || n < 1) return 1;
  return static_cast<size_t>(n);
#else
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<size_t>(n);
#endif
}

size_t workerCount(uint32_t max_threads, size_t count) {
  if (count < 2) return 1;
  const size_t n = max_threads != 0 ? max_threads : logicalCpuCount();
  const size_t workers = n < count ? n : count;
  return workers < 1 ? 1 : workers;
}

size_t sliceStart(size_t count, size_t workers, size_t i) {
  // The product comes before the division; count <= 2^32 and i <= workers <=
  // count, so it fits in 64 bits.
  const uint64_t product = static_cast<uint64_t>(count) * static_cast<uint64_t>(i);
  return static_cast<size_t>(product / static_cast<uint64_t>(workers));
}

QnToken* TokenStore::extend(Allocator a, size_t n) {
  if (last != nullptr && last->capacity - last->size >= n) {
    QnToken* room = last->tokens() + last->size;
    last->size += n;
    return room;
  }
  size_t capacity = first_chunk_tokens;
  if (last != nullptr)
    capacity = last->capacity < chunk_tokens / 2 ? 2 * last->capacity : chunk_tokens;
  if (capacity < n) capacity = n;
  if (capacity > (SIZE_MAX - sizeof(TokenChunk)) / sizeof(QnToken)) return nullptr;
  void* block = a.allocate(sizeof(TokenChunk) + capacity * sizeof(QnToken), alignof(TokenChunk));
  if (block == nullptr) return nullptr;
  auto* chunk = new (block) TokenChunk{nullptr, n, capacity};
  if (last != nullptr) {
    last->next = chunk;
  } else {
    first = chunk;
  }
  last = chunk;
  return chunk->tokens();
}

void TokenStore::release(Allocator a) {
  for (TokenChunk* chunk = first; chunk != nullptr;) {
    TokenChunk* next = chunk->next;
    a.release(chunk, sizeof(TokenChunk) + chunk->capacity * sizeof(QnToken), alignof(TokenChunk));
    chunk = next;
  }
  first = last = nullptr;
}

uint32_t collectSegmentedTokens(const Engine& engine, Bytes text, tokenizer::TokenizeMode mode,
                                Allocator a, TokenStore& store, size_t& token_count) {
  // Room for a whole segment's tokens is taken before its first one, so a
  // failure ends the text before any token of the segment.
  QnToken* out = nullptr;
  auto room = [&](size_t segment_tokens) {
    if (segment_tokens == 0) return QN_STATUS_OK;
    out = store.extend(a, segment_tokens);
    if (out == nullptr) return QN_STATUS_OUT_OF_MEMORY;
    token_count += segment_tokens;
    return QN_STATUS_OK;
  };
  const int status = forEachSegmentToken(engine, text, mode, room, [&](const QnToken& token) {
    *out++ = token;
    return QN_STATUS_OK;
  });
  return static_cast<uint32_t>(status);
}

void batchWorker(WorkerArgs& shared) {
  // The worker runs on a copy on its own stack and writes the store back at
  // the end: the thread list packs the arguments of all workers together, and
  // the store changes with every new chunk.
  WorkerArgs args = shared;
  for (size_t k = args.begin; k < args.end; ++k) {
    size_t token_count = 0;
    uint32_t status = QN_STATUS_INVALID_CONFIG;
    if (args.texts[k] != nullptr && args.text_lens[k] <= max_text_bytes) {
      status = collectSegmentedTokens(*args.engine, asBytes(args.texts[k], args.text_lens[k]),
                                      args.mode, args.allocator, args.tokens, token_count);
    }
    args.slots[k] = BatchResult{token_count, status};
  }
  shared.tokens = args.tokens;
}

}  // namespace qn::ffi

int qn_tokenize_batch(QnEngine* engine, const char* const* texts, const size_t* text_lens,
                      size_t count, uint32_t mode, uint32_t max_threads, BatchCallback callback,
                      void* user_data) {
  using qn::ffi::BatchResult;
  if (engine == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (texts == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (text_lens == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (callback == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (count == 0) return QN_STATUS_OK;
  const auto tokenize_mode = qn::ffi::modeFromAbi(mode);
  if (!tokenize_mode) return QN_STATUS_INVALID_CONFIG;
  if (count > qn::ffi::max_batch_texts) return QN_STATUS_INVALID_CONFIG;

  const qn::ffi::Engine& e = *qn::ffi::fromHandle(engine);
  const qn::Allocator a = qn::ffi::allocator;
  // Every slot is written by the worker whose slice holds it.
  BatchResult* slots = a.allocateArray<BatchResult>(count);
  if (slots == nullptr) return QN_STATUS_OUT_OF_MEMORY;

  const qn::ffi::WorkerArgs all{&e, texts, text_lens,      slots, count,
                                0,  count, *tokenize_mode, a,     {nullptr, nullptr}};
  // Plugins run only on the calling thread.
  const size_t workers = e.plugins.empty() ? qn::ffi::workerCount(max_threads, count) : 1;
  qn::ffi::WorkerThread single;
  qn::ffi::WorkerThread* threads = &single;
  int status = QN_STATUS_OK;
  if (workers == 1) {
    single.args = all;
    qn::ffi::batchWorker(single.args);
  } else {
    threads = a.allocateArray<qn::ffi::WorkerThread>(workers);
    if (threads == nullptr) {
      a.releaseArray(slots, count);
      return QN_STATUS_OUT_OF_MEMORY;
    }
    for (size_t i = 0; i < workers; ++i) {
      qn::ffi::WorkerArgs& args = threads[i].args;
      args = all;
      args.begin = qn::ffi::sliceStart(count, workers, i);
      args.end = qn::ffi::sliceStart(count, workers, i + 1);
    }
    status = qn::ffi::runWorkers(threads, workers);
  }

  if (status == QN_STATUS_OK) {
    status = qn::ffi::deliverTokens(threads, workers, slots, texts, text_lens, callback, user_data);
  }
  // A worker that was not started stored nothing.
  for (size_t i = 0; i < workers; ++i)
    threads[i].args.tokens.release(a);
  if (threads != &single) a.releaseArray(threads, workers);
  a.releaseArray(slots, count);
  return status;
}
