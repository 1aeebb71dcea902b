#include "quennel_ffi/batch.h"

#include <unistd.h>

#include <utility>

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

// One entry of the thread list. Each worker reads its own copy of the
// arguments, which lives until the worker has been joined.
struct WorkerThread {
  pthread_t thread;
  WorkerArgs args;
};

void* workerMain(void* arg) {
  batchWorker(*static_cast<const WorkerArgs*>(arg));
  return nullptr;
}

void joinWorker(const WorkerThread& worker) {
  const int rc = pthread_join(worker.thread, nullptr);
  QN_CHECK(rc == 0);
}

// Runs every slice on a thread of its own. Returns 0, 2 when the thread list
// cannot be had, or 255 when a thread cannot be started, after joining the
// threads started before it.
int runWorkers(const WorkerArgs& all, size_t workers) {
  const Allocator a = allocator;
  WorkerThread* threads = a.allocateArray<WorkerThread>(workers);
  if (threads == nullptr) return QN_STATUS_OUT_OF_MEMORY;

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
      w.args = all;
      w.args.begin = sliceStart(all.slot_count, workers, started);
      w.args.end = sliceStart(all.slot_count, workers, started + 1);
      if (thread_start(&w.thread, &attr, workerMain, &w.args) != 0) {
        status = QN_STATUS_INTERNAL_ERROR;
        break;
      }
    }
    pthread_attr_destroy(&attr);
  }
  for (size_t i = 0; i < started; ++i)
    joinWorker(threads[i]);
  a.releaseArray(threads, workers);
  return status;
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

uint32_t collectSegmentedTokens(const Engine& engine, Bytes text, tokenizer::TokenizeMode mode,
                                BatchResult& slot) {
  // Room for a whole segment's tokens is made before its first one, growing
  // at least by doubling, so that a text's list is not regrown token by
  // token; a failure then ends the text before any token of the segment.
  auto reserve = [&](size_t token_count) {
    List<QnToken>& tokens = slot.tokens;
    if (token_count <= tokens.capacity() - tokens.size()) return QN_STATUS_OK;
    size_t wanted;
    if (__builtin_add_overflow(tokens.size(), token_count, &wanted)) return QN_STATUS_OUT_OF_MEMORY;
    if (wanted < 2 * tokens.capacity()) wanted = 2 * tokens.capacity();
    return tokens.reserve(wanted) ? QN_STATUS_OK : QN_STATUS_OUT_OF_MEMORY;
  };
  const int status = forEachSegmentToken(engine, text, mode, reserve, [&](const QnToken& token) {
    return slot.tokens.append(token) ? QN_STATUS_OK : QN_STATUS_OUT_OF_MEMORY;
  });
  return static_cast<uint32_t>(status);
}

void batchWorker(const WorkerArgs& args) {
  for (size_t k = args.begin; k < args.end; ++k) {
    BatchResult& slot = args.slots[k];
    if (args.texts[k] == nullptr || args.text_lens[k] > max_text_bytes) {
      slot.status = QN_STATUS_INVALID_CONFIG;
      continue;
    }
    slot.status = collectSegmentedTokens(*args.engine, asBytes(args.texts[k], args.text_lens[k]),
                                         args.mode, slot);
  }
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
  // Destroying the list frees every slot's tokens in index order, then the
  // slot array, on every return below.
  qn::List<BatchResult> slots(a);
  if (!slots.reserve(count)) return QN_STATUS_OUT_OF_MEMORY;
  for (size_t i = 0; i < count; ++i) {
    const auto appended = slots.append(BatchResult{qn::List<QnToken>(a), QN_STATUS_OK});
    QN_CHECK(appended.has_value());  // the storage is reserved
  }

  const qn::ffi::WorkerArgs all{&e,    texts, text_lens, slots.data(),
                                count, 0,     count,     *tokenize_mode};
  // Plugins run only on the calling thread.
  const size_t workers = e.plugins.empty() ? qn::ffi::workerCount(max_threads, count) : 1;
  if (workers == 1) {
    qn::ffi::batchWorker(all);
  } else {
    const int status = qn::ffi::runWorkers(all, workers);
    if (status != QN_STATUS_OK) return status;
  }

  QnToken token;  // the one record every callback call sees
  for (size_t i = 0; i < count; ++i) {
    const BatchResult& slot = slots[i];
    if (slot.status != QN_STATUS_OK) return static_cast<int>(slot.status);
    for (const QnToken& t : slot.tokens) {
      token = t;
      callback(static_cast<uint32_t>(i), &token, texts[i], text_lens[i], user_data);
    }
  }
  return QN_STATUS_OK;
}
