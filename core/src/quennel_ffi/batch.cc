#include "quennel_ffi/batch.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include "base/check.h"
#include "base/list.h"
#include "base/owned_array.h"
#include "quennel_ffi/tokenize.h"

namespace qn::ffi {
namespace {

// Text indexes reach the caller as u32.
constexpr size_t max_batch_texts = size_t{1} << 32;

// One entry of the thread list: a worker's arguments, and the store it fills,
// which lives until the tokens have been delivered.
struct WorkerThread {
  pthread_t thread;
  WorkerArgs args;
  TokenStore tokens;
};

void* workerMain(void* arg) {
  WorkerThread& worker = *static_cast<WorkerThread*>(arg);
  batchWorker(worker.args, worker.tokens);
  return nullptr;
}

void joinWorker(const WorkerThread& worker) {
  const int rc = pthread_join(worker.thread, nullptr);
  QN_CHECK(rc == 0);
}

// Runs every entry of the thread list on a thread of its own and joins them
// all. Returns 0, or 255 when a thread cannot be started, after joining the
// threads started before it.
int runWorkers(std::span<WorkerThread> threads) {
  int status = QN_STATUS_OK;
  size_t started = 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    status = QN_STATUS_INTERNAL_ERROR;
  } else {
    if (pthread_attr_setstacksize(&attr, worker_stack_size) != 0) {
      status = QN_STATUS_INTERNAL_ERROR;
    }
    for (; status == QN_STATUS_OK && started < threads.size(); ++started) {
      WorkerThread& w = threads[started];
      if (thread_start(&w.thread, &attr, workerMain, &w) != 0) {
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
int deliverTokens(std::span<const WorkerThread> threads, const BatchResult* slots,
                  const char* const* texts, const size_t* text_lens, BatchCallback callback,
                  void* user_data) {
  QnToken token;  // the one record every callback call sees
  for (const WorkerThread& worker : threads) {
    const WorkerArgs& args = worker.args;
    const TokenChunk* chunk = worker.tokens.first();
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

TokenStore::TokenStore(TokenStore&& o) noexcept
    : allocator_(o.allocator_),
      first_(std::exchange(o.first_, nullptr)),
      last_(std::exchange(o.last_, nullptr)) {}

TokenStore& TokenStore::operator=(TokenStore&& o) noexcept {
  if (this != &o) {
    release();
    allocator_ = o.allocator_;
    first_ = std::exchange(o.first_, nullptr);
    last_ = std::exchange(o.last_, nullptr);
  }
  return *this;
}

QnToken* TokenStore::extend(size_t n) {
  if (last_ != nullptr && last_->capacity - last_->size >= n) {
    QnToken* room = last_->tokens() + last_->size;
    last_->size += n;
    return room;
  }
  size_t capacity = first_chunk_tokens;
  if (last_ != nullptr)
    capacity = last_->capacity < chunk_tokens / 2 ? 2 * last_->capacity : chunk_tokens;
  if (capacity < n) capacity = n;
  if (capacity > (SIZE_MAX - sizeof(TokenChunk)) / sizeof(QnToken)) return nullptr;
  void* block =
      allocator_.allocate(sizeof(TokenChunk) + capacity * sizeof(QnToken), alignof(TokenChunk));
  if (block == nullptr) return nullptr;
  auto* chunk = new (block) TokenChunk{nullptr, n, capacity};
  if (last_ != nullptr) {
    last_->next = chunk;
  } else {
    first_ = chunk;
  }
  last_ = chunk;
  return chunk->tokens();
}

void TokenStore::release() {
  for (TokenChunk* chunk = first_; chunk != nullptr;) {
    TokenChunk* next = chunk->next;
    allocator_.release(chunk, sizeof(TokenChunk) + chunk->capacity * sizeof(QnToken),
                       alignof(TokenChunk));
    chunk = next;
  }
  first_ = last_ = nullptr;
}

uint32_t collectSegmentedTokens(const Engine& engine, Bytes text, tokenizer::TokenizeMode mode,
                                TokenStore& store, size_t& token_count) {
  // Room for a whole segment's tokens is taken before its first one, so a
  // failure ends the text before any token of the segment.
  QnToken* out = nullptr;
  auto room = [&](size_t segment_tokens) {
    if (segment_tokens == 0) return QN_STATUS_OK;
    out = store.extend(segment_tokens);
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

void batchWorker(const WorkerArgs& shared, TokenStore& tokens_out) {
  // The worker runs on copies on its own stack and moves the store back at
  // the end: the thread list packs the entries of all workers together, and
  // the store changes with every new chunk.
  const WorkerArgs args = shared;
  TokenStore tokens = std::move(tokens_out);
  for (size_t k = args.begin; k < args.end; ++k) {
    size_t token_count = 0;
    uint32_t status = QN_STATUS_INVALID_CONFIG;
    if (args.texts[k] != nullptr && args.text_lens[k] <= max_text_bytes) {
      status = collectSegmentedTokens(*args.engine, asBytes(args.texts[k], args.text_lens[k]),
                                      args.mode, tokens, token_count);
    }
    args.slots[k] = BatchResult{token_count, status};
  }
  tokens_out = std::move(tokens);
}

int tokenizeBatch(const Engine& engine, const char* const* texts, const size_t* text_lens,
                  size_t count, tokenizer::TokenizeMode mode, uint32_t max_threads,
                  BatchCallback callback, void* user_data) {
  // The engine's allocator, as for qn_tokenize: what the engine was made
  // with serves everything done with it.
  const Allocator a = engine.tokenizer.allocator;
  // Every slot is written by the worker whose slice holds it. Declared
  // first, the slots are freed last, after every store and the thread list.
  OwnedArray<BatchResult> slots(a, count);
  if (!slots.ok()) return QN_STATUS_OUT_OF_MEMORY;
  const WorkerArgs all{&engine, texts, text_lens, slots.data(), 0, count, mode};

  // Plugins run only on the calling thread.
  const size_t workers = engine.plugins.empty() ? workerCount(max_threads, count) : 1;
  if (workers == 1) {
    WorkerThread single{{}, all, TokenStore(a)};
    batchWorker(single.args, single.tokens);
    return deliverTokens({&single, 1}, slots.data(), texts, text_lens, callback, user_data);
  }
  // Destroyed in index order, the entries free their stores, then the list
  // its block; a worker that was not started stored nothing.
  List<WorkerThread> threads(a);
  if (!threads.reserve(workers)) return QN_STATUS_OUT_OF_MEMORY;
  for (size_t i = 0; i < workers; ++i) {
    WorkerArgs args = all;
    args.begin = sliceStart(count, workers, i);
    args.end = sliceStart(count, workers, i + 1);
    // Within the room reserved: cannot fail, and no entry moves once a
    // thread has its address.
    QN_CHECK(threads.append(WorkerThread{{}, args, TokenStore(a)}));
  }
  if (const int status = runWorkers(threads.span()); status != QN_STATUS_OK) return status;
  return deliverTokens(threads.span(), slots.data(), texts, text_lens, callback, user_data);
}

}  // namespace qn::ffi

int qn_tokenize_batch(QnEngine* engine, const char* const* texts, const size_t* text_lens,
                      size_t count, uint32_t mode, uint32_t max_threads, BatchCallback callback,
                      void* user_data) {
  if (engine == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (texts == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (text_lens == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (callback == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (count == 0) return QN_STATUS_OK;
  const auto tokenize_mode = qn::ffi::modeFromAbi(mode);
  if (!tokenize_mode) return QN_STATUS_INVALID_CONFIG;
  if (count > qn::ffi::max_batch_texts) return QN_STATUS_INVALID_CONFIG;
  return qn::ffi::tokenizeBatch(*qn::ffi::fromHandle(engine), texts, text_lens, count,
                                *tokenize_mode, max_threads, callback, user_data);
}
